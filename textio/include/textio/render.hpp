#pragma once
// Rendering of report lines: free-format (list-directed) lines and the edit descriptors A, Aw, Iw,
// Fw.d and ESw.d. Pure functions returning text; emit() in output.hpp writes a finished line.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace textio {

// The free-format form of one double: the shortest digits that read back to the same double (an exact
// tie between two shortest candidates takes the larger last digit, unlike std::to_chars), laid out as
// "0.25", "12.5", "123.", "10000.", "1.E+7", "1.5E-7", "0.", "-0.", "+Inf", "-Inf", "NaN".
std::string free_real(double value);

// free_real written at `out`, which has room for free_real_size characters; returns the end. For
// files of many values: no allocation.
inline constexpr std::size_t free_real_size = 32;
char* free_real_to(char* out, double value);

// The shortest digits that read back to the same double, as std::to_chars gives them ("0.25", "1e-07",
// "inf", "nan"): the numbers of the machine-readable outputs (JSON, CSV) and of messages.
std::string shortest(double value);

// One free-format output statement. Items are appended in order; str() gives the whole line with its
// leading blank and final line feed. Adjacent text items are joined with nothing between them; every
// other pair of neighbours is separated by one blank.
class ListLine {
 public:
  ListLine& text(std::string_view item);
  ListLine& integer(std::int32_t item);
  ListLine& real(double item);
  ListLine& reals(std::span<const double> items);  // one item per element, in order

  ListLine& operator<<(std::string_view item) { return text(item); }
  ListLine& operator<<(const char* item) { return text(item); }
  ListLine& operator<<(std::int32_t item) { return integer(item); }
  ListLine& operator<<(double item) { return real(item); }
  ListLine& operator<<(std::span<const double> items) { return reals(items); }

  std::string str() const;

 private:
  void separate(bool is_text);
  std::string body_;
  bool empty_ = true;
  bool last_was_text_ = false;
};

// Edit descriptors: each returns one field. A line of a formatted output statement is the
// concatenation of its fields followed by '\n'.
std::string edit_a(std::string_view text);                 // A: the text as given
std::string edit_a(std::string_view text, int width);      // Aw: right-justified, cut to w characters
std::string edit_i(std::int32_t value, int width);         // Iw
std::string edit_f(double value, int width, int digits);   // Fw.d
std::string edit_es(double value, int width, int digits);  // ESw.d

}  // namespace textio
