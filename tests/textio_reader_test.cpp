// Free-format reader: token syntax to exact bits, list structure (separators, repeats, nulls, slash,
// end of text), every error message with its item number, file access, and a differential round trip.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "scratch_folder.hpp"
#include "textio/error.hpp"
#include "textio/reader.hpp"

namespace {

namespace fs = std::filesystem;

// Pre-read content of every element: unassigned elements must still hold it afterwards.
constexpr std::uint64_t sentinel_bits = 0xC01D000000000000;  // -7.25
// The texts here never hold -999, so an element equal to it after a read was not assigned.
constexpr std::int32_t sentinel_int = -999;

// Comparing bit patterns tells -0 from +0 and lets a NaN equal itself; comparing doubles with ==
// does neither.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Reads `count` reals over sentinels and returns their bit patterns, so a skipped element shows as
// sentinel_bits. An error is not caught here: it leaves the helper as an exception and fails the
// calling test.
std::vector<std::uint64_t> read_bits(std::string_view text, std::size_t count) {
  std::vector<double> values(count, std::bit_cast<double>(sentinel_bits));
  textio::read_list(text, "test.dat", values);
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(bits(v));
  return out;
}

// The integer counterpart of read_bits. Integers need no bit conversion, so the elements are
// returned as they are.
std::vector<std::int32_t> read_ints(std::string_view text, std::size_t count) {
  std::vector<std::int32_t> values(count, sentinel_int);
  textio::read_list(text, "test.dat", values);
  return values;
}

// The message of the error a read throws, or "no error".
template <class T>
std::string read_message(std::string_view text, std::size_t count) {
  // The starting content does not matter here: the elements are dropped and only the outcome of
  // the read is returned.
  std::vector<T> values(count);
  try {
    textio::read_list(text, "test.dat", std::span<T>(values));
  } catch (const textio::RunTimeError& error) {
    // Every test that goes through this helper thereby also checks that the error carries the name
    // given to the read.
    EXPECT_EQ(error.path(), "test.dat");
    return error.message();
  }
  return "no error";
}

// Runs any callable and returns the message of its RunTimeError. Unlike read_message it does not
// look at the path, so tests that care about the path catch the error themselves.
template <class F>
std::string message_of(F&& read) {
  try {
    read();
  } catch (const textio::RunTimeError& error) {
    return error.message();
  }
  return "no error";
}

constexpr std::uint64_t plus_zero = 0x0000000000000000;
// Only the sign bit is set, so OR-ing this into the pattern of a positive number negates it:
// x0_0015 | minus_zero is -0.0015.
constexpr std::uint64_t minus_zero = 0x8000000000000000;
// An infinity has all eleven exponent bits set and a zero fraction; a nonzero fraction would make
// it a NaN.
constexpr std::uint64_t plus_inf = 0x7FF0000000000000;
constexpr std::uint64_t minus_inf = 0xFFF0000000000000;
// Exponent field 0x408 is 1032, less the bias 1023 gives 9; the fraction 0xF4 makes 1.953125, and
// 1.953125 * 512 = 1000.
constexpr std::uint64_t one_thousand = 0x408F400000000000;
constexpr std::uint64_t x0_0015 = 0x3F589374BC6A7EFA;  // 0x1.89374bc6a7efap-10

// One token, read as the whole text, and the bit pattern it must give.
struct RealCase {
  const char* text;
  std::uint64_t expected;
};

TEST(ReaderReal, TokensReadToExactBits) {
  // The expected values are patterns, so no other decimal conversion takes part. For the rounding
  // cases, 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one
  // below; a single 1 far behind the point lifts it over the tie and the upper neighbour is due.
  // Digits beyond the 17th therefore cannot simply be dropped.
  const RealCase cases[] = {
      // Mantissa forms.
      {"1.0", 0x3FF0000000000000},
      {"5", 0x4014000000000000},
      {"5.", 0x4014000000000000},
      {".5", 0x3FE0000000000000},
      {"-0.25", 0xBFD0000000000000},
      {"+2", 0x4000000000000000},
      {"0.1", 0x3FB999999999999A},
      {"0.30000000000000004", 0x3FD3333333333334},
      {"-1.5e-7", 0xBE8421F5F40D8376},
      {"00000000000000000000000000000000000000000000001.5", 0x3FF8000000000000},
      // Every exponent form of 1000.
      {"1000", one_thousand},
      {"1d3", one_thousand},
      {"1D3", one_thousand},
      {"1e3", one_thousand},
      {"1E3", one_thousand},
      {"1E+3", one_thousand},
      {"1e+03", one_thousand},
      {"1d+3", one_thousand},
      {"1.0D+03", one_thousand},
      {"1.0+3", one_thousand},
      {"1+3", one_thousand},
      {"10.e2", one_thousand},
      {".1e4", one_thousand},
      {"+1.e3", one_thousand},
      {"1e0000000000000000000000000000003", one_thousand},
      // Negative exponents, including the sign-only form.
      {"1.5e-3", x0_0015},
      {"1.5E-3", x0_0015},
      {"1.5d-3", x0_0015},
      {"1.5D-3", x0_0015},
      {"1.5-3", x0_0015},
      {"15-4", x0_0015},
      {".15-2", x0_0015},
      {".0015", x0_0015},
      {"-1.5-3", x0_0015 | minus_zero},
      // Zeros keep their sign; a sign or point alone is a zero.
      {"0", plus_zero},
      {"-0", minus_zero},
      {"-0.0e5", minus_zero},
      {"+0", plus_zero},
      {"0e99999999999999999999", plus_zero},
      {"-0.0-99999999999999999999", minus_zero},
      {"+", plus_zero},
      {"-", minus_zero},
      {".", plus_zero},
      {"-.", minus_zero},
      {"+.", plus_zero},
      // Correct rounding at the hard places.
      {"9007199254740993", 0x4340000000000000},  // tie between 2^53 and 2^53+2 goes to even
      {"9007199254740993.0000000000000000000001", 0x4340000000000001},
      {"0.1000000000000000055511151231257827021181583404541015625", 0x3FB999999999999A},
      // Both sides of the exact-operand limits (2^53, 10^22) and of the 16-digit cut.
      {"9007199254740992", 0x4340000000000000},
      {"9007199254740992e-22", 0x3EAE392010175EE6},
      {"9007199254740992e22", 0x47D0F0CF064DD592},
      {"1e22", 0x4480F0CF064DD592},
      {"1e-22", 0x3B5E392010175EE6},
      {"7e-23", 0x3B5527FCD8105C07},
      {"4503599627370497.5", 0x4330000000000002},  // a tie at 17 digits, to even
      {"123456789012345.6e-22", 0x3E4A831BD731A284},
      {"0.000123", 0x3F201F31F46ED246},
      {"1e23", 0x44B52D02C7E14AF6},
      {"1.7976931348623157e308", 0x7FEFFFFFFFFFFFFF},
      {"1.7976931348623158e308", 0x7FEFFFFFFFFFFFFF},  // below the halfway point to the overflow
      {"2.2250738585072012e-308", 0x0010000000000000},
      // Subnormals, correctly rounded; below half the smallest one a zero of the sign.
      {"2.2250738585072011e-308", 0x000FFFFFFFFFFFFF},
      {"4.9406564584124654e-324", 0x0000000000000001},
      {"5e-324", 0x0000000000000001},
      {"3e-324", 0x0000000000000001},
      {"2.4703282292062328e-324", 0x0000000000000001},  // just above half the smallest subnormal
      {"2.4703282292062327e-324", plus_zero},           // just below it
      {"2e-324", plus_zero},
      {"1e-400", plus_zero},
      {"-1e-400", minus_zero},
      {"1d-99999999999999999999", plus_zero},
      {"-0.000000000000000000000000000001-300", minus_zero},
      // Infinities in any case, with an optional sign.
      {"Inf", plus_inf},
      {"inf", plus_inf},
      {"INF", plus_inf},
      {"+Inf", plus_inf},
      {"-inf", minus_inf},
      {"Infinity", plus_inf},
      {"INFINITY", plus_inf},
      {"iNfInItY", plus_inf},
      {"-Infinity", minus_inf},
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.text);
    // With a count of one the token runs to the end of the text, so each case also covers a value
    // with no separator after it.
    EXPECT_EQ(read_bits(c.text, 1), std::vector<std::uint64_t>{c.expected});
  }
}

