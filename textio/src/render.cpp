#include "textio/render.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace textio {
namespace {

// A positive finite double as significant decimal digits d1 d2 ... dn and the exponent E of
// d1.d2...dn × 10^E.
struct Decimal {
  std::string digits;
  int exponent = 0;
};

// Splits the std::to_chars scientific text "d.ddde±xx" (or "de±xx") into digits and exponent.
Decimal split_scientific(std::string_view text) {
  Decimal out;
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), out.exponent);
  return out;
}

double read_back(const Decimal& d) {
  std::string text = d.digits + "e" + std::to_string(d.exponent - static_cast<int>(d.digits.size()) + 1);
  double value = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// 767 significant digits hold the exact value of every double (the longest expansion belongs to a
// subnormal); with more, std::to_chars only appends zeros.
constexpr int exact_precision = 770;

__extension__ typedef unsigned __int128 Wide;

// True when the exact decimal expansion of magnitude (positive, finite) is known to have more than
// `count` significant digits, from its binary form m 2^e (m odd) alone: below 1 the expansion is
// m 5^-e 10^e, whose digits are those of m 5^-e (it ends in 5); an integer's are those of m 2^e
// without its trailing zeros. False when the product would not fit 128 bits (then it is not known).
bool exact_digits_exceed(double magnitude, std::size_t count) {
  int e = 0;
  const double fraction = std::frexp(magnitude, &e);  // magnitude = fraction 2^e, fraction in [0.5, 1)
  auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 64));
  e -= 64;
  const int zeros = std::countr_zero(m);
  m >>= zeros;
  e += zeros;
  Wide exact = m;
  if (e < 0) {
    if (-e > 27) return count < 20;  // 5^28 > 10^19: at least 20 digits
    for (int i = 0; i < -e; ++i) exact *= 5;
  } else {
    if (e > 127 - 64) return false;
    exact <<= e;
    while (exact % 10 == 0) exact /= 10;
  }
  std::size_t digits = 0;
  for (; exact != 0; exact /= 10) ++digits;
  return digits > count;
}

// True when the exact binary value of magnitude lies exactly halfway between the n-digit decimal
// `lower` and the next n-digit decimal above it: its expansion then has exactly n + 1 significant
// digits, which rules out nearly every value before any long formatting.
bool is_exact_tie_above(double magnitude, const Decimal& lower) {
  if (exact_digits_exceed(magnitude, lower.digits.size() + 1)) return false;
  char buffer[exact_precision + 16];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific, exact_precision);
  const Decimal exact = split_scientific(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
  const std::size_t n = lower.digits.size();
  if (exact.exponent != lower.exponent || exact.digits.compare(0, n, lower.digits) != 0) return false;
  if (exact.digits[n] != '5') return false;
  return exact.digits.find_first_not_of('0', n + 1) == std::string::npos;
}

// Shortest digits that read back to magnitude. std::to_chars already takes the candidate nearest the
// exact value but resolves an exact tie to the even digit; the report takes the larger digit instead.
Decimal shortest_digits(double magnitude) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  Decimal shortest = split_scientific(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
  // A last digit 9 is never the lower side of a tie: the upper candidate would end in 0, so a shorter
  // string would read back and std::to_chars would have returned it.
  if (shortest.digits.back() == '9' || !is_exact_tie_above(magnitude, shortest)) return shortest;
  Decimal upper = shortest;
  ++upper.digits.back();
  if (read_back(upper) == magnitude) return upper;
  return shortest;
}

// Free-format layout of d1.d2...dn × 10^E.
std::string layout(const Decimal& d) {
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  if (e >= -6 && e <= -1) return "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + d.digits;
  if (e >= 0 && e <= 6) {
    if (e < n) {
      return d.digits.substr(0, static_cast<std::size_t>(e + 1)) + "." +
             d.digits.substr(static_cast<std::size_t>(e + 1));
    }
    return d.digits + std::string(static_cast<std::size_t>(e - n + 1), '0') + ".";
  }
  return d.digits.substr(0, 1) + "." + d.digits.substr(1) + "E" + (e < 0 ? "-" : "+") + std::to_string(e < 0 ? -e : e);
}

