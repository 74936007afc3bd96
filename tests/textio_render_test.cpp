// Report renderers: free-format reals and lines, and the edit descriptors A, Aw, Iw, Fw.d, ESw.d.
// Inputs are hexfloat literals or bit patterns, so each row names one exact double; expected texts
// are compared byte for byte.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "textio/output.hpp"
#include "textio/render.hpp"

namespace {

using textio::edit_a;
using textio::edit_es;
using textio::edit_f;
using textio::edit_i;
using textio::free_real;
using textio::ListLine;

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }
std::uint64_t to_bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Formats the double with %a, which is exact, so a failure message names the very value that
// failed and it can be pasted back as a literal. The longest finite text, such as
// -0x1.fffffffffffffp+1023, has 24 characters and fits the buffer.
std::string hex(double x) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%a", x);
  return buffer;
}

const double inf = std::numeric_limits<double>::infinity();
// The NaN constants are built from bits so that sign and payload are fixed. An exponent field of
// all ones with a nonzero mantissa is a NaN, and the top mantissa bit marks it quiet.
const double quiet_nan = from_bits(0x7FF8000000000000);
const double negative_nan = from_bits(0xFFF8000000000000);
// The top mantissa bit is clear, which makes this NaN signalling. The lowest bit must stay set,
// because a mantissa of zero would make the pattern an infinity.
const double signalling_nan = from_bits(0x7FF0000000000001);
const double payload_nan = from_bits(0x7FFDEADBEEF00000);
// Only the sign bit is set. This value compares equal to 0.0, so tests that care about the sign
// have to look at the text or the bits.
const double negative_zero = from_bits(0x8000000000000000);
const double largest = from_bits(0x7FEFFFFFFFFFFFFF);          // 1.7976931348623157e+308
const double smallest_normal = from_bits(0x0010000000000000);  // 2.2250738585072014e-308
const double smallest = from_bits(0x0000000000000001);         // 4.9406564584124654e-324

// Significant digits and decimal exponent E of d1.d2...dn × 10^E, trailing zeros removed.
struct Digits {
  // Holds neither sign nor point: 12.5 is "125" with exponent 1, and 0.000123 is "123" with
  // exponent -4.
  std::string digits;
  int exponent = 0;
  // Memberwise equality is equality of value only because both parsers strip trailing zeros; "150"
  // and "15" with the same exponent would otherwise differ.
  bool operator==(const Digits&) const = default;
};