TEST(ReaderReal, NanFormsReadAsPositiveQuietNan) {
  // The hexadecimal digits in parentheses are checked for syntax but leave no trace in the value:
  // NaN(0) and NAN(ffffffffffffffff) give the same bits.
  for (const char* text : {"NaN", "nan", "NAN", "nAn", "NaN()", "NaN(0)", "nan(7ff8abcDEF)", "NAN(ffffffffffffffff)"}) {
    SCOPED_TRACE(text);
    // Starts from an ordinary number, so a read that assigned nothing would fail the NaN check.
    std::vector<double> value(1, 0.0);
    textio::read_list(text, "test.dat", value);
    EXPECT_TRUE(std::isnan(value[0]));
    EXPECT_FALSE(std::signbit(value[0]));
    // The full pattern is pinned: sign clear, exponent all ones, the top fraction bit (the quiet
    // bit) set and the rest of the payload zero.
    EXPECT_EQ(bits(value[0]), 0x7FF8000000000000u);
  }
}

TEST(ReaderReal, MalformedTokensNameTheirKind) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The first letter after an optional sign decides the kind of message: an i gives "infinity", an
  // n gives "not-a-number", anything else "real number". So 5inf is a bad real number, while -NaN
  // is a bad not-a-number. The out-of-range cases are well formed and fail only for their size;
  // 1.7976931348623159e308 lies past the halfway point above the largest double, where ...158e308
  // still rounds down to it.
  const Case cases[] = {
      {"1q3", "Bad real number in item 1 of list input"},
      {"1Q3", "Bad real number in item 1 of list input"},
      {"1.0.0", "Bad real number in item 1 of list input"},
      {"1..", "Bad real number in item 1 of list input"},
      {"1e", "Bad real number in item 1 of list input"},
      {"1e+", "Bad real number in item 1 of list input"},
      {"1.5-", "Bad real number in item 1 of list input"},
      {"1d", "Bad real number in item 1 of list input"},
      {"e5", "Bad real number in item 1 of list input"},
      {".e5", "Bad real number in item 1 of list input"},
      {"-e5", "Bad real number in item 1 of list input"},
      {"1e3.0", "Bad real number in item 1 of list input"},
      {"1e5e5", "Bad real number in item 1 of list input"},
      {"1+-3", "Bad real number in item 1 of list input"},
      {"1ee3", "Bad real number in item 1 of list input"},
      {"++1", "Bad real number in item 1 of list input"},
      {"+-1", "Bad real number in item 1 of list input"},
      {"0x10", "Bad real number in item 1 of list input"},
      {"1_000", "Bad real number in item 1 of list input"},
      {"5inf", "Bad real number in item 1 of list input"},
      {"abc", "Bad real number in item 1 of list input"},
      {"*5", "Bad real number in item 1 of list input"},
      {"1.5*2", "Bad real number in item 1 of list input"},
      {"-2*3", "Bad real number in item 1 of list input"},
      {"2**3", "Bad real number in item 1 of list input"},
      {"\f1", "Bad real number in item 1 of list input"},  // a form feed is not a separator
      {"In", "Bad infinity in item 1 of list input"},
      {"i", "Bad infinity in item 1 of list input"},
      {"+I", "Bad infinity in item 1 of list input"},
      {"Infin", "Bad infinity in item 1 of list input"},
      {"Infinit", "Bad infinity in item 1 of list input"},
      {"Infinityy", "Bad infinity in item 1 of list input"},
      {"-Info", "Bad infinity in item 1 of list input"},
      {"n", "Bad not-a-number in item 1 of list input"},
      {"Na", "Bad not-a-number in item 1 of list input"},
      {"NaNa", "Bad not-a-number in item 1 of list input"},
      {"NaN(", "Bad not-a-number in item 1 of list input"},
      {"NaN(12", "Bad not-a-number in item 1 of list input"},
      {"NaN(xyz)", "Bad not-a-number in item 1 of list input"},
      {"NaN)", "Bad not-a-number in item 1 of list input"},
      {"NaN(1)(2)", "Bad not-a-number in item 1 of list input"},
      {"-NaN", "Bad not-a-number in item 1 of list input"},  // NaN carries no sign
      {"+nan", "Bad not-a-number in item 1 of list input"},
      {"1e400", "Real number out of range in item 1 of list input"},
      {"-1e400", "Real number out of range in item 1 of list input"},
      {"1.7976931348623159e308", "Real number out of range in item 1 of list input"},
      {"1d99999999999999999999", "Real number out of range in item 1 of list input"},
      {"0.00000000000000000000000000000001+350", "Real number out of range in item 1 of list input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_message<double>(c.text, 1), c.message);
  }
  // Digits alone beyond the largest double, and below the smallest subnormal.
  EXPECT_EQ(read_message<double>("1" + std::string(400, '0'), 1), "Real number out of range in item 1 of list input");
  // The two ends of the range differ: a value too large is an error, while this one, -1e-401,
  // quietly becomes a zero that keeps its sign.
  EXPECT_EQ(read_bits("-0." + std::string(400, '0') + "1", 1), std::vector<std::uint64_t>{minus_zero});
}

