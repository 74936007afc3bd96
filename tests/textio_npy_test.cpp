// .npy input: every dtype and both orders give the values of the same text, bit for bit, in storage
// order; what does not fit is refused naming the file; gzip-compressed text reads like the text.

#include <unistd.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "npy_files.hpp"
#include "scratch_folder.hpp"
#include "textio/error.hpp"
#include "textio/npy.hpp"
#include "textio/reader.hpp"

namespace {

namespace fs = std::filesystem;
using vorpel_test::npy_bytes;
using vorpel_test::npy_matrix;

class Npy : public vorpel_test::ScratchFolderTest {
 protected:
  Npy() : ScratchFolderTest("vorpel-npy") {}
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Reads `file` as T and returns the message of the RunTimeError it throws, checking on the way
  // that the error carries the same path. A read that succeeds gives "no error", which then
  // differs from the expected message and fails the caller's comparison. Exceptions of other types
  // pass through to the test framework.
  template <class T>
  std::string error_of(const std::string& file) const {
    try {
      textio::read_npy_file<T>(file);
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.path(), file);
      return error.message();
    }
    return "no error";
  }
};

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ, and a NaN equals
// itself. Integers pass through uint32_t so that a negative value is not sign-extended: -1 becomes
// 0xFFFFFFFF in the 64-bit element.
template <class T>
std::vector<std::uint64_t> bits(const textio::Values<T>& values) {
  std::vector<std::uint64_t> out;
  for (std::size_t j = 0; j < values.size(); ++j) {
    if constexpr (std::is_same_v<T, double>)
      out.push_back(std::bit_cast<std::uint64_t>(values.data()[j]));
    else
      out.push_back(static_cast<std::uint32_t>(values.data()[j]));
  }
  return out;
}

// Reals that every dtype holds exactly, in storage order of a K = 3, N = 5 array, and their text.
const std::size_t K = 3;
const std::size_t N = 5;
// The values run from -4 to 6 and start -4, 3, -1, 6. The remainder is unsigned, so it becomes a
// double before 4 is subtracted; otherwise small remainders would wrap to huge numbers.
std::vector<double> small_integers() {
  std::vector<double> v;
  for (std::size_t j = 0; j < K * N; ++j) v.push_back(static_cast<double>(j * 7 % 11) - 4.0);
  return v;
}

// Writes K values to a line, so the first line is "-4 3 -1". The cast to long keeps decimals out
// of the text, which lets it be read as integers too, but it would truncate values that are not
// whole.
std::string as_text(const std::vector<double>& values) {
  std::string text;
  for (std::size_t j = 0; j < values.size(); ++j)
    text += std::to_string(static_cast<long>(values[j])) + ((j + 1) % K == 0 ? "\n" : " ");
  return text;
}

TEST_F(Npy, EveryDtypeAndOrderGivesTheTextsValues) {
  const std::vector<double> values = small_integers();
  const std::string text = as_text(values);
  // The same text read as each type gives the expected bits for all the files below, since every
  // element type holds these small integers exactly.
  const textio::Values<double> reals = textio::read_all<double>(text, "t", {});
  const textio::Values<std::int32_t> integers = textio::read_all<std::int32_t>(text, "t", {});
  textio::ReadSettings threads;
  threads.threads = 4;
  for (const bool fortran : {false, true}) {
    for (const int version : {1, 2}) {
      SCOPED_TRACE(std::string(fortran ? "Fortran" : "C") + " order, version " + std::to_string(version));
      const std::string files[] = {
          write("f8.npy", npy_matrix<double>("<f8", fortran, K, N, values, version)),
          write("f4.npy", npy_matrix<float>("<f4", fortran, K, N, values, version)),
          write("i4.npy", npy_matrix<std::int32_t>("<i4", fortran, K, N, values, version)),
          write("i8.npy", npy_matrix<std::int64_t>("<i8", fortran, K, N, values, version)),
      };
      for (const std::string& file : files) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(textio::is_npy_file(file));
        const textio::NpyArray<double> r = textio::read_npy_file<double>(file, threads);
        EXPECT_EQ(bits(r.values), bits(reals));
        // The first dimension of the shape is K = 3 in both orders; only the layout of the data
        // differs.
        EXPECT_EQ(r.rows, 3);
        const textio::NpyArray<std::int32_t> i = textio::read_npy_file<std::int32_t>(file);
        EXPECT_EQ(bits(i.values), bits(integers));
      }
    }
  }
  // One dimension: the text's order, no rows.
  const std::string flat =
      write("flat.npy", npy_bytes("<f8", false, {values.size()}, values.data(), values.size() * 8));
  const textio::NpyArray<double> r = textio::read_npy_file<double>(flat);
  EXPECT_EQ(bits(r.values), bits(reals));
  EXPECT_FALSE(r.rows.has_value());
  // A file that does not exist gives false here rather than an error.
  EXPECT_FALSE(textio::is_npy_file(path("absent.npy")));
  EXPECT_FALSE(textio::is_npy_file(write("text.dat", text)));
}