std::string right_justify(std::string_view text, int width) {
  const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  if (text.size() > w) return std::string(w, '*');
  return std::string(w - text.size(), ' ') + std::string(text);
}

// Infinity and NaN under Fw.d and ESw.d.
std::string non_finite(double value, int width, bool fixed) {
  if (std::isnan(value)) return right_justify("NaN", width);
  if (fixed && width == 3 && !std::signbit(value)) return "Inf";
  return right_justify(std::signbit(value) ? "-Inf" : "+Inf", width);
}

}  // namespace

std::string shortest(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string free_real(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0.0 ? "-Inf" : "+Inf";
  const std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0.0) return sign + "0.";
  return sign + layout(shortest_digits(std::fabs(value)));
}

void ListLine::separate(bool is_text) {
  if (!empty_ && !(is_text && last_was_text_)) body_ += ' ';
  empty_ = false;
  last_was_text_ = is_text;
}

ListLine& ListLine::text(std::string_view item) {
  separate(true);
  body_ += item;
  return *this;
}

ListLine& ListLine::integer(std::int32_t item) {
  separate(false);
  body_ += std::to_string(item);
  return *this;
}

ListLine& ListLine::real(double item) {
  separate(false);
  body_ += free_real(item);
  return *this;
}

ListLine& ListLine::reals(std::span<const double> items) {
  for (double item : items) real(item);
  return *this;
}

std::string ListLine::str() const { return " " + body_ + "\n"; }

std::string edit_a(std::string_view text) { return std::string(text); }

std::string edit_a(std::string_view text, int width) {
  const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  if (text.size() >= w) return std::string(text.substr(0, w));
  return std::string(w - text.size(), ' ') + std::string(text);
}

std::string edit_i(std::int32_t value, int width) { return right_justify(std::to_string(value), width); }

std::string edit_f(double value, int width, int digits) {
  if (!std::isfinite(value)) return non_finite(value, width, true);
  if (digits < 0) digits = 0;
  // std::to_chars with a precision rounds the exact binary value, exact ties to the even digit.
  // The largest double has 309 integer digits.
  std::string body(static_cast<std::size_t>(digits) + 320, '\0');
  const auto result =
      std::to_chars(body.data(), body.data() + body.size(), std::fabs(value), std::chars_format::fixed, digits);
  body.resize(static_cast<std::size_t>(result.ptr - body.data()));
  if (digits == 0) body += '.';
  const bool negative = std::signbit(value);  // also for -0.0 and for negatives rounding to zero
  const std::size_t length = body.size() + (negative ? 1 : 0);
  const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  if (length == w + 1 && body.compare(0, 2, "0.") == 0) body.erase(0, 1);
  return right_justify((negative ? "-" : "") + body, width);
}

std::string edit_es(double value, int width, int digits) {
  if (!std::isfinite(value)) return non_finite(value, width, false);
  if (digits < 0) digits = 0;
  // Rounding to d+1 significant digits happens on the exact value; a carry (9.996 -> 1.00e+01)
  // already shows in the exponent std::to_chars returns.
  std::string text(static_cast<std::size_t>(digits) + 16, '\0');
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), std::fabs(value), std::chars_format::scientific, digits);
  text.resize(static_cast<std::size_t>(result.ptr - text.data()));
  const std::size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  if (digits == 0) mantissa += '.';
  const char exponent_sign = text[e + 1];
  std::string_view exponent_digits = std::string_view(text).substr(e + 2);  // at least two digits
  int magnitude = 0;
  std::from_chars(exponent_digits.data(), exponent_digits.data() + exponent_digits.size(), magnitude);
  std::string exponent;
  if (magnitude <= 99) {
    exponent = std::string("E") + exponent_sign + (magnitude < 10 ? "0" : "") + std::to_string(magnitude);
  } else {
    exponent = exponent_sign + std::to_string(magnitude);  // 100..999: the letter gives way to a digit
  }
  return right_justify((std::signbit(value) ? "-" : "") + mantissa + exponent, width);
}

}  // namespace textio