TEST(ReaderInteger, TokensAndLimits) {
  struct Case {
    const char* text;
    std::int32_t expected;
  };
  // Leading zeros and a plus sign are allowed, and -0 is plain 0 since integers have no signed
  // zero.
  const Case ok[] = {{"0", 0},
                     {"-0", 0},
                     {"+5", 5},
                     {"007", 7},
                     {"-42", -42},
                     {"2147483647", 2147483647},
                     {"-2147483647", -2147483647},
                     {"+2147483647", 2147483647}};
  for (const Case& c : ok) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_ints(c.text, 1), std::vector<std::int32_t>{c.expected});
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  // The accepted range is symmetric: -2147483648 overflows although an int32 could hold it. A lone
  // sign, which reads as zero for a real, is an error for an integer. The last case has too many
  // digits and a point, and must be reported as malformed, so the whole token is checked before
  // its size is.
  const Bad bad[] = {
      {"2147483648", "Integer overflow while reading item 1"},
      {"-2147483648", "Integer overflow while reading item 1"},
      {"99999999999999999999999999", "Integer overflow while reading item 1"},
      {"3.0", "Bad integer for item 1 in list input"},
      {"1.", "Bad integer for item 1 in list input"},
      {".5", "Bad integer for item 1 in list input"},
      {"1e3", "Bad integer for item 1 in list input"},
      {"1d3", "Bad integer for item 1 in list input"},
      {"1-3", "Bad integer for item 1 in list input"},
      {"+", "Bad integer for item 1 in list input"},
      {"-", "Bad integer for item 1 in list input"},
      {"--1", "Bad integer for item 1 in list input"},
      {"Inf", "Bad integer for item 1 in list input"},
      {"NaN", "Bad integer for item 1 in list input"},
      {"0x1", "Bad integer for item 1 in list input"},
      {"12a", "Bad integer for item 1 in list input"},
      {"99999999999999999999999999.5", "Bad integer for item 1 in list input"},  // syntax before size
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_message<std::int32_t>(c.text, 1), c.message);
  }
}

TEST(ReaderList, WorkedExampleLeavesTheSeventhElement) {
  // Item by item: 1.0, then 2.5e-1 = 0.25, then three copies of 0.5, then 4d0 = 4.0. The slash
  // ends the read there, so the seventh element keeps its sentinel and 9.9 is not read.
  const std::vector<std::uint64_t> expected = {0x3FF0000000000000, 0x3FD0000000000000, 0x3FE0000000000000,
                                               0x3FE0000000000000, 0x3FE0000000000000, 0x4010000000000000,
                                               sentinel_bits};
  EXPECT_EQ(read_bits("1.0, 2.5e-1  3*0.5\n4d0 / 9.9\n", 7), expected);
}