// Doubles keep every bit, in pieces larger than one task and across the transposition, and equal the
// shortest text of each value read back.
TEST_F(Npy, DoublesKeepEveryBitAcrossPieces) {
  const std::size_t rows = 7;
  const std::size_t columns = 100003;  // several pieces, not a multiple of any
  std::vector<double> storage(rows * columns);
  // A fixed non-zero start makes every run use the same values; zero would stay zero under the
  // shifts and xors below.
  std::uint64_t x = 88172645463325252ull;
  for (double& v : storage) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The mask keeps the sign and the 52 fraction bits, and the or sets the exponent so that the
    // magnitude lies in [1, 2). Scaling then gives finite values of either sign between 1000 and
    // 2000, with no NaN or infinity to upset the text comparison.
    v = std::bit_cast<double>((x & 0x800FFFFFFFFFFFFFull) | 0x3FF0000000000000ull) * 1e3;
  }
  std::string text;
  for (const double v : storage) {
    char digits[32];
    // Called without a format or precision, to_chars writes the shortest digits that read back as
    // the same double, and its ptr marks the end of what was written, as no terminating null is
    // added.
    text.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    text += ' ';
  }
  const std::vector<std::uint64_t> expected = bits(textio::read_all<double>(text, "t", {}));
  textio::ReadSettings threads;
  threads.threads = 5;
  for (const bool fortran : {false, true}) {
    // The Fortran file has the data already in storage order, while the C file needs the
    // transposition; both must give the same expected list.
    const std::string file = write("big.npy", npy_matrix<double>("<f8", fortran, rows, columns, storage));
    EXPECT_EQ(bits(textio::read_npy_file<double>(file, threads).values), expected) << fortran;
  }
}

