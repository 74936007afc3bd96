#pragma once
// Token level of the free-format reader: one already delimited value text to a double or a 32-bit
// integer. Never throws; the whole-array reader, which knows the item number and the path, turns a
// bad status into the run-time error.

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace textio::detail {

enum class ReadStatus : unsigned char {
  ok,
  bad_real,
  bad_infinity,
  bad_nan,
  real_out_of_range,
  bad_integer,
  integer_overflow,
  zero_repeat,
  repeat_overflow,
};

// Character classes of the list scanner: a value ends at a blank, a comma, a slash or the end.
enum CharClass : unsigned char { char_value = 0, char_blank = 1, char_comma = 2, char_slash = 3 };

inline constexpr std::array<unsigned char, 256> char_classes = [] {
  std::array<unsigned char, 256> table{};
  // A carriage return is a blank, so CRLF lines read like LF lines.
  table[' '] = table['\t'] = table['\r'] = table['\n'] = char_blank;
  table[','] = char_comma;
  table['/'] = char_slash;
  return table;
}();

inline unsigned char char_class(char c) { return char_classes[static_cast<unsigned char>(c)]; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive equality of [first, last) with a lowercase word.
inline bool equals_word(const char* first, const char* last, std::string_view word) {
  if (static_cast<std::size_t>(last - first) != word.size()) return false;
  for (char w : word) {
    if (lower(*first++) != w) return false;
  }
  return true;
}

// [first, last) starts with 'i' or 'I': "inf" or "infinity" in any case.
inline ReadStatus parse_infinity(const char* first, const char* last, bool negative, double& value) {
  if (!equals_word(first, last, "inf") && !equals_word(first, last, "infinity")) return ReadStatus::bad_infinity;
  value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return ReadStatus::ok;
}

// [first, last) starts with 'n' or 'N': "nan" in any case, optionally "(hex digits)". The digits in
// parentheses do not choose a payload: every NaN read is the default quiet NaN.
inline ReadStatus parse_nan(const char* first, const char* last, double& value) {
  if (last - first < 3 || !equals_word(first, first + 3, "nan")) return ReadStatus::bad_nan;
  const char* p = first + 3;
  if (p != last) {
    if (*p != '(' || *(last - 1) != ')') return ReadStatus::bad_nan;
    for (++p; p != last - 1; ++p) {
      const char c = lower(*p);
      if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return ReadStatus::bad_nan;
    }
  }
  value = std::numeric_limits<double>::quiet_NaN();
  return ReadStatus::ok;
}

// Whether a non-zero decimal that the conversion found out of range is at least 1 (an overflow) rather
// than below the smallest subnormal. The mantissa [digits, mantissa_end) holds at least one non-zero
// digit; the exponent text [exponent, last) is an optional sign and digits, or empty.
inline bool magnitude_at_least_one(const char* digits, const char* mantissa_end, const char* exponent,
                                   const char* last) {
  // Decimal position of the first non-zero digit: the value lies in [10^(place-1), 10^place).
  std::int64_t place = 0;
  const char* p = digits;
  for (; p != mantissa_end && *p != '.'; ++p) {
    if (place > 0 || *p != '0') ++place;
  }
  if (place == 0 && p != mantissa_end) {
    for (++p; p != mantissa_end && *p == '0'; ++p) --place;
  }
  bool exponent_negative = false;
  if (exponent != last && (*exponent == '+' || *exponent == '-')) exponent_negative = *exponent++ == '-';
  std::int64_t exponent_value = 0;
  for (; exponent != last; ++exponent) {
    // Saturated: far beyond any double's range yet clear of int64 overflow.
    if (exponent_value < 1'000'000'000'000) exponent_value = exponent_value * 10 + (*exponent - '0');
  }
  return place + (exponent_negative ? -exponent_value : exponent_value) > 0;
}

// Reads one real from the whole of [first, last): optional sign, digits with at most one point (digits
// may be missing on either side), optional exponent "E|e|D|d[sign]digits" or "sign digits"; or an
// infinity or NaN. A sign or point without digits reads as zero of that sign. Correctly rounded by
// std::from_chars; `scratch` holds the rewritten text when the exponent is not in from_chars' form.
inline ReadStatus parse_real(const char* first, const char* last, double& value, std::string& scratch) {
  const char* p = first;
  bool negative = false;
  if (p != last && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // from_chars takes a leading '-' but no '+'.
  const char* number = negative ? first : p;
  if (p != last) {
    const char c = lower(*p);
    if (c == 'i') return parse_infinity(p, last, negative, value);
    // NaN carries no sign.
    if (c == 'n') return p == first ? parse_nan(p, last, value) : ReadStatus::bad_nan;
  }
  const char* digits = p;
  while (p != last && is_digit(*p)) ++p;
  bool any_digit = p != digits;
  if (p != last && *p == '.') {
    const char* fraction = ++p;
    while (p != last && is_digit(*p)) ++p;
    any_digit = any_digit || p != fraction;
  }
  if (!any_digit) {
    if (p != last) return ReadStatus::bad_real;
    value = negative ? -0.0 : 0.0;
    return ReadStatus::ok;
  }
  const char* mantissa_end = p;
  const char* exponent = last;  // sign and digits of the exponent
  bool rewrite = false;
  if (p != last) {
    switch (*p) {
      case 'e':
      case 'E': ++p; break;
      case 'd':
      case 'D':
        ++p;
        rewrite = true;
        break;
      case '+':
      case '-': rewrite = true; break;  // "1.5-3": a sign alone introduces the exponent
      default: return ReadStatus::bad_real;
    }
    exponent = p;
    if (p != last && (*p == '+' || *p == '-')) ++p;
    const char* exponent_digits = p;
    while (p != last && is_digit(*p)) ++p;
    if (p == exponent_digits || p != last) return ReadStatus::bad_real;
  }
  const char* convert_first = number;
  const char* convert_last = last;
  if (rewrite) {
    // Reused buffer: no allocation once it has grown to the longest rewritten token.
    scratch.assign(number, mantissa_end);
    scratch += 'e';
    scratch.append(exponent, last);
    convert_first = scratch.data();
    convert_last = convert_first + scratch.size();
  }
  const auto [end, error] = std::from_chars(convert_first, convert_last, value);
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves `value` alone here; the text is non-zero and either too large or too small.
    if (magnitude_at_least_one(digits, mantissa_end, exponent, last)) return ReadStatus::real_out_of_range;
    value = negative ? -0.0 : 0.0;
    return ReadStatus::ok;
  }
  if (error != std::errc{} || end != convert_last) return ReadStatus::bad_real;
  return ReadStatus::ok;
}

// Reads one 32-bit integer from the whole of [first, last): optional sign, one or more digits, magnitude
// at most 2147483647 (so -2147483648 overflows too).
inline ReadStatus parse_integer(const char* first, const char* last, std::int32_t& value) {
  const char* p = first;
  bool negative = false;
  if (p != last && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* digits = p;
  std::uint64_t magnitude = 0;
  for (; p != last && is_digit(*p); ++p) {
    // Saturated just past the limit: enough to know it overflowed.
    if (magnitude <= 2147483647u) magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
  }
  if (p == digits || p != last) return ReadStatus::bad_integer;
  if (magnitude > 2147483647u) return ReadStatus::integer_overflow;
  const auto magnitude32 = static_cast<std::int32_t>(magnitude);
  value = negative ? -magnitude32 : magnitude32;
  return ReadStatus::ok;
}

// Exact powers of ten as doubles: 10^22 is the largest whose every digit fits the 53-bit significand.
inline constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Fast path for the common token "[sign]digits[.digits][e|E[sign]digits]" that ends at a separator or at
// `end` (the end of the whole text, so the token need not be delimited first). Returns the end of the
// token with `value` set, or nullptr when the token needs the full rules (which then decide everything,
// errors included). A significand of at most 2^53 with a decimal exponent in [-22, 22] is converted by
// one multiplication or division of two exact doubles, hence correctly rounded (Clinger's fast path);
// other plain tokens go to std::from_chars.
inline const char* parse_plain_real(const char* first, const char* end, double& value) {
  const char* p = first;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* number = negative ? first : p;
  // 0. A token that starts with a digit and that std::from_chars reads up to a separator or the end
  //    has the shape below (digits, an optional fraction, an optional e/E exponent): its correctly
  //    rounded value is the one the steps below would give, found in one pass.
  if (p != end && is_digit(*p)) {
    const auto [stop, error] = std::from_chars(number, end, value);
    if (error == std::errc{} && (stop == end || char_class(*stop) != char_value)) return stop;
  }
  // 1. The shape: integer digits (at least one), an optional fraction, an optional exponent, then a
  //    separator or the end of the text.
  const char* integer_first = p;
  while (p != end && is_digit(*p)) ++p;
  const char* integer_last = p;
  if (integer_first == integer_last) return nullptr;
  const char* fraction_first = p;
  const char* fraction_last = p;
  if (p != end && *p == '.') {
    fraction_first = ++p;
    while (p != end && is_digit(*p)) ++p;
    fraction_last = p;
  }
  std::int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exponent_negative = false;
    if (p != end && (*p == '+' || *p == '-')) exponent_negative = *p++ == '-';
    const char* digits = p;
    for (; p != end && is_digit(*p); ++p) {
      // Saturated: far beyond any double's range yet clear of overflow below.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (p == digits) return nullptr;
    if (exponent_negative) exponent = -exponent;
  }
  // Not a separator: a repeat count, another exponent form or a bad token.
  if (p != end && char_class(*p) == char_value) return nullptr;

  // 2. The significant digits, without leading zeros; `exponent` becomes that of the last digit.
  exponent -= fraction_last - fraction_first;
  const char* significant = integer_first;
  while (significant != integer_last && *significant == '0') ++significant;
  const char* fraction = fraction_first;
  if (significant == integer_last) {
    while (fraction != fraction_last && *fraction == '0') ++fraction;
  }
  const auto count = (integer_last - significant) + (fraction_last - fraction);
  if (count == 0) {
    value = negative ? -0.0 : 0.0;
    return p;
  }
  // 3. Up to 16 digits (17 are always above 2^53) and a small exponent: exact operands, one rounding
  //    (Clinger's fast path).
  if (count <= 16 && exponent >= -22 && exponent <= 22) {
    std::uint64_t significand = 0;
    for (const char* d = significant; d != integer_last; ++d) {
      significand = significand * 10 + static_cast<unsigned>(*d - '0');
    }
    for (const char* d = fraction; d != fraction_last; ++d) {
      significand = significand * 10 + static_cast<unsigned>(*d - '0');
    }
    if (significand <= (std::uint64_t{1} << 53)) {
      const auto exact = static_cast<double>(significand);
      const double magnitude =
          exponent < 0 ? exact / exact_powers_of_ten[-exponent] : exact * exact_powers_of_ten[exponent];
      value = negative ? -magnitude : magnitude;
      return p;
    }
  }
  // 4. Everything else that is in range: std::from_chars, correctly rounded.
  const auto [stop, error] = std::from_chars(number, p, value);
  // Out of range (or anything unexpected): the full rules decide what it is.
  if (error != std::errc{} || stop != p) return nullptr;
  return p;
}

// Fast path for "[sign]digits" ending at a separator or at `end`; nullptr when the full rules must
// decide (repeat counts, bad tokens, overflow).
inline const char* parse_plain_integer(const char* first, const char* end, std::int32_t& value) {
  const char* p = first;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* digits = p;
  std::uint32_t magnitude = 0;
  // Nine digits cannot overflow; longer integers take the full rules.
  for (; p != end && is_digit(*p) && p - digits < 9; ++p) {
    magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
  }
  if (p == digits || (p != end && char_class(*p) == char_value)) return nullptr;
  const auto magnitude32 = static_cast<std::int32_t>(magnitude);
  value = negative ? -magnitude32 : magnitude32;
  return p;
}

inline const char* parse_plain_value(const char* first, const char* end, double& value) {
  return parse_plain_real(first, end, value);
}
inline const char* parse_plain_value(const char* first, const char* end, std::int32_t& value) {
  return parse_plain_integer(first, end, value);
}

inline ReadStatus parse_value(const char* first, const char* last, double& value, std::string& scratch) {
  return parse_real(first, last, value, scratch);
}
inline ReadStatus parse_value(const char* first, const char* last, std::int32_t& value, std::string&) {
  return parse_integer(first, last, value);
}

}  // namespace textio::detail