TEST(ReaderList, LayoutsFillIdenticalArrays) {
  // 30 values in assorted forms; the layout of the separators must not matter.
  std::vector<std::string> tokens;
  for (int j = 0; j < 30; ++j) {
    // Token j takes form j % 5, so neighbours are always written differently: a plain integer, a
    // negative decimal, a D exponent, a leading point with an E exponent, and an exponent marked
    // by its sign alone.
    const std::string forms[] = {std::to_string(j), "-" + std::to_string(j) + ".25", std::to_string(j) + "d-2",
                                 "." + std::to_string(j + 1) + "e+1", std::to_string(j) + "+1"};
    tokens.push_back(forms[j % 5]);
  }
  // Joins the tokens, writing `line_end` in place of `separator` after every per_line-th one.
  // Something is written after the last token too; it does no harm because the read already has
  // all its values by then. `per_line` must be positive, as it is used as a divisor.
  auto join = [&](std::string_view separator, int per_line, std::string_view line_end) {
    std::string text;
    for (std::size_t j = 0; j < tokens.size(); ++j) {
      text += tokens[j];
      // With 30 tokens and per_line 7, tokens 7, 14, 21 and 28 are followed by `line_end` and the
      // last by `separator`; with per_line 1000 no token gets a `line_end`.
      text += (j + 1) % per_line == 0 ? line_end : separator;
    }
    return text;
  };
  // The simplest layout, one value per line, serves as the reference. A fault shared by all
  // layouts would not show in the comparison, hence the direct checks that follow.
  const std::vector<std::uint64_t> reference = read_bits(join(" ", 1, "\n"), tokens.size());
  // Spot checks of the reference itself: "5", "-6.25", "7d-2", ".9e+1", "9+1".
  ASSERT_EQ(reference[5], bits(5.0));
  ASSERT_EQ(reference[6], bits(-6.25));
  // 0.07 has no exact double, so its correctly rounded pattern is written out.
  ASSERT_EQ(reference[7], 0x3FB1EB851EB851ECu);
  ASSERT_EQ(reference[8], bits(9.0));
  // In "9+1" the plus sign starts an exponent, so the value is 9e1, not two numbers or a sum.
  ASSERT_EQ(reference[9], bits(90.0));
  // Each layout puts at most one comma between two neighbouring values, even across a line end. A
  // second one would be a null and shift all later elements.
  const std::string layouts[] = {
      join(" ", 10, "\n"),              // ten per line
      join("   ", 1000, "\n"),          // all on one line
      join(",", 10, "\n"),              // commas
      join(", ", 10, ",\n"),            // comma at the line end
      join(" , ", 7, "\n  ,  "),        // comma at the start of the next line
      join("\t", 10, "\r\n"),           // tabs and CRLF
      join(" ", 1, "\r\n"),             // one per line, CRLF
      "\n\n  " + join(" ", 3, "\n\n"),  // blank lines
  };
  for (const std::string& text : layouts) {
    SCOPED_TRACE(text);
    // Bitwise equality with the reference means that neither the values nor their positions depend
    // on the layout.
    EXPECT_EQ(read_bits(text, tokens.size()), reference);
  }
}

TEST(ReaderList, RepeatCounts) {
  // r*c stands for r consecutive items of the value c.
  EXPECT_EQ(read_ints("4*7", 4), (std::vector<std::int32_t>{7, 7, 7, 7}));
  EXPECT_EQ(read_ints("1 2*-3 4", 4), (std::vector<std::int32_t>{1, -3, -3, 4}));
  // The count may have leading zeros: 007 is 7 copies.
  EXPECT_EQ(read_ints("007*1", 7), std::vector<std::int32_t>(7, 1));
  // A repeat running past the last element fills what is left; the rest is never looked at.
  EXPECT_EQ(read_ints("1 200000000*5 q", 3), (std::vector<std::int32_t>{1, 5, 5}));
  EXPECT_EQ(read_bits("3*1.5", 3), std::vector<std::uint64_t>(3, 0x3FF8000000000000));
  // Every copy keeps the sign of the zero, which only a comparison of bits can show.
  EXPECT_EQ(read_bits("2*-0", 2), std::vector<std::uint64_t>(2, minus_zero));
  EXPECT_EQ(read_bits("2*Inf 1*NaN", 3), (std::vector<std::uint64_t>{plus_inf, plus_inf, 0x7FF8000000000000}));
  // "r*" alone is r null values.
  EXPECT_EQ(read_ints("1 2* 4", 4), (std::vector<std::int32_t>{1, sentinel_int, sentinel_int, 4}));
  // The comma straight after "2*" is the separator that ends it, so it adds no third null; the
  // second comma in the next text does.
  EXPECT_EQ(read_ints("2*,5", 3), (std::vector<std::int32_t>{sentinel_int, sentinel_int, 5}));
  EXPECT_EQ(read_ints("2*,,5", 4), (std::vector<std::int32_t>{sentinel_int, sentinel_int, sentinel_int, 5}));
  // The three nulls cover items 2 to 4 and the slash leaves item 5 alone, so everything after the
  // 1 keeps its content and the 9 is not read.
  EXPECT_EQ(read_ints("1 3*/ 9", 5),
            (std::vector<std::int32_t>{1, sentinel_int, sentinel_int, sentinel_int, sentinel_int}));
  // Nulls count as items: 1 and three nulls satisfy a read of four, so reaching the end of the
  // text is no error.
  EXPECT_EQ(read_ints("1 3*", 4), (std::vector<std::int32_t>{1, sentinel_int, sentinel_int, sentinel_int}));
}

