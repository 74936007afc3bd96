#include "textio/render.hpp"

#include <charconv>

namespace textio {
// TODO(render): stub until the renderers land.
std::string free_real(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}
void ListLine::separate(bool is_text) {
  if (!empty_ && !(is_text && last_was_text_)) body_ += ' ';
  empty_ = false;
  last_was_text_ = is_text;
}
ListLine& ListLine::text(std::string_view item) { separate(true); body_ += item; return *this; }
ListLine& ListLine::integer(std::int32_t item) { separate(false); body_ += std::to_string(item); return *this; }
ListLine& ListLine::real(double item) { separate(false); body_ += free_real(item); return *this; }
ListLine& ListLine::reals(std::span<const double> items) { for (double v : items) real(v); return *this; }
std::string ListLine::str() const { return " " + body_ + "\n"; }
std::string edit_a(std::string_view text) { return std::string(text); }
std::string edit_a(std::string_view text, int width) {
  if (static_cast<int>(text.size()) >= width) return std::string(text.substr(0, static_cast<std::size_t>(width)));
  return std::string(static_cast<std::size_t>(width) - text.size(), ' ') + std::string(text);
}
std::string edit_i(std::int32_t value, int width) { return edit_a(std::to_string(value), width); }
std::string edit_f(double value, int width, int) { return edit_a(free_real(value), width); }
std::string edit_es(double value, int width, int) { return edit_a(free_real(value), width); }
}  // namespace textio