TEST_F(Npy, RefusesWhatDoesNotFitNamingTheFile) {
  const double reals[] = {1.0, 2.5, 3.0, 4.0};
  const std::int64_t big[] = {1, 2, std::int64_t{1} << 40, 4};
  const std::int64_t huge[] = {1, (std::int64_t{1} << 53) + 1};
  const std::uint16_t shorts[] = {1, 2};
  const std::string header_only = npy_bytes("<f8", false, {4}, reals, 8 * 4);
  struct Case {
    const char* name;
    std::string bytes;
    bool integers;
    std::string message;
  };
  const Case cases[] = {
      {"big-endian", npy_bytes(">f8", false, {4}, reals, sizeof reals), false,
       "big-endian data ('>f8') are not supported: convert with .astype('<f8')"},
      {"objects", npy_bytes("|O", false, {4}, reals, sizeof reals), false,
       "object arrays are not supported: give an array of numbers"},
      {"unsigned", npy_bytes("<u2", false, {2}, shorts, sizeof shorts), false,
       "dtype '<u2' is not supported: give float64, float32, int32 or int64"},
      {"three dimensions", npy_bytes("<f8", false, {1, 2, 2}, reals, sizeof reals), false,
       "holds a 3-dimensional array: give a one-dimensional array or a two-dimensional [K, N] one"},
      {"a scalar", npy_bytes("<f8", false, {}, reals, 8), false,
       "holds a 0-dimensional array: give a one-dimensional array or a two-dimensional [K, N] one"},
      {"short data", header_only.substr(0, header_only.size() - 8), false,
       "holds 24 bytes of data where its header says 32"},
      {"surplus data", header_only + "12345678", false, "holds 40 bytes of data where its header says 32"},
      {"not an integer", npy_bytes("<f8", false, {4}, reals, sizeof reals), true,
       "value 2.5 of item 2 does not convert exactly to a 32-bit integer"},
      {"beyond 32 bits", npy_bytes("<i8", false, {4}, big, sizeof big), true,
       "value 1099511627776 of item 3 does not convert exactly to a 32-bit integer"},
      {"beyond a double's integers", npy_bytes("<i8", false, {2}, huge, sizeof huge), false,
       "value 9007199254740993 of item 2 does not convert exactly to a double"},
      {"not a .npy header", std::string("\x93NUMPY\x01\x00\x04\x00{} \n", 14), false,
       "the header lacks 'descr', 'fortran_order' or 'shape'"},
      {"text after the header", std::string("\x93NUMPY\x01\x00\x04\x00{}}\n", 14), false,
       "not a .npy header (text after its closing '}')"},
      // (2^31 - 1) * (2^33 + 5) wraps around to 2^31 - 5 in 64 bits.
      {"a shape whose product wraps", npy_bytes("<f8", false, {2147483647, 8589934597}, reals, 0), false,
       "holds more values than an array holds (2147483647)"},
      {"version 4", std::string("\x93NUMPY\x04\x00\x00\x00", 10), false,
       ".npy format version 4 is not supported (1 to 3 are)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write("bad.npy", c.bytes);
    EXPECT_EQ(c.integers ? error_of<std::int32_t>(file) : error_of<double>(file), c.message);
  }
  // The first value in storage order that does not convert is named, also after a transposition:
  // storage item 2 is [1][0], the C-order file's element N = 2.
  const double c_order[] = {1.0, 2.0, 0.5, 0.25};  // [[1, 2], [0.5, 0.25]]
  EXPECT_EQ(error_of<std::int32_t>(write("c.npy", npy_bytes("<f8", false, {2, 2}, c_order, sizeof c_order))),
            "value 0.5 of item 2 does not convert exactly to a 32-bit integer");
  EXPECT_EQ(error_of<std::int32_t>(path("absent.npy")), "No such file or directory");
}

TEST_F(Npy, GzipTextReadsLikeTheText) {
  std::string text = "# energies\nu_1 u_2\n";
  for (int j = 0; j < 20000; ++j) text += std::to_string(j) + ".25 " + std::to_string(-j) + "e-3\n";
  textio::ReadSettings settings;
  settings.threads = 3;
  settings.annotated = true;
  const std::vector<std::uint64_t> expected = bits(textio::read_all<double>(text, "t", settings));
  ASSERT_EQ(expected.size(), 40000u);
  for (const bool split : {false, true}) {
    vorpel_test::write_gzip(dir_ / "e.dat.gz", text, split);
    EXPECT_EQ(bits(textio::read_all_file<double>(path("e.dat.gz"), settings)), expected) << split;
  }
  // A damaged file is an error, not a short read.
  std::string damaged = vorpel_test::read_bytes(dir_ / "e.dat.gz");
  damaged.resize(damaged.size() / 2);
  const std::string file = write("damaged.dat.gz", damaged);
  try {
    textio::read_all_file<double>(file, settings);
    ADD_FAILURE() << "no error";
  } catch (const textio::RunTimeError& error) {
    EXPECT_EQ(error.path(), file);
    EXPECT_EQ(error.message(), "gzip: the file ends inside a compressed member (cut short?) (after compressed byte " +
                                   std::to_string(damaged.size()) + ")");
  }
}

// What follows the last member, or a member that does not decompress, is an error naming the file
// and the byte, in zlib's words but never its "<fd:N>"; zero bytes of padding read as gzip reads them.
TEST_F(Npy, GzipDamageIsAnErrorNamingTheFile) {
  vorpel_test::write_gzip(dir_ / "e.dat.gz", "1 2 3\n");
  const std::string good = vorpel_test::read_bytes(dir_ / "e.dat.gz");
  const auto read = [&](const std::string& bytes) {
    const std::string file = write("x.dat.gz", bytes);
    try {
      return "read " + std::to_string(textio::read_all_file<double>(file).size());
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.path(), file);
      return error.message();
    }
  };
  const std::string garbage =
      "gzip: data after the last member that is not gzip (trailing garbage) (after compressed byte ";
  const std::string cut = "gzip: the file ends inside a compressed member (cut short?) (after compressed byte ";
  std::string corrupt = good;
  corrupt[10] = static_cast<char>(0xff);  // the first byte of the deflate data: an invalid block type
  const struct {
    std::string bytes, outcome;
  } cases[] = {
      {good, "read 3"},
      {good + good, "read 6"},
      {good + std::string(1000, '\0'), "read 3"},
      {good + "x", garbage + std::to_string(good.size()) + ")"},
      {good + std::string(5, '\0') + "x", garbage + std::to_string(good.size() + 5) + ")"},
      {good + std::string("\x1f\x8b\x08\x00", 4), cut + std::to_string(good.size() + 4) + ")"},
      {good + std::string("\x1f\x00", 2),
       "gzip: incorrect header check (after compressed byte " + std::to_string(good.size() + 2) + ")"},
      {corrupt, "gzip: invalid block type (after compressed byte 11)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.bytes), c.outcome) << c.outcome;
}

// A bomb (a small file that inflates to gigabytes) is scanned as it inflates: it stops at its first bad
// value, with memory near what was inflated by then, not the whole content.
TEST_F(Npy, GzipBombStopsAtTheFirstBadValue) {
  vorpel_test::write_gzip(dir_ / "zeros.gz", std::string(std::size_t{1} << 20, '\0'));
  const std::string member = vorpel_test::read_bytes(dir_ / "zeros.gz");
  std::string bomb;
  for (int m = 0; m < 4096; ++m) bomb += member;  // 4 GiB of zero bytes in about 4 MB
  const std::string file = write("bomb.dat.gz", bomb);
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  try {
    textio::read_all_file<double>(file);
    ADD_FAILURE() << "no error";
  } catch (const textio::RunTimeError& error) {
    EXPECT_EQ(error.message(), "Bad real number in item 1 of list input");
  }
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB";  // ru_maxrss counts kilobytes
}

}  // namespace