TEST(ReaderList, NullValuesKeepContent) {
  constexpr std::uint64_t s = sentinel_bits;
  constexpr std::uint64_t one = 0x3FF0000000000000;
  constexpr std::uint64_t two = 0x4000000000000000;
  struct Case {
    const char* text;
    std::vector<std::uint64_t> expected;
  };
  // A separator is blanks and line ends with at most one comma among them. Each further comma
  // stands for one null, and so does a comma before the first value. In "1,,,2" the first comma
  // ends the 1 and the other two make items 2 and 3 null.
  const Case cases[] = {
      {",1 2", {s, one, two}},       // a comma before the first value
      {" \n , 1 2", {s, one, two}},  // blanks before it do not change that
      {",,1", {s, s, one}},          // then a comma after a comma
      {"1,,2", {one, s, two}},       //
      {"1, ,2", {one, s, two}},      // blanks between the commas
      {"1,\n,\n2", {one, s, two}},   // line ends between the commas
      {"1,,,2", {one, s, s, two}},   //
      {"1 , 2", {one, two}},         // one comma inside a separator is no null
      {"1,\n2", {one, two}},         //
      {"1\n,2", {one, two}},         //
      {"1,2,", {one, two}},          // a trailing comma ends the separator
      {"1,2,,", {one, two, s}},      // ... and a second one is a null
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The length of the expected list is also the number of elements asked for, so adding an entry
    // to a case lengthens its read.
    EXPECT_EQ(read_bits(c.text, c.expected.size()), c.expected);
  }
}

TEST(ReaderList, SlashEndsTheRead) {
  constexpr std::uint64_t s = sentinel_bits;
  constexpr std::uint64_t one = 0x3FF0000000000000;
  struct Case {
    const char* text;
    std::vector<std::uint64_t> expected;
  };
  // Each read asks for three elements and finds fewer before the slash. Without the slash that
  // would be an "End of file" error; with it the read ends normally and the remaining elements
  // keep their content.
  const Case cases[] = {
      {"/", {s, s, s}},                  // before any value
      {"  \n/ 1 2 3", {s, s, s}},        //
      {"1 /", {one, s, s}},              //
      {"1/2", {one, s, s}},              // a slash also ends a value
      {"1,/", {one, s, s}},              // after the separator's comma
      {"1,,/", {one, s, s}},             // after a null
      {"1 / 1q3 garbage", {one, s, s}},  // nothing after it is examined
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_bits(c.text, c.expected.size()), c.expected);
  }
  // The slash ends an integer token as well, with no blank before it.
  EXPECT_EQ(read_ints("5/", 2), (std::vector<std::int32_t>{5, sentinel_int}));
}

