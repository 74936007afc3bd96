#include "textio/render.hpp"

#include <algorithm>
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

// A positive finite double as significant decimal digits d1 d2 ... dn (n <= 17) and the exponent E
// of d1.d2...dn × 10^E.
struct Decimal {
  char digits[17];
  int count = 0;
  int exponent = 0;
};

// The std::to_chars scientific text "d.ddde±xx" (or "de±xx") as digits and exponent.
Decimal scientific_digits(double magnitude) {
  char buffer[32];
  const char* const end = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific).ptr;
  Decimal out;
  const char* at = buffer;
  for (; *at != 'e'; ++at) {
    if (*at != '.') out.digits[out.count++] = *at;
  }
  const bool negative = at[1] == '-';
  int exponent = 0;
  for (at += 2; at != end; ++at) exponent = 10 * exponent + (*at - '0');
  out.exponent = negative ? -exponent : exponent;
  return out;
}

double read_back(const Decimal& d) {
  char text[48];
  char* at = std::copy(d.digits, d.digits + d.count, text);
  *at++ = 'e';
  at = std::to_chars(at, text + sizeof text, d.exponent - d.count + 1).ptr;
  double value = 0.0;
  std::from_chars(text, at, value);
  return value;
}

__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t power_of_5(int k) {
  std::uint64_t p = 1;
  for (int i = 0; i < k; ++i) p *= 5;
  return p;
}

// The significant digits of magnitude's exact decimal expansion, as an integer, when they end in 5
// and number at most 19; else 0. Only such a value can lie halfway between two decimals of one digit
// fewer. From the binary form m 2^e (m odd) alone: below 1 the expansion is m 5^-e 10^e, whose digits
// are those of m 5^-e (an odd multiple of 5); an integer m 2^e ends in 5 only as (m / 5^e) 10^e.
std::uint64_t tie_digits(double magnitude) {
  const auto bits = std::bit_cast<std::uint64_t>(magnitude);
  const auto field = static_cast<int>(bits >> 52);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  int e = -1074;
  if (field != 0) {
    m |= std::uint64_t{1} << 52;
    e = field - 1075;
  }
  const int zeros = std::countr_zero(m);
  m >>= zeros;
  e += zeros;
  constexpr Wide ten_to_19 = Wide{10000000000000000000ULL};
  std::uint64_t digits = 0;
  if (e < 0) {
    if (-e > 27) return 0;  // 5^28 > 10^19
    const Wide exact = Wide{m} * power_of_5(-e);
    if (exact >= ten_to_19) return 0;
    digits = static_cast<std::uint64_t>(exact);
  } else {
    if (e > 22) return 0;  // 5^23 > 2^53 > m
    const std::uint64_t p = power_of_5(e);
    if (m % p != 0) return 0;
    digits = m / p;
  }
  return digits % 10 == 5 ? digits : 0;
}

// True when the exact binary value of magnitude lies exactly halfway between the n-digit decimal
// `lower` and the next n-digit decimal above it: its expansion is then lower's digits and a 5.
bool is_exact_tie_above(double magnitude, const Decimal& lower) {
  const std::uint64_t exact = tie_digits(magnitude);
  if (exact == 0) return false;
  std::uint64_t digits = 0;
  for (int i = 0; i < lower.count; ++i) digits = 10 * digits + static_cast<std::uint64_t>(lower.digits[i] - '0');
  return exact / 10 == digits;
}

// Shortest digits that read back to magnitude. std::to_chars already takes the candidate nearest the
// exact value but resolves an exact tie to the even digit; the report takes the larger digit instead.
Decimal shortest_digits(double magnitude) {
  const Decimal shortest = scientific_digits(magnitude);
  // A last digit 9 is never the lower side of a tie: the upper candidate would end in 0, so a shorter
  // string would read back and std::to_chars would have returned it.
  if (shortest.digits[shortest.count - 1] == '9' || !is_exact_tie_above(magnitude, shortest)) return shortest;
  Decimal upper = shortest;
  ++upper.digits[upper.count - 1];
  if (read_back(upper) == magnitude) return upper;
  return shortest;
}

// Free-format layout of d1.d2...dn × 10^E at `out`; returns the end.
char* layout(char* out, const Decimal& d) {
  const int n = d.count;
  const int e = d.exponent;
  const char* digits = d.digits;
  if (e >= -6 && e <= -1) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -e - 1, '0');
    return std::copy(digits, digits + n, out);
  }
  if (e >= 0 && e <= 6) {
    if (e < n) {
      out = std::copy(digits, digits + e + 1, out);
      *out++ = '.';
      return std::copy(digits + e + 1, digits + n, out);
    }
    out = std::copy(digits, digits + n, out);
    out = std::fill_n(out, e - n + 1, '0');
    *out++ = '.';
    return out;
  }
  *out++ = digits[0];
  *out++ = '.';
  out = std::copy(digits + 1, digits + n, out);
  *out++ = 'E';
  *out++ = e < 0 ? '-' : '+';
  return std::to_chars(out, out + 4, e < 0 ? -e : e).ptr;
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

char* free_real_to(char* out, double value) {
  const auto put = [&](std::string_view text) { return std::copy(text.begin(), text.end(), out); };
  if (std::isnan(value)) return put("NaN");
  if (std::isinf(value)) return put(value < 0.0 ? "-Inf" : "+Inf");
  if (std::signbit(value)) *out++ = '-';
  if (value == 0.0) return put("0.");
  return layout(out, shortest_digits(std::fabs(value)));
}

std::string free_real(double value) {
  char buffer[free_real_size];
  return std::string(buffer, free_real_to(buffer, value));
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