// From a std::to_chars or printf scientific text "d.ddde±xx".
Digits from_scientific(std::string_view text) {
  // The text must contain an exponent marker with at least one character after it. "1.2500e+01"
  // becomes "125" with exponent 1, and a zero keeps a single "0" because the stripping loop leaves
  // at least one digit.
  Digits out;
  const std::size_t e = text.find_first_of("eE");
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') out.digits += c;
  }
  std::string_view exponent = text.substr(e + 1);
  // std::from_chars accepts a leading minus but not a plus, so the plus has to go first or the
  // exponent would stay 0.
  if (exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), out.exponent);
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// From any free-format real text ("-0.000123", "123.", "1.5E-7").
Digits from_free(std::string_view text) {
  // The sign is dropped because Digits describes a magnitude; callers compare against digits taken
  // from std::fabs of the value.
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  int exponent = 0;
  const std::size_t e = text.find('E');
  if (e != std::string_view::npos) {
    std::string_view tail = text.substr(e + 1);
    if (tail.front() == '+') tail.remove_prefix(1);
    std::from_chars(tail.data(), tail.data() + tail.size(), exponent);
    text = text.substr(0, e);
  }
  // The text must contain a point, as the finite layouts tested here do, since its position
  // anchors the exponent below. "Inf" and "NaN" must not be passed in.
  const std::size_t point = text.find('.');
  std::string all;
  for (char c : text) {
    if (c != '.') all += c;
  }
  // Index of the first significant digit with the point already removed. A zero has no such digit,
  // and substr would then throw, so zeros must be kept away from this function.
  const std::size_t leading = all.find_first_not_of('0');
  Digits out;
  out.digits = all.substr(leading);
  // The distance from the point to the first significant digit, plus any written exponent.
  // "0.000123" has its point at 1 and four leading zeros, giving 1 - 1 - 4 = -4; "123." gives 3 -
  // 1 - 0 = 2; "1.5E-7" gives 0 - 7 = -7.
  out.exponent = static_cast<int>(point) - 1 - static_cast<int>(leading) + exponent;
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

Digits to_chars_shortest(double magnitude) {
  char buffer[40];
  // Without a precision argument std::to_chars writes the fewest digits that read back to the same
  // double, and the closest such decimal when there are several.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  // std::to_chars writes no terminating zero, so the length must come from the returned end
  // pointer.
  return from_scientific(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

// The exact decimal value of a double, from the C library's printf (an implementation independent of
// std::to_chars); 780 digits after the point exceed the longest expansion of any double.
Digits exact_expansion(double magnitude) {
  // The text needs one digit, the point, 780 digits and an exponent of at most five characters,
  // 787 in all plus the terminator.
  std::vector<char> buffer(900);
  std::snprintf(buffer.data(), buffer.size(), "%.780e", magnitude);
  return from_scientific(buffer.data());
}

// True when the exact value of magnitude is halfway between `lower` and the next decimal of its length.
bool is_exact_tie_above(double magnitude, const Digits& lower) {
  const Digits exact = exact_expansion(magnitude);
  // Halfway means the exact expansion is the lower candidate followed by one more digit, 5, and
  // nothing else. For 1 + 2^-17 the exact digits are those of 1.00000762939453125 and the lower
  // candidate is 1.0000076293945312. The comparison on strings avoids any rounding of its own.
  return exact.exponent == lower.exponent && exact.digits == lower.digits + "5";
}

// ---------------------------------------------------------------------------------------------------
// Free-format reals

struct FreeRow {
  const char* name;
  double value;
  const char* expected;
};

TEST(FreeReal, LayoutAndDigits) {
  // The rows pin the switch between layouts: E from -6 to 6 is written plainly, anything outside
  // takes the exponent form. A point is present in every finite text, even with no digit after it,
  // and the exponent has a sign but no padding zeros. Rows on both sides of each limit (9999999
  // and 1.0e7, 0.000001 and 9.999999e-7) catch a limit that is off by one. NaNs print alike
  // whatever their sign or payload.
  const FreeRow rows[] = {
      {"zero", 0x0p+0, "0."},
      {"negative zero", negative_zero, "-0."},
      {"one", 0x1p+0, "1."},
      {"0.1", 0x1.999999999999ap-4, "0.1"},
      {"0.25", 0x1p-2, "0.25"},
      {"0.000123 (E = -4)", 0x1.01f31f46ed246p-13, "0.000123"},
      {"0.000001 (E = -6, last plain)", 0x1.0c6f7a0b5ed8dp-20, "0.000001"},
      {"9.999999e-7 (E = -7, first exponent form)", 0x1.0c6f784902b25p-20, "9.999999E-7"},
      {"1.0e-7", 0x1.ad7f29abcaf48p-24, "1.E-7"},
      {"1.5e-7", 0x1.421f5f40d8376p-23, "1.5E-7"},
      {"12.5", 0x1.9p+3, "12.5"},
      {"1.6769721375692996 (17 digits)", 0x1.ad4e0bc729d1ap+0, "1.6769721375692996"},
      {"123 (E = n - 1, point ends)", 0x1.ecp+6, "123."},
      {"10000 (zeros padded)", 0x1.388p+13, "10000."},
      {"999999.9", 0x1.e847fcccccccdp+19, "999999.9"},
      {"1000000", 0x1.e848p+19, "1000000."},
      {"1234567", 0x1.2d687p+20, "1234567."},
      {"3000000", 0x1.6e36p+21, "3000000."},
      {"9999999 (E = 6, last plain)", 0x1.312cfep+23, "9999999."},
      {"1.0e7 (E = 7)", 0x1.312dp+23, "1.E+7"},
      {"12345678", 0x1.78c29cp+23, "1.2345678E+7"},
      {"12345678.9", 0x1.78c29dccccccdp+23, "1.23456789E+7"},
      {"-1.5", -0x1.8p+0, "-1.5"},
      {"-0.000123", -0x1.01f31f46ed246p-13, "-0.000123"},
      {"2^33", 0x1p+33, "8.589934592E+9"},
      {"2^-30 (ends ...15625, no tie)", 0x1p-30, "9.313225746154785E-10"},
      {"single-precision 1.0e-5 widened (E = -6)", 0x1.4f8b58p-17, "0.000009999999747378752"},
      {"1e23 (shortest rounds up to one digit)", 0x1.52d02c7e14af6p+76, "1.E+23"},
      {"largest", largest, "1.7976931348623157E+308"},
      {"negative largest", -largest, "-1.7976931348623157E+308"},
      {"smallest normal", smallest_normal, "2.2250738585072014E-308"},
      {"smallest subnormal", smallest, "5.E-324"},
      {"+Inf", inf, "+Inf"},
      {"-Inf", -inf, "-Inf"},
      {"quiet NaN", quiet_nan, "NaN"},
      {"NaN with sign bit", negative_nan, "NaN"},
      {"signalling NaN", signalling_nan, "NaN"},
      {"NaN with payload", payload_nan, "NaN"},
  };
  for (const FreeRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(free_real(row.value), row.expected);
  }
}

// Doubles whose exact value lies exactly halfway between two shortest candidates, found with a sweep
// over mantissas with many trailing zero bits. std::to_chars takes the even digit (here always the
// lower); the report takes the larger.
TEST(FreeReal, ExactTieTakesLargerDigit) {
  const FreeRow rows[] = {
      {"2^50 + 0.25 = 1125899906842624.25", 0x1.0000000000001p+50, "1.1258999068426243E+15"},
      {"2^50 + 1.25", 0x1.0000000000005p+50, "1.1258999068426253E+15"},
      {"2^51 - 0.75 (top of binade)", 0x1.ffffffffffffdp+50, "2.2517998136852473E+15"},
      {"2^49 + 0.25 (16 digits)", 0x1.0000000000002p+49, "5.629499534213123E+14"},
      {"1 + 2^-17", 0x1.00008p+0, "1.0000076293945313"},
      {"2^-25 (power of two)", 0x1p-25, "2.9802322387695313E-8"},
      {"5 * 2^-23 (16 digits)", 0x1.4p-21, "5.960464477539063E-7"},
      {"9 * 2^-23 (E = -6 layout)", 0x1.2p-20, "0.0000010728836059570313"},
      {"41 * 2^-22 (E = -6 layout)", 0x1.48p-17, "0.000009775161743164063"},
      {"-(2^50 + 0.25)", -0x1.0000000000001p+50, "-1.1258999068426243E+15"},
  };
  for (const FreeRow& row : rows) {
    SCOPED_TRACE(row.name);
    const double magnitude = std::fabs(row.value);
    // The choice of std::to_chars, used as the lower candidate. The sign is removed first because
    // the tie rule is checked on magnitudes.
    const Digits even = to_chars_shortest(magnitude);
    // Proves that the row really is a tie before the result is judged, so a mistyped literal fails
    // here instead of passing as an ordinary rounding case.
    ASSERT_TRUE(is_exact_tie_above(magnitude, even)) << "not an exact tie: " << hex(row.value);
    EXPECT_EQ(free_real(row.value), row.expected);
    Digits larger = even;
    // Adding one to the last character gives the next decimal of the same length. This holds only
    // while that digit is not 9; here it is even, so no carry can arise.
    ++larger.digits.back();
    // Checks the expected text itself against the rule, independently of free_real, so a wrong
    // table entry cannot agree with a wrong renderer unnoticed.
    EXPECT_EQ(from_free(row.expected), larger);
  }
}

TEST(FreeReal, TieWhereEvenDigitIsAlreadyLarger) {
  // 2^50 + 0.75 lies halfway between ...247 and ...248; both rules take 8.
  const double value = 0x1.0000000000003p+50;
  const Digits shortest = to_chars_shortest(value);
  Digits lower = shortest;
  // Steps down from ...248 to ...247, the lower neighbour that the tie check needs. The last digit
  // cannot be 0 here because trailing zeros are stripped.
  --lower.digits.back();
  ASSERT_TRUE(is_exact_tie_above(value, lower));
  EXPECT_EQ(free_real(value), "1.1258999068426248E+15");
}

bool reads_back(const Digits& d, double magnitude) {
  // Writes the digits as an integer and shifts the exponent to match: digits "15" with exponent -7
  // become "15e-8", since -7 - 2 + 1 = -8.
  const std::string text = d.digits + "e" + std::to_string(d.exponent - static_cast<int>(d.digits.size()) + 1);
  // std::from_chars leaves its target alone when the number is out of range, so the initial 0.0
  // makes such a text compare unequal to the nonzero magnitude.
  double value = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value == magnitude;
}

// Every finite result reads back to the same bits. Its digits are std::to_chars's shortest, except at
// an exact tie (found from printf's exact expansion) whose next larger decimal also reads back: then
// they are that larger one. Both ways: a missed tie fails as a false one does.
void check_free_real(double value, int& ties) {
  // The ASSERT macros below leave only this function, not the calling test, which is why the
  // callers' loops poll HasFatalFailure.
  const std::string text = free_real(value);
  double back = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
  // The parse must consume the whole text; otherwise a correct number followed by stray characters
  // would go unnoticed.
  ASSERT_EQ(result.ptr, text.data() + text.size()) << hex(value) << " -> " << text;
  // Compared as bits because -0.0 == 0.0 is true, and a lost sign on zero would slip through a
  // comparison of values.
  ASSERT_EQ(to_bits(back), to_bits(value)) << hex(value) << " -> " << text;
  // A zero has no significant digit for from_free to find, and the bit comparison above has
  // already settled it.
  if (value == 0.0) return;
  const double magnitude = std::fabs(value);
  const Digits shortest = to_chars_shortest(magnitude);
  Digits larger = shortest;
  ++larger.digits.back();
  // A last digit of 9 is excluded first because incrementing it would yield a character that is
  // not a digit; the && order keeps such a string from reaching reads_back. The reads_back
  // condition matters because the larger decimal may lie outside the interval that rounds to this
  // double, and then it is no valid candidate.
  const bool tie =
      shortest.digits.back() != '9' && is_exact_tie_above(magnitude, shortest) && reads_back(larger, magnitude);
  ties += tie;
  // When std::to_chars has already taken the upper neighbour, as for 2^50 + 0.75, tie is false and
  // its digits are expected unchanged.
  ASSERT_EQ(from_free(text), tie ? larger : shortest) << hex(value) << " -> " << text;
}

TEST(FreeReal, DifferentialAgainstShortestToChars) {
  // The seed is fixed and the standard defines the output of std::mt19937_64 exactly, so each run
  // tests the same doubles and a failure can be repeated.
  constexpr std::uint64_t seed = 20240611;
  std::printf("free_real differential seed: %llu\n", static_cast<unsigned long long>(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);
  int ties = 0;
  for (int i = 0; i < 200000 && !HasFatalFailure(); ++i) {
    const double value = from_bits(random());
    // Random bits with an exponent field of all ones are infinities or NaNs, which have no digits
    // to compare; they are skipped and still use up an iteration.
    if (std::isfinite(value)) check_free_real(value, ties);
  }
  // Uniform bit patterns almost never tie; short mantissas (low bits cleared) often do, and give the
  // short digit strings of every layout.
  int short_ties = 0;
  for (int i = 0; i < 200000 && !HasFatalFailure(); ++i) {
    // Clears 0 to 52 low bits, thus mantissa bits only: sign and exponent stay random. With 52
    // cleared the mantissa is zero and every normal result is a power of two.
    const int cleared = static_cast<int>(random() % 53);
    const std::uint64_t mask = ~((std::uint64_t{1} << cleared) - 1);
    const double value = from_bits(random() & mask);
    if (std::isfinite(value)) check_free_real(value, short_ties);
  }
  // Guards the test itself: without a single tie the sweep would pass while saying nothing about
  // the rule that sets free_real apart from std::to_chars.
  EXPECT_GT(short_ties, 0) << "the sweep never reached the tie rule";
}

// ---------------------------------------------------------------------------------------------------
// Free-format lines

TEST(ListLine, WorkedExamples) {
  // The line starts with one blank, and a number is set off from its neighbours by one blank. The
  // text "K = " already ends in a blank, so two appear before 10; both belong to the expected
  // output.
  EXPECT_EQ((ListLine() << "K = " << 10 << ", N = " << 10000 << ", L = " << 10).str(),
            " K =  10 , N =  10000 , L =  10\n");
  // Neighbouring texts are joined with nothing between them, so a message can be built from pieces
  // without gaps.
  EXPECT_EQ((ListLine() << "Reading energies from "
                        << "../testdata/by-replica/energies.dat"
                        << "...")
                .str(),
            " Reading energies from ../testdata/by-replica/energies.dat...\n");
  EXPECT_EQ((ListLine() << "A = " << 0x1.9p+3 << ", dA = " << 0x1p-2).str(), " A =  12.5 , dA =  0.25\n");
  const double array[] = {0x0p+0, -0x1.8p+0, 0x1.ad7f29abcaf48p-23};  // 0.0, -1.5, 2.0e-7
  EXPECT_EQ((ListLine() << std::span<const double>(array)).str(), " 0. -1.5 2.E-7\n");
}

TEST(ListLine, Separators) {
  struct Row {
    const char* name;
    ListLine line;
    const char* expected;
  };
  const double pair[] = {0x1p+0, 0x1p+1};
  // A separator depends on both neighbours: it is left out only between two texts. An empty array
  // does not count as a number, so the texts around it still join as "xy". A line with no items
  // still has its leading blank and newline.
  Row rows[] = {
      {"nothing", ListLine(), " \n"},
      {"one text", ListLine() << "Done.", " Done.\n"},
      {"texts joined",
       ListLine() << "f_l"
                  << " = ",
       " f_l = \n"},
      {"number between texts", ListLine() << "a" << 1 << "b", " a 1 b\n"},
      {"numbers side by side", ListLine() << 1 << -2 << 0x1p-1, " 1 -2 0.5\n"},
      {"integer extremes", ListLine() << std::numeric_limits<std::int32_t>::min() << 0 << 2147483647,
       " -2147483648 0 2147483647\n"},
      {"array after text", ListLine() << "x" << std::span<const double>(pair), " x 1. 2.\n"},
      {"empty array adds nothing", ListLine() << "x" << std::span<const double>() << "y", " xy\n"},
      {"array then text", ListLine() << std::span<const double>(pair) << "z", " 1. 2. z\n"},
      {"non-finite items", ListLine() << inf << -inf << quiet_nan << negative_zero, " +Inf -Inf NaN -0.\n"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.line.str(), row.expected);
  }
}

TEST(ListLine, LongLineIsNeverWrapped) {
  std::vector<double> values(1000, 0x1.ad4e0bc729d1ap+0);
  const std::string line = (ListLine() << "f_l = " << std::span<const double>(values)).str();
  // The sum is the leading blank, the six characters of "f_l = ", the thousand items and the
  // newline, 19008 characters. No blank follows the last item.
  EXPECT_EQ(line.size(), 1 + 6 + 1000 * 19 + 1);  // each item: one blank and 18 characters
  // The first newline found is the last character, which proves there is no other one in the line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(ListLine, GoesThroughTheReportStream) {
  textio::ScopedCapture capture;
  textio::emit((ListLine() << "Done.").str());
  EXPECT_EQ(capture.text(), " Done.\n");
}

TEST(ReportStream, CapturesBelongToTheirThreadAndNest) {
  textio::ScopedCapture outer;
  textio::emit("main 1\n");
  std::string other;
  // The thread opens a capture of its own while the outer one is active on the main thread. Its
  // text is copied to `other` before that capture ends, and the immediate join makes reading
  // `other` afterwards free of a race.
  std::thread([&] {
    textio::ScopedCapture own;
    textio::emit("other\n");
    other = own.text();
  }).join();
  {
    // While this inner capture lives it takes the text alone. When the block ends, output goes to
    // the outer capture again, so "main 2" lands there and "inner" does not.
    textio::ScopedCapture inner;
    textio::emit("inner\n");
    EXPECT_EQ(inner.text(), "inner\n");
  }
  textio::emit("main 2\n");
  EXPECT_EQ(outer.text(), "main 1\nmain 2\n");
  EXPECT_EQ(other, "other\n");
}

TEST(ReportStream, EchoSeesEachLineAsItIsWritten) {
  std::vector<std::string> seen;
  // The callback records the line before it may throw, so the failing line is in `seen` too.
  // `seen` is declared first and therefore outlives the capture that refers to it.
  textio::ScopedCapture capture([&](std::string_view line) {
    seen.emplace_back(line);
    if (line == "stop\n") throw std::runtime_error("echo failed");
  });
  textio::emit("one\n");
  // Checked between two emits to show that the echo runs during emit and is not put off until the
  // capture ends.
  EXPECT_EQ(seen, std::vector<std::string>{"one\n"});
  textio::emit("two\n");
  // An exception from the echo reaches the caller of emit. The next check shows that the line was
  // stored all the same, so a failing echo loses no text.
  EXPECT_THROW(textio::emit("stop\n"), std::runtime_error);
  EXPECT_EQ(capture.text(), "one\ntwo\nstop\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"one\n", "two\n", "stop\n"}));
}

// ---------------------------------------------------------------------------------------------------
// A, Aw, Iw

TEST(EditA, TextAsGivenJustifiedOrCut) {
  struct Row {
    const char* text;
    int width;
    const char* expected;
  };
  // Short text is padded on the left. Text that is too long keeps its first `width` characters,
  // unlike numbers, which turn into asterisks. Width 0 therefore gives an empty string.
  const Row rows[] = {
      {"bin", 8, "     bin"},        {"dF_i", 8, "    dF_i"}, {"abcdefgh", 8, "abcdefgh"},
      {"abcdefghij", 8, "abcdefgh"}, {"", 3, "   "},          {"abc", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " in A" + std::to_string(row.width));
    EXPECT_EQ(edit_a(row.text, row.width), row.expected);
  }
  // Without a width the text passes through unchanged, including its trailing blank.
  EXPECT_EQ(edit_a("Converged to tolerance of "), "Converged to tolerance of ");
  EXPECT_EQ(edit_a(""), "");
}

TEST(EditI, DigitsJustifiedOrAsterisks) {
  struct Row {
    std::int32_t value;
    int width;
    const char* expected;
  };
  // The sign counts towards the width: 12345678 fills I8, while -12345678 needs nine characters
  // and gives asterisks. The smallest 32-bit integer is included because its magnitude does not
  // fit the same type, so a renderer that simply negated it would overflow.
  const Row rows[] = {
      {0, 8, "       0"},
      {17, 8, "      17"},
      {-5, 8, "      -5"},
      {12345678, 8, "12345678"},
      {123456789, 8, "********"},
      {-1234567, 8, "-1234567"},
      {-12345678, 8, "********"},
      {std::numeric_limits<std::int32_t>::min(), 11, "-2147483648"},
      {std::numeric_limits<std::int32_t>::min(), 12, " -2147483648"},
      {std::numeric_limits<std::int32_t>::max(), 10, "2147483647"},
      {7, 1, "7"},
      {10, 1, "*"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.value) + " in I" + std::to_string(row.width));
    EXPECT_EQ(edit_i(row.value, row.width), row.expected);
  }
}

// ---------------------------------------------------------------------------------------------------
// Fw.d and ESw.d

struct RealRow {
  const char* name;
  double value;
  // The whole field, with sign, point and any exponent counted in.
  int width;
  // The number of digits after the point; 0 still leaves the point in the text.
  int digits;
  const char* expected;
};

TEST(EditF, RoundingSignAndOverflow) {
  // Rounding comes before the width check: 999.99996 becomes 1000.0000, nine characters, and
  // overflows F8.4, while 999.99994 still fits. The sign survives rounding to zero. Ties are
  // judged on the binary value, so 0.015, stored slightly below the half, gives 0.01. A field one
  // character short may drop a leading 0, as in .5000, but no other digit. +Inf may likewise lose
  // its sign in F3, whereas -Inf may not.
  const RealRow rows[] = {
      {"1.23456", 0x1.3c0c1fc8f3238p+0, 8, 4, "  1.2346"},
      {"0.05 keeps its leading 0", 0x1.999999999999ap-5, 8, 4, "  0.0500"},
      {"zero", 0x0p+0, 8, 4, "  0.0000"},
      {"negative zero", negative_zero, 8, 4, " -0.0000"},
      {"-0.00001 rounds to zero, keeps sign", -0x1.4f8b588e368f1p-17, 8, 4, " -0.0000"},
      {"0.00005 lies above the half", 0x1.a36e2eb1c432dp-15, 8, 4, "  0.0001"},
      {"999.99994 fits", 0x1.f3fffe08aefb3p+9, 8, 4, "999.9999"},
      {"999.99996 rounds to 1000", 0x1.f3fffeb074a77p+9, 8, 4, "********"},
      {"1234.5", 0x1.34ap+10, 8, 4, "********"},
      {"-99.99994 fits", -0x1.8ffff04577d95p+6, 8, 4, "-99.9999"},
      {"-99.99996 rounds to -100", -0x1.8ffff583a53b9p+6, 8, 4, "********"},
      {"-0.5", -0x1p-1, 8, 4, " -0.5000"},
      {"largest", largest, 8, 4, "********"},
      {"smallest subnormal", smallest, 8, 4, "  0.0000"},
      {"negative smallest subnormal", -smallest, 8, 4, " -0.0000"},
      // Exact ties go to the even digit; near-ties follow the exact binary value.
      {"0.125 tie down", 0x1p-3, 6, 2, "  0.12"},
      {"0.375 tie up", 0x1.8p-2, 6, 2, "  0.38"},
      {"-0.125 tie down", -0x1p-3, 6, 2, " -0.12"},
      {"0.005 lies above the half", 0x1.47ae147ae147bp-8, 6, 2, "  0.01"},
      {"0.015 lies below the half", 0x1.eb851eb851eb8p-7, 6, 2, "  0.01"},
      {"1.005 lies below the half", 0x1.0147ae147ae14p+0, 6, 2, "  1.00"},
      {"2^50 + 0.25 tie down", 0x1.0000000000001p+50, 20, 1, "  1125899906842624.2"},
      {"2^50 + 0.75 tie up", 0x1.0000000000003p+50, 20, 1, "  1125899906842624.8"},
      {"2.5 in F4.0", 0x1.4p+1, 4, 0, "  2."},
      {"3.5 in F4.0", 0x1.cp+1, 4, 0, "  4."},
      {"0.5 in F4.0", 0x1p-1, 4, 0, "  0."},
      // One character too long with integer part 0: the 0 goes; otherwise asterisks.
      {"0.5 in F5.4", 0x1p-1, 5, 4, ".5000"},
      {"-0.5 in F6.4", -0x1p-1, 6, 4, "-.5000"},
      {"0.5 in F6.4 fits exactly", 0x1p-1, 6, 4, "0.5000"},
      {"1.5 in F5.4", 0x1.8p+0, 5, 4, "*****"},
      {"0.5 in F4.4 (two too long)", 0x1p-1, 4, 4, "****"},
      {"-0.00001 in F6.4", -0x1.4f8b588e368f1p-17, 6, 4, "-.0000"},
      {"+Inf", inf, 8, 4, "    +Inf"},
      {"-Inf", -inf, 8, 4, "    -Inf"},
      {"NaN", quiet_nan, 8, 4, "     NaN"},
      {"NaN with sign bit", negative_nan, 8, 4, "     NaN"},
      {"+Inf in F4", inf, 4, 1, "+Inf"},
      {"+Inf in F3 drops the sign", inf, 3, 1, "Inf"},
      {"-Inf in F3", -inf, 3, 1, "***"},
      {"NaN in F3", quiet_nan, 3, 1, "NaN"},
      {"+Inf in F2", inf, 2, 1, "**"},
      {"NaN in F2", quiet_nan, 2, 1, "**"},
  };
  for (const RealRow& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " in F" + std::to_string(row.width) + "." + std::to_string(row.digits));
    EXPECT_EQ(edit_f(row.value, row.width, row.digits), row.expected);
  }
}

TEST(EditES, RoundingExponentAndOverflow) {
  // Rounding can carry into the exponent: 9.996 becomes 1.00E+01. The carry must happen before the
  // exponent form is chosen, since 9.9999e99 turns into 1.00+100. A three-digit exponent drops the
  // letter E, so the text keeps its length. Unlike Fw.d, a field of 3 gives asterisks for +Inf.
  const RealRow rows[] = {
      {"1.0e-5", 0x1.4f8b588e368f1p-17, 9, 2, " 1.00E-05"},
      {"3.2e-6", 0x1.ad7f29abcaf48p-19, 9, 2, " 3.20E-06"},
      {"-2.5e-300 three-digit exponent", -0x1.ac9a7b3b7302fp-996, 9, 2, "-2.50-300"},
      {"zero", 0x0p+0, 9, 2, " 0.00E+00"},
      {"negative zero", negative_zero, 9, 2, "-0.00E+00"},
      {"1.0", 0x1p+0, 9, 2, " 1.00E+00"},
      {"9.996 carries into the exponent", 0x1.3fdf3b645a1cbp+3, 9, 2, " 1.00E+01"},
      {"9.995 lies below the half", 0x1.3fd70a3d70a3dp+3, 9, 2, " 9.99E+00"},
      {"1.125 tie down", 0x1.2p+0, 9, 2, " 1.12E+00"},
      {"1.375 tie up", 0x1.6p+0, 9, 2, " 1.38E+00"},
      {"1.0e-99", 0x1.17f7d4ed8c33ep-329, 9, 2, " 1.00E-99"},
      {"1.0e-100", 0x1.bff2ee48e053p-333, 9, 2, " 1.00-100"},
      {"1.0e100", 0x1.249ad2594c37dp+332, 9, 2, " 1.00+100"},
      {"9.9999e99 carries to three digits", 0x1.249a12965cf26p+332, 9, 2, " 1.00+100"},
      {"largest", largest, 9, 2, " 1.80+308"},
      {"negative largest", -largest, 9, 2, "-1.80+308"},
      {"smallest subnormal", smallest, 9, 2, " 4.94-324"},
      {"single-precision 1.0e-5 widened", 0x1.4f8b58p-17, 9, 2, " 1.00E-05"},
      {"-1.0 fills ES8.2 plus one", -0x1p+0, 8, 2, "********"},
      {"1.0 in ES8.2", 0x1p+0, 8, 2, "1.00E+00"},
      {"2.5 in ES7.0 (tie to even)", 0x1.4p+1, 7, 0, " 2.E+00"},
      {"12345678.9 in ES14.6", 0x1.78c29dccccccdp+23, 14, 6, "  1.234568E+07"},
      {"+Inf", inf, 9, 2, "     +Inf"},
      {"-Inf", -inf, 9, 2, "     -Inf"},
      {"NaN", quiet_nan, 9, 2, "      NaN"},
      {"+Inf in ES3 keeps no short form", inf, 3, 2, "***"},
      {"NaN in ES3", quiet_nan, 3, 2, "NaN"},
  };
  for (const RealRow& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " in ES" + std::to_string(row.width) + "." + std::to_string(row.digits));
    EXPECT_EQ(edit_es(row.value, row.width, row.digits), row.expected);
  }
}

// The C library's printf rounds the exact binary value with exact ties to even, an implementation
// independent of the renderers': random doubles across many magnitudes must agree digit for digit.
TEST(EditFES, DifferentialAgainstPrintf) {
  constexpr std::uint64_t seed = 977;
  std::printf("Fw.d/ESw.d differential seed: %llu\n", static_cast<unsigned long long>(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);
  // Large enough for the widest text below: a sign, 309 integer digits, the point and 330 decimals
  // make 641 characters.
  std::vector<char> buffer(1000);
  // The checks in this loop are EXPECTs, which are not fatal, so the loop has to poll HasFailure;
  // HasFatalFailure would let it run on after a mismatch.
  for (int i = 0; i < 50000 && !HasFailure(); ++i) {
    // A random mantissa, often with low bits cleared so exact ties occur, at exponents -40..40.
    const int cleared = static_cast<int>(random() % 53);
    const std::uint64_t mantissa = (random() & 0x000FFFFFFFFFFFFF) & ~((std::uint64_t{1} << cleared) - 1);
    // 1023 is the exponent bias of a double, and the remainder 0 to 80 spreads the true exponent
    // over -40 to 40, so each value is finite and normal.
    const std::uint64_t exponent = 1023 - 40 + random() % 81;
    const double value = from_bits((random() & 0x8000000000000000) | (exponent << 52) | mantissa);
    const int digits = static_cast<int>(random() % 8);

    // The # flag keeps the point when no digits follow it, giving "2." as Fw.0 does; plain %.0f
    // would give "2".
    std::snprintf(buffer.data(), buffer.size(), "%#.*f", digits, value);
    const std::string fixed(buffer.data());
    // The width is exactly the length of printf's text, so there is no padding to strip and no
    // reason to drop a leading 0.
    EXPECT_EQ(edit_f(value, static_cast<int>(fixed.size()), digits), fixed) << hex(value);

    std::snprintf(buffer.data(), buffer.size(), "%#.*e", digits, value);
    const std::string scientific(buffer.data());
    const std::size_t e = scientific.find('e');
    int power = 0;
    const char* tail = scientific.c_str() + e + 1;
    // Skips a plus sign, which std::from_chars would reject and so leave the power at 0.
    std::from_chars(tail + (*tail == '+' ? 1 : 0), scientific.c_str() + scientific.size(), power);
    // The width of 40 leaves ample room, so overflow cannot interfere; the padding is skipped
    // below before comparing.
    const std::string ours = edit_es(value, 40, digits);
    const std::string mantissa_text = scientific.substr(0, e);
    const std::size_t start = ours.find_first_not_of(' ');
    EXPECT_EQ(ours.substr(start, mantissa_text.size()), mantissa_text) << hex(value);
    char exponent_text[8];
    // Writes a sign and at least two digits, so 5 becomes E+05. The values here stay between about
    // 1e-12 and 1e+13, so the three-digit form without E does not occur; the table above covers
    // it.
    std::snprintf(exponent_text, sizeof exponent_text, "E%+03d", power);
    EXPECT_EQ(ours.substr(start + mantissa_text.size()), exponent_text) << hex(value);
  }
  // The widest fixed texts: every digit of the largest double and of the smallest subnormal.
  for (const double value : {largest, -largest, smallest, smallest_normal}) {
    SCOPED_TRACE(hex(value));
    // 330 decimals reach past the first nonzero digit of the smallest subnormal, which stands at
    // the 324th place, so its text is not just zeros.
    std::snprintf(buffer.data(), buffer.size(), "%#.*f", 330, value);
    const std::string fixed(buffer.data());
    EXPECT_EQ(edit_f(value, static_cast<int>(fixed.size()), 330), fixed);
  }
}

// ---------------------------------------------------------------------------------------------------
// The four edit lists of the report, composed from their fields.

TEST(EditLists, ReportLines) {
  // (a8,a8,a8)
  EXPECT_EQ(edit_a("bin", 8) + edit_a("F_i", 8) + edit_a("dF_i", 8) + "\n", "     bin     F_i    dF_i\n");
  // (i8,f8.4,f8.4)
  EXPECT_EQ(edit_i(3, 8) + edit_f(0x1.3c0c1fc8f3238p+0, 8, 4) + edit_f(0x1.999999999999ap-5, 8, 4) + "\n",
            "       3  1.2346  0.0500\n");
  // Fields have no separator of their own, so two overflowing F8.4 columns run together as sixteen
  // asterisks. Both values need nine characters: -99.99996 rounds to -100.0000, and 1234.5 becomes
  // 1234.5000.
  EXPECT_EQ(edit_i(12, 8) + edit_f(-0x1.8ffff583a53b9p+6, 8, 4) + edit_f(0x1.34ap+10, 8, 4) + "\n",
            "      12****************\n");
  EXPECT_EQ(edit_i(36, 8) + edit_f(inf, 8, 4) + edit_f(quiet_nan, 8, 4) + "\n", "      36    +Inf     NaN\n");
  // (A,es9.2,A,i8,A)
  EXPECT_EQ(edit_a("Converged to tolerance of ") + edit_es(0x1.ad7f29abcaf48p-19, 9, 2) + edit_a(" in ") +
                edit_i(17, 8) + edit_a(" iterations.") + "\n",
            "Converged to tolerance of  3.20E-06 in       17 iterations.\n");
  // (A,es9.2,A,es9.2,A,i8)
  EXPECT_EQ(edit_a("max_delta = ") + edit_es(largest, 9, 2) + edit_a(", TOLERANCE = ") + edit_es(0x1.4f8b58p-17, 9, 2) +
                edit_a(", MAXITS = ") + edit_i(1000, 8) + "\n",
            "max_delta =  1.80+308, TOLERANCE =  1.00E-05, MAXITS =     1000\n");
}

}  // namespace