TEST(ReaderList, EndOfTextAndSurplus) {
  // None of these texts holds three items. Nulls are counted, so "1 1*" and "1 2," have two and
  // "," has one, and a single trailing comma adds none.
  for (const char* text : {"", "   \n\r\n\t", "1 2", "1,", "1 2,", "1 1*", ",", "1\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_message<double>(text, 3), "End of file");
    EXPECT_EQ(read_message<std::int32_t>(text, 3), "End of file");
  }
  // Surplus values, and anything after the last value on its line or later, are not examined.
  for (const char* text : {"1 2 3 4 5", "1 2 3 q", "1 2 3 Infx 1,,,", "1 2 3\n1q3\n", "1 2 3/", "1 2 3,,,", "1 2 3"}) {
    SCOPED_TRACE(text);
    // The third value may be followed by a blank, a comma, a slash, a line end or the end of the
    // text; whatever comes next, even a malformed value, must not turn the read into an error.
    EXPECT_EQ(read_ints(text, 3), (std::vector<std::int32_t>{1, 2, 3}));
  }
  // The last value itself is examined whole: it ends only at a separator.
  EXPECT_EQ(read_message<std::int32_t>("1 2 3q", 3), "Bad integer for item 3 in list input");
  // An empty array reads nothing, not even from an empty text.
  EXPECT_EQ(read_message<double>("", 0), "no error");
}

TEST(ReaderList, MessagesCarryTheItemNumber) {
  struct Case {
    const char* text;
    bool integers;
    std::size_t count;
    const char* message;
  };
  // Items are counted by the elements they cover, not by tokens. In "1 3*2 1e999" the 1 is item 1
  // and the copies of 2 are items 2 to 4, so the fault is in item 5; in ", 1 2 3.0" the leading
  // null is item 1 and the fault is in item 4. A zero or too large repeat count is reported even
  // when no value follows the star. The largest count accepted is 200000000: RepeatCounts reads
  // it, and one more overflows here.
  const Case cases[] = {
      {"1 2 1q3", false, 5, "Bad real number in item 3 of list input"},
      {"1 2 Infx", false, 5, "Bad infinity in item 3 of list input"},
      {"1,,NaN(g)", false, 5, "Bad not-a-number in item 3 of list input"},
      {"1 3*2 1e999", false, 5, "Real number out of range in item 5 of list input"},
      {"1 2 0*7", true, 5, "Zero repeat count in item 3 of list input"},
      {"1 2 0*", true, 5, "Zero repeat count in item 3 of list input"},
      {"1 2 00*7", false, 5, "Zero repeat count in item 3 of list input"},
      {"1 2*3 200000001*7", true, 5, "Repeat count overflow in item 4 of list input"},
      {"99999999999999999999*7", true, 5, "Repeat count overflow in item 1 of list input"},
      {"1 2*3 200000001*", false, 5, "Repeat count overflow in item 4 of list input"},
      {"2*1q", false, 5, "Bad real number in item 1 of list input"},  // a repeated value names the first
      {", 1 2 3.0", true, 5, "Bad integer for item 4 in list input"},
      {"1 2,,2147483648", true, 5, "Integer overflow while reading item 4"},
      {"1 2,,-2147483648", true, 5, "Integer overflow while reading item 4"},
      {"1 2 3 4", true, 5, "End of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The flag selects the element type, since the same token may be valid for one type and not
    // for the other, like 3.0.
    EXPECT_EQ(c.integers ? read_message<std::int32_t>(c.text, c.count) : read_message<double>(c.text, c.count),
              c.message);
  }
}

TEST(ReaderList, ItemNumberOfATwoDimensionalElementIsItsStoragePosition) {
  // A K-by-N array in column-major order: element (k, n) is item (n - 1) * K + k.
  constexpr int K = 3;
  constexpr int N = 4;
  for (int n = 1; n <= N; ++n) {
    for (int k = 1; k <= K; ++k) {
      // Writes one column per line, all ones except for a "3.0" at (k, n), which is no integer.
      // Every position of the array takes its turn as the faulty one.
      std::string text;
      for (int nn = 1; nn <= N; ++nn) {
        for (int kk = 1; kk <= K; ++kk) text += (kk == k && nn == n) ? "3.0 " : "1 ";
        text += '\n';
      }
      SCOPED_TRACE(text);
      // For k = 2, n = 3 the bad value is item (3 - 1) * 3 + 2 = 8.
      EXPECT_EQ(read_message<std::int32_t>(text, K * N),
                "Bad integer for item " + std::to_string((n - 1) * K + k) + " in list input");
    }
  }
}

TEST(ReaderAll, ReadsEveryValueUpToTheEndOrASlash) {
  // No count is given, so the text alone sets the length; the repeat adds two elements, which
  // makes six.
  EXPECT_EQ(textio::read_all_integers("1 2\n3,4 2*5", "x"), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 5}));
  // Where a fixed read reports "End of file", reading everything takes the end of the text as its
  // normal end, and a text without values gives an empty vector.
  EXPECT_EQ(textio::read_all_integers("", "x"), std::vector<std::int32_t>{});
  EXPECT_EQ(textio::read_all_integers(" \r\n ", "x"), std::vector<std::int32_t>{});
  // A comma at the end closes the last value and adds no null, which would be an error here.
  EXPECT_EQ(textio::read_all_integers("1 2, \n", "x"), (std::vector<std::int32_t>{1, 2}));
  // The malformed 1q3 behind the slash must go unnoticed, as in a fixed read.
  EXPECT_EQ(textio::read_all_integers("1 2 / 3 1q3", "x"), (std::vector<std::int32_t>{1, 2}));
  const std::vector<double> reals = textio::read_all_reals("1.5-3 -0 inf", "x");
  // Stops the test here on a wrong size, since the next lines index the vector.
  ASSERT_EQ(reals.size(), 3u);
  EXPECT_EQ(bits(reals[0]), x0_0015);
  EXPECT_EQ(bits(reals[1]), minus_zero);
  EXPECT_EQ(bits(reals[2]), plus_inf);

  struct Case {
    const char* text;
    const char* message;
  };
  // A null means "keep the element's content", and a read that creates its elements has none to
  // keep, so nulls are errors. In "1 2*3 2*" items 1 to 3 are values and the error names item 4,
  // the first of the two nulls. For "0*" the zero count is reported rather than a null.
  const Case cases[] = {
      {",1", "Null value in item 1 of list input"},
      {"1,,2", "Null value in item 2 of list input"},
      {"1 2*3 2*", "Null value in item 4 of list input"},
      {"1 2*3 0*", "Zero repeat count in item 4 of list input"},
      {"1 2*3 1q3", "Bad real number in item 4 of list input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      textio::read_all_reals(c.text, "name.dat");
      // Reached only when nothing was thrown; without it a read that wrongly succeeds would pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.path(), "name.dat");
    }
  }
  EXPECT_EQ(message_of([] { textio::read_all_integers("1 2.5", "x"); }), "Bad integer for item 2 in list input");
}

TEST(ReaderErrors, CarryTheCallersLocationAndName) {
  std::vector<double> values(2);
  unsigned line = 0;
  try {
    // The call must start on the line directly below this one, because __LINE__ + 1 has to be the
    // line of the call. Nothing, not even a comment or a blank line, may come between them.
    line = __LINE__ + 1;
    textio::read_list("1", "some/name.dat", values);
    ADD_FAILURE() << "no error";
  } catch (const textio::RunTimeError& error) {
    EXPECT_EQ(error.message(), "End of file");
    EXPECT_EQ(error.path(), "some/name.dat");
    // The error names the line of this test that made the call, not a place inside the reader.
    EXPECT_EQ(error.where().line(), line);
    // Tied to the name of this source file; renaming the file means changing this string too.
    EXPECT_TRUE(std::string_view(error.where().file_name()).ends_with("textio_reader_test.cpp"));
    // Only the end of the report is compared, since the part before it is outside what this test
    // fixes.
    EXPECT_TRUE(error.report().ends_with(": run-time error: some/name.dat: End of file\n")) << error.report();
  }
  try {
    // The same rule as above: the call stays on the very next line. This one covers
    // read_all_reals, which must pass on its caller's location just as read_list does.
    line = __LINE__ + 1;
    textio::read_all_reals("1q3", "n");
    ADD_FAILURE() << "no error";
  } catch (const textio::RunTimeError& error) {
    EXPECT_EQ(error.where().line(), line);
  }
}

// Fixture for the tests that need real files. They use two things from the base class: the folder
// `dir_`, and `write`, which stores a text under a name and returns its path.
class ReaderFile : public vorpel_test::ScratchFolderTest {
 protected:
  ReaderFile() : ScratchFolderTest("vorpel-reader") {}
};

