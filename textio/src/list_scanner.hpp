#pragma once
// The list level of the free-format reader: a text split into fields (values, null values, a slash),
// shared by the sequential reads, the chunks of the parallel read and the reads of streams. A scanner
// can start at any value's end (a chunk boundary) with the state the whole text would have there, and
// can stop at the end of what has arrived so far and resume when more comes.

#include <cstdint>
#include <string>

#include "read_token.hpp"

namespace textio::detail {

// Repeat counts above this stop the read.
inline constexpr std::uint32_t max_repeat = 200000000;

// `more`: the text ran out inside a field that later text may continue (only when not `final`).
enum class FieldKind : unsigned char { values, nulls, slash, end, more };

// One field of the list: `repeat` copies of a value, `repeat` null values, a slash, or the end of text.
template <class T>
struct Field {
  FieldKind kind = FieldKind::end;
  ReadStatus status = ReadStatus::ok;
  std::uint32_t repeat = 1;
  T value{};
  const char* first = nullptr;  // where the field starts, for locating a fault
};

// What the text before a position decides about the fields after it.
struct ScanState {
  bool after_value = false;  // a value ended last, so the next comma belongs to its separator
  bool line_start = true;    // only blanks since the last line end (a '#' there starts a comment)
};

// Where a chunk boundary (the end of a value, not at the start of the text) leaves the scan.
inline constexpr ScanState after_value_end{true, false};

// Characters that occur in some valid value: digits, signs, the point, exponent letters, the letters of
// "infinity" and "nan", the hexadecimal digits and parentheses of a NaN, the asterisk of a repeat. A
// value holding any other character is bad whatever follows, so an endless stream of such characters
// can be refused as soon as one arrives.
inline constexpr std::array<bool, 256> value_characters = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("0123456789+-.*()abcdefintyABCDEFINTY")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

// Splits [first, last) into fields. Separators are runs of blanks with at most one comma; a comma where
// a value is expected (at the start, or after the separator's own comma) is a null value. With
// `comments`, a line whose first non-blank character is '#' is a blank. With `parse` false the values
// are delimited but not converted (their count and repeat counts are all a counting pass needs).
template <class T, bool parse = true>
class ListScanner {
 public:
  ListScanner(const char* first, const char* last, ScanState state = {}, bool comments = false, bool final = true)
      : p_(first),
        end_(last),
        after_value_(state.after_value),
        line_start_(state.line_start),
        comments_(comments),
        final_(final) {}

  // Fills `field` in place: a small struct returned by value is assembled byte by byte on the stack and
  // read back whole, a store-forwarding stall that costs more than the rest of a short token.
  void next(Field<T>& field) {
    field.kind = FieldKind::end;
    field.status = ReadStatus::ok;
    field.repeat = 1;
    for (;;) {
      skip_blanks();
      field.first = p_;
      if (p_ == end_ || (comments_ && line_start_ && *p_ == '#')) {
        if (!final_) field.kind = FieldKind::more;  // an unfinished comment line resumes at its '#'
        return;
      }
      line_start_ = false;
      const unsigned char cls = char_class(*p_);
      if (cls == char_slash) {
        field.kind = FieldKind::slash;
        return;
      }
      if (cls != char_comma) break;
      ++p_;
      if (after_value_) {
        after_value_ = false;  // the one comma of the separator that follows a value
        continue;
      }
      field.kind = FieldKind::nulls;
      return;
    }
    field.kind = FieldKind::values;
    const char* first = p_;
    if constexpr (parse) {
      const char* stop = parse_plain_value(p_, end_, field.value);
      if (stop != nullptr && (stop != end_ || final_)) {
        p_ = stop;
        after_value_ = true;
        return;
      }
    }
    const char* last = first;
    while (last != end_ && char_class(*last) == char_value) ++last;
    if (last == end_ && !final_) {
      // Later text may continue the value, unless it already holds a character no value contains: the
      // value is then bad whatever follows, with the same fault as the text up to that character.
      const char* bad = first;
      while (bad != last && value_characters[static_cast<unsigned char>(*bad)]) ++bad;
      if (bad == last) {
        field.kind = FieldKind::more;
        return;
      }
      last = bad + 1;
    }
    p_ = last;
    after_value_ = true;

    // "r*value" or "r*": digits directly followed by an asterisk.
    const char* digits_end = first;
    while (digits_end != last && is_digit(*digits_end)) ++digits_end;
    if (digits_end != first && digits_end != last && *digits_end == '*') {
      std::uint64_t repeat = 0;
      for (const char* d = first; d != digits_end; ++d) {
        if (repeat <= max_repeat) repeat = repeat * 10 + static_cast<unsigned>(*d - '0');
      }
      if (repeat == 0) {
        field.status = ReadStatus::zero_repeat;
        return;
      }
      if (repeat > max_repeat) {
        field.status = ReadStatus::repeat_overflow;
        return;
      }
      field.repeat = static_cast<std::uint32_t>(repeat);
      first = digits_end + 1;
      if (first == last) {
        field.kind = FieldKind::nulls;
        return;
      }
    }
    if constexpr (parse) field.status = parse_value(first, last, field.value, scratch_);
  }

  const char* position() const { return p_; }
  ScanState state() const { return {after_value_, line_start_}; }

 private:
  void skip_blanks() {
    for (;;) {
      while (p_ != end_ && char_class(*p_) == char_blank) {
        if (*p_ == '\n') line_start_ = true;
        ++p_;
      }
      if (!(comments_ && line_start_ && p_ != end_ && *p_ == '#')) return;
      const char* line_end = p_;
      while (line_end != end_ && *line_end != '\n') ++line_end;
      if (line_end == end_ && !final_) return;  // the rest of the comment has not arrived
      p_ = line_end;
    }
  }

  const char* p_;
  const char* end_;
  bool after_value_;
  bool line_start_;
  bool comments_;
  bool final_;
  std::string scratch_;
};

}  // namespace textio::detail