TEST_F(ReaderFile, MissingFileReportsTheSystemMessageAndIsNotCreated) {
  const std::string path = (dir_ / "absent.dat").string();
  std::vector<double> reals(1);
  std::vector<std::int32_t> ints(1);
  // Takes the three entry points in turn: a read of reals, a read of integers and the raw read of
  // a whole file.
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    try {
      if (which == 0) textio::read_file(path, reals);
      if (which == 1) textio::read_file(path, ints);
      if (which == 2) textio::slurp_file(path);
      ADD_FAILURE() << "no error";
    } catch (const textio::RunTimeError& error) {
      // This is the system's text for ENOENT, so the reason for a failed open reaches the user
      // unchanged.
      EXPECT_EQ(error.message(), "No such file or directory");
      EXPECT_EQ(error.path(), path);
    }
    // Trying to read must not leave an empty file behind, as opening with a creating mode would.
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(ReaderFile, DirectoryReportsTheSystemMessage) {
  std::vector<double> reals(1);
  // The path exists, so the message must tell a directory from a missing file.
  EXPECT_EQ(message_of([&] { textio::read_file(dir_.string(), reals); }), "Is a directory");
}

TEST_F(ReaderFile, ReadsWholeFilesAndNamesThemInErrors) {
  // The NUL is appended as a single char, because a literal converted to std::string would be cut
  // at it. slurp_file must return every byte, including the carriage returns and what follows the
  // NUL.
  const std::string content = std::string("1.0, 2.5e-1  3*0.5\r\n4d0 / 9.9\r\n") + '\0' + "tail";
  const std::string path = write("example.dat", content);
  EXPECT_EQ(textio::slurp_file(path), content);
  std::vector<double> values(7, std::bit_cast<double>(sentinel_bits));
  // The list read stops at the slash, so it does not get to the NUL or the tail, and the seventh
  // element keeps its sentinel.
  textio::read_file(path, values);
  EXPECT_EQ(bits(values[5]), bits(4.0));
  EXPECT_EQ(bits(values[6]), sentinel_bits);

  // The fault is on the third line, so the item number and the path must both come through from a
  // file as they do from a text in memory.
  const std::string ints = write("ints.dat", "1\n2\n3.0\n4\n");
  std::vector<std::int32_t> four(4);
  try {
    textio::read_file(ints, four);
    ADD_FAILURE() << "no error";
  } catch (const textio::RunTimeError& error) {
    EXPECT_EQ(error.message(), "Bad integer for item 3 in list input");
    EXPECT_EQ(error.path(), ints);
  }
  const std::string empty = write("empty.dat", "");
  // An empty file is a valid result for the raw read but an "End of file" error for a read that
  // wants four elements.
  EXPECT_EQ(textio::slurp_file(empty), "");
  EXPECT_EQ(message_of([&] { textio::read_file(empty, four); }), "End of file");

  // Larger than any single buffer guess, with surplus values after the ones read.
  std::string big;
  // The numbers 1 to 200000, ten to a line, take about 1.29 MB with their separators; the read
  // below asks for the first half only.
  for (int j = 1; j <= 200000; ++j) big += std::to_string(j) + (j % 10 == 0 ? "\n" : " ");
  const std::string big_path = write("big.dat", big);
  std::vector<std::int32_t> many(100000);
  textio::read_file(big_path, many);
  // Each value equals its position, so a lost, doubled or split number anywhere shifts or breaks
  // the sequence. The assertion stops at the first mismatch instead of reporting thousands.
  for (int j = 0; j < 100000; ++j) ASSERT_EQ(many[static_cast<std::size_t>(j)], j + 1);
}

// Random finite doubles written by std::to_chars in several forms must read back to the same bits.
TEST(ReaderDifferential, ToCharsRoundTrip) {
  // A fixed seed makes every run draw the same doubles, so a reported failure can be repeated.
  const std::uint64_t seed = 20240611;
  std::size_t count = 20000;
  // The environment variable replaces the number of values, for longer or shorter runs without a
  // rebuild.
  if (const char* sweep = std::getenv("VORPEL_READER_SWEEP")) count = std::strtoull(sweep, nullptr, 10);
  std::cout << "ToCharsRoundTrip: seed " << seed << ", " << count << " values per form\n";
  std::mt19937_64 random(seed);
  std::vector<double> expected;
  // Counts only the accepted values: a pattern that is an infinity or a NaN is dropped and drawn
  // again, since those do not round trip as numbers.
  while (expected.size() < count) {
    // The mask applied to every eighth value clears the eleven exponent bits and keeps the sign
    // and the 52 fraction bits, which leaves a subnormal or a zero of either sign.
    std::uint64_t pattern = random();
    // One in eight from the subnormal range, which uniform patterns almost never hit.
    if (expected.size() % 8 == 0) pattern &= 0x800FFFFFFFFFFFFF;
    const double x = std::bit_cast<double>(pattern);
    if (std::isfinite(x)) expected.push_back(x);
  }
  // One way of writing a double: the std::to_chars format, its precision, and the letter that
  // replaces the 'e'. The letter '\0' means that the 'e' is removed.
  struct Form {
    const char* name;
    std::chars_format format;
    int precision;  // -1: shortest
    char exponent_letter;
  };
  // 17 significant digits are enough to identify any double, and %.16e has 17 as well: one before
  // the point and 16 behind it. The shortest form writes just as many as are needed to get the
  // same double back.
  const Form forms[] = {{"shortest", std::chars_format::general, -1, 'e'},
                        {"shortest scientific", std::chars_format::scientific, -1, 'e'},
                        {"%.17g", std::chars_format::general, 17, 'e'},
                        {"%.17g with D", std::chars_format::general, 17, 'D'},
                        {"%.16e sign-only exponent", std::chars_format::scientific, 16, '\0'}};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    std::string text;
    for (double x : expected) {
      // At most 17 digits, a sign, a point and a three-digit exponent fit easily in 64 characters,
      // so the error code of the result is not consulted.
      char buffer[64];
      // Shortest output is a separate overload without a precision argument, hence the marker -1
      // and the choice here.
      const auto result = form.precision < 0
                              ? std::to_chars(buffer, buffer + sizeof buffer, x, form.format)
                              : std::to_chars(buffer, buffer + sizeof buffer, x, form.format, form.precision);
      std::string token(buffer, result.ptr);
      // The general format leaves the exponent out for moderate values, and such tokens go into
      // the text unchanged. Where there is one, std::to_chars always writes its sign, so the
      // exponent can still be recognised once the letter is gone.
      const std::size_t e = token.find('e');
      if (e != std::string::npos) {
        if (form.exponent_letter == '\0') {
          token.erase(e, 1);  // "1.5e-03" -> "1.5-03"
        } else {
          token[e] = form.exponent_letter;
        }
      }
      text += token;
      text += '\n';
    }
    std::vector<double> values(expected.size());
    textio::read_list(text, "random", values);
    for (std::size_t j = 0; j < expected.size(); ++j) {
      // Compared by bits, so a lost sign on a zero counts as a failure too.
      ASSERT_EQ(bits(values[j]), bits(expected[j])) << "value " << j << " of text form " << form.name;
    }
  }
}

// Short decimals in every written form, checked against the C library's strtod (correctly rounded and
// independent of both conversion paths of the reader: the exact-operand one for short significands and
// small exponents, and from_chars for the rest).
TEST(ReaderDifferential, ShortDecimalsMatchStrtod) {
  const std::uint64_t seed = 977;
  std::size_t count = 50000;
  if (const char* sweep = std::getenv("VORPEL_READER_SWEEP")) count = std::strtoull(sweep, nullptr, 10);
  std::cout << "ShortDecimalsMatchStrtod: seed " << seed << ", " << count << " values\n";
  std::mt19937_64 random(seed);
  // Draws from low to high, both included. The standard does not fix the algorithm of
  // uniform_int_distribution, so the same seed may give other texts with another standard library.
  auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  std::string text;
  std::vector<std::uint64_t> expected;
  for (std::size_t j = 0; j < count; ++j) {
    // Up to 19 digits reach past 2^53, which has 16, so the significands fall on both sides of the
    // limit for exact operands.
    std::string digits(static_cast<std::size_t>(uniform(1, 19)), '0');
    for (char& d : digits) d = static_cast<char>('0' + uniform(0, 9));
    // Zero to three extra leading zeros. The first factor is 0 half of the time, so most values
    // get none.
    const std::string zeros(static_cast<std::size_t>(uniform(0, 1) * uniform(0, 3)), '0');
    // The point may fall anywhere, both ends included: digits "123" give ".123" for 0, "1.23" for
    // 1 and "123." for 3.
    const std::size_t point = static_cast<std::size_t>(uniform(0, static_cast<int>(digits.size())));
    std::string mantissa = zeros + digits.substr(0, point) + "." + digits.substr(point);
    if (point == digits.size() && uniform(0, 1) == 0) mantissa.pop_back();  // no point at all
    // Goes well beyond 22 on either side, the largest power of ten that a double holds exactly.
    const int exponent = uniform(-40, 40);
    const char* sign = uniform(0, 2) == 0 ? "-" : (uniform(0, 3) == 0 ? "+" : "");
    // The one spelling strtod understands in every case; it knows neither the D exponent nor the
    // sign-only form.
    const std::string canonical = sign + mantissa + "e" + std::to_string(exponent);
    // The sign is always written, with "+0" for zero, because in the form without a letter it is
    // all that separates the exponent from the mantissa.
    const std::string exponent_text = (exponent < 0 ? "-" : "+") + std::to_string(std::abs(exponent));
    std::string written;
    // Each branch spells the same number as `canonical`, which is what allows its strtod value to
    // be the expected one. The default leaves the exponent out only when it is 0.
    switch (uniform(0, 5)) {
      case 0: written = canonical; break;
      case 1: written = sign + mantissa + "E" + exponent_text; break;
      case 2: written = sign + mantissa + "d" + std::to_string(exponent); break;
      case 3: written = sign + mantissa + "D" + exponent_text; break;
      case 4: written = sign + mantissa + exponent_text; break;  // sign-only exponent
      default: written = exponent == 0 ? sign + mantissa : canonical; break;
    }
    text += written;
    // Every seventh value is followed by a comma and a line end, the others by a blank. One comma
    // is never a null, so value j stays element j.
    text += j % 7 == 0 ? ",\n" : " ";
    // strtod takes its decimal point from the current locale; a program starts in the "C" locale,
    // where it is the point used here.
    expected.push_back(bits(std::strtod(canonical.c_str(), nullptr)));
  }
  std::vector<double> values(count);
  textio::read_list(text, "random", values);
  for (std::size_t j = 0; j < count; ++j) {
    // Stops at the first mismatch; its index identifies the value, since the seed makes the
    // sequence repeatable.
    ASSERT_EQ(bits(values[j]), expected[j]) << "value " << j;
  }
}

}  // namespace
