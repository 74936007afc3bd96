// The parallel reader against the sequential one: the same elements and the same error (message, item,
// path) for random texts cut into chunks of every small size, including cuts inside repeat counts, null
// values and slashes; reads of regular files in pieces, of pipes and devices as streams; the limit on
// how many values a whole read may give; and the annotated form of hand-written files.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_folder.hpp"
#include "textio/error.hpp"
#include "textio/reader.hpp"

namespace {

namespace fs = std::filesystem;

// An outcome of a read: the elements' bits, or the error's path and message.
struct Outcome {
  std::vector<std::uint64_t> bits;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

template <class T>
std::uint64_t bits_of(T value) {
  if constexpr (std::is_same_v<T, double>)
    return std::bit_cast<std::uint64_t>(value);
  else
    return static_cast<std::uint32_t>(value);
}

template <class T>
Outcome outcome_of(const std::vector<T>& values) {
  Outcome o;
  for (const T v : values) o.bits.push_back(bits_of(v));
  return o;
}

Outcome failure(const textio::RunTimeError& error) { return {{}, error.path() + ": " + error.message()}; }

template <class T>
constexpr T sentinel() {
  if constexpr (std::is_same_v<T, double>)
    return -7.25;
  else
    return -999;
}

// A fixed-size read; elements not assigned keep the sentinel.
template <class T, class Read>
Outcome fixed_read(std::size_t count, Read&& read) {
  std::vector<T> values(count, sentinel<T>());
  try {
    read(std::span<T>(values));
  } catch (const textio::RunTimeError& error) {
    return failure(error);
  }
  return outcome_of(values);
}

template <class T, class Read>
Outcome whole_read(Read&& read) {
  try {
    const textio::Values<T> values = read();
    return outcome_of(std::vector<T>(values.data(), values.data() + values.size()));
  } catch (const textio::RunTimeError& error) {
    return failure(error);
  }
}

template <class T>
Outcome sequential_whole(std::string_view text) {
  try {
    if constexpr (std::is_same_v<T, double>)
      return outcome_of(textio::read_all_reals(text, "t.dat"));
    else
      return outcome_of(textio::read_all_integers(text, "t.dat"));
  } catch (const textio::RunTimeError& error) {
    return failure(error);
  }
}

// Random list text: mostly plain values, with every list form mixed in (repeat counts, null repeat
// counts, empty comma fields, slashes, the other exponent forms, infinities and NaN, a rare bad value)
// and every kind of separator. `fault_rate` per mille of the values are malformed.
class ListText {
 public:
  explicit ListText(std::uint64_t seed) : random_(seed) {}

  template <class T>
  std::string make(std::size_t fields, int fault_rate, bool slashes, bool nulls) {
    std::string text;
    if (pick(4) == 0) text += pick(2) ? "," : " ,";  // a leading null
    for (std::size_t f = 0; f < fields; ++f) {
      text += value<T>(fault_rate, slashes, nulls);
      text += separator(nulls);
    }
    return text;
  }

  // Plain values and blanks only: the texts the counting pass counts in bulk.
  template <class T>
  std::string make_plain(std::size_t fields) {
    std::string text;
    const char* blanks[] = {" ", "\n", "\t", "\r\n", "   "};
    for (std::size_t f = 0; f < fields; ++f) {
      std::string v = value<T>(0, false, false);
      if (v.find('*') != std::string::npos) v = "7";
      text += v + blanks[pick(std::size(blanks))];
    }
    return text;
  }

 private:
  unsigned pick(unsigned n) { return static_cast<unsigned>(random_() % n); }

  template <class T>
  std::string value(int fault_rate, bool slashes, bool nulls) {
    if (slashes && pick(400) == 0) return "/";
    if (static_cast<int>(pick(1000)) < fault_rate) {
      const char* bad[] = {"1q3", "3.0x",       "infx",  "nan(zz)", "0*5",    "300000000*1",
                           "+",   "2147483648", "1e400", "--1",     "4*1.5.5"};
      return bad[pick(std::size(bad))];
    }
    std::string repeat;
    switch (pick(12)) {
      case 0: repeat = std::to_string(1 + pick(5)) + "*"; break;
      case 1:
        if (nulls) return std::to_string(1 + pick(3)) + "*";
        break;
      default: break;
    }
    if constexpr (std::is_same_v<T, std::int32_t>) {
      return repeat + (pick(3) == 0 ? "-" : "") + std::to_string(random_() % 100000);
    } else {
      const double x = std::ldexp(static_cast<double>(random_() >> 11), -40) * (pick(2) ? 1 : -1);
      char digits[64];
      switch (pick(10)) {
        case 0: return repeat + "1.5-3";
        case 1: return repeat + "2.5D+2";
        case 2: return repeat + (pick(2) ? "-Inf" : "NaN(7ff)");
        case 3: return repeat + ".5";
        default: {
          const auto end = std::to_chars(digits, digits + sizeof digits, x).ptr;
          return repeat + std::string(digits, end);
        }
      }
    }
  }

  std::string separator(bool nulls) {
    switch (pick(10)) {
      case 0: return "\n";
      case 1: return "\r\n";
      case 2: return ",";
      case 3: return " , ";
      case 4: return nulls && pick(3) == 0 ? ", ," : "\t";
      case 5: return "   \n  ";
      default: return " ";
    }
  }

  std::mt19937_64 random_;
};

textio::ReadSettings settings(std::int32_t threads, std::size_t chunk_bytes, bool annotated = false) {
  textio::ReadSettings s;
  s.threads = threads;
  s.chunk_bytes = chunk_bytes;
  s.annotated = annotated;
  return s;
}

// Chunk sizes from one byte up, so that cuts fall inside every kind of field and separator.
const std::size_t chunk_sizes[] = {1, 2, 3, 5, 8, 13, 17, 64, 1000, 0};
const std::int32_t thread_counts[] = {1, 2, 7};

template <class T>
void differential(std::uint64_t seed, int rounds) {
  std::cout << "seed " << seed << ", " << rounds << " texts\n";
  ListText texts(seed);
  std::mt19937_64 random(seed + 1);
  for (int round = 0; round < rounds; ++round) {
    const std::size_t fields = 1 + random() % 120;
    const int fault_rate = round % 3 == 0 ? 0 : 10;
    const bool fixed_nulls = round % 2 == 0;
    const std::string text = round % 5 == 4 ? texts.make_plain<T>(fields * 3)
                                            : texts.make<T>(fields, fault_rate, round % 4 == 1, fixed_nulls);
    const std::size_t count = random() % (fields * 2 + 2);
    const Outcome fixed = fixed_read<T>(count, [&](std::span<T> v) { textio::read_list(text, "t.dat", v); });
    const Outcome whole = sequential_whole<T>(text);
    for (const std::size_t chunk : chunk_sizes) {
      for (const std::int32_t threads : thread_counts) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + " chunk " +
                     std::to_string(chunk) + " threads " + std::to_string(threads) + " count " + std::to_string(count) +
                     "\n" + text);
        const textio::ReadSettings s = settings(threads, chunk);
        ASSERT_EQ(fixed_read<T>(count, [&](std::span<T> v) { textio::read_list(text, "t.dat", v, s); }), fixed);
        ASSERT_EQ(whole_read<T>([&] { return textio::read_all<T>(text, "t.dat", s); }), whole);
      }
    }
  }
}

TEST(ParallelReader, AgreesWithTheSequentialReaderOnRandomReals) { differential<double>(4101, 300); }

TEST(ParallelReader, AgreesWithTheSequentialReaderOnRandomIntegers) { differential<std::int32_t>(4102, 300); }

// Cuts at each position of short texts that hold every list form in a few bytes.
TEST(ParallelReader, EveryCutOfShortTexts) {
  const char* texts[] = {
      "1.0, 2.5e-1  3*0.5\n4d0 / 9.9",
      "2*,3*7 ,, 1",
      ",1,,2,",
      "12*3 4*",
      "1 2 3 / 1q3",
      "1 2\r\n3 1q3 4",
      "1 2 0*3",
      "5 200000001*1",
      " , , ,",
  };
  for (const char* text : texts) {
    for (std::size_t count = 0; count <= 20; count += 5) {
      const Outcome fixed =
          fixed_read<double>(count, [&](std::span<double> v) { textio::read_list(text, "t.dat", v); });
      const Outcome whole = sequential_whole<double>(text);
      for (std::size_t chunk = 1; chunk <= std::strlen(text) + 1; ++chunk) {
        SCOPED_TRACE(std::string(text) + " chunk " + std::to_string(chunk) + " count " + std::to_string(count));
        const textio::ReadSettings s = settings(3, chunk);
        EXPECT_EQ(fixed_read<double>(count, [&](std::span<double> v) { textio::read_list(text, "t.dat", v, s); }),
                  fixed);
        EXPECT_EQ(whole_read<double>([&] { return textio::read_all<double>(text, "t.dat", s); }), whole);
      }
    }
  }
}

class ParallelReaderFile : public vorpel_test::ScratchFolderTest {
 protected:
  ParallelReaderFile() : ScratchFolderTest("vorpel-parallel-reader") {}
};

// A regular file is read in pieces by the threads: the same outcome as the text in memory.
TEST_F(ParallelReaderFile, RegularFilesInPiecesMatchTheTextInMemory) {
  ListText texts(4103);
  for (int round = 0; round < 20; ++round) {
    const std::string text = texts.make<double>(2000, round % 2 == 0 ? 0 : 1, false, true);
    const std::string path = write("values.dat", text);
    const Outcome fixed = fixed_read<double>(1500, [&](std::span<double> v) { textio::read_list(text, path, v); });
    const Outcome whole = whole_read<double>([&] { return textio::read_all<double>(text, path, {}); });
    for (const std::size_t chunk : {std::size_t{7}, std::size_t{512}, std::size_t{0}}) {
      SCOPED_TRACE("round " + std::to_string(round) + " chunk " + std::to_string(chunk));
      const textio::ReadSettings s = settings(4, chunk);
      EXPECT_EQ(fixed_read<double>(1500, [&](std::span<double> v) { textio::read_file(path, v, s); }), fixed);
      EXPECT_EQ(whole_read<double>([&] { return textio::read_all_file<double>(path, s); }), whole);
    }
  }
}

// The threads' buffers are planned for a chunk and the first window of the search for its end. Blank
// runs and values longer than that (a chunk that ends far past its nominal end, a boundary several
// windows away) are read in larger buffers of their own, in one file or several read together.
TEST_F(ParallelReaderFile, FieldsLongerThanTheBuffersMatchTheTextInMemory) {
  std::mt19937_64 random(4106);
  std::vector<std::string> paths;
  std::vector<std::string> texts;
  for (int f = 0; f < 3; ++f) {
    std::string text;
    for (int v = 0; v < 60; ++v) {
      switch (random() % 4) {
        case 0: text += std::string(4000 + random() % 9000, ' '); break;                   // a long blank run
        case 1: text += "1" + std::string(5000 + random() % 7000, '0') + "e-5000"; break;  // a long value
        default: text += std::to_string(random() % 1000) + ".25"; break;
      }
      text += random() % 2 == 0 ? " " : "\n";
    }
    texts.push_back(text);
    paths.push_back(write("long" + std::to_string(f) + ".dat", text));
  }
  for (const std::size_t chunk : {std::size_t{7}, std::size_t{4096}, std::size_t{0}}) {
    for (const std::int32_t threads : {1, 4}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + " threads " + std::to_string(threads));
      const textio::ReadSettings s = settings(threads, chunk);
      textio::ReadAhead ahead(s);
      std::vector<std::vector<double>> together(paths.size(), std::vector<double>(70, sentinel<double>()));
      for (std::size_t f = 0; f < paths.size(); ++f) ahead.add(paths[f], together[f]);
      ahead.run();
      for (std::size_t f = 0; f < paths.size(); ++f) {
        SCOPED_TRACE(paths[f]);
        const Outcome in_memory =
            fixed_read<double>(70, [&](std::span<double> v) { textio::read_list(texts[f], paths[f], v); });
        Outcome got;
        try {
          ahead.take(f);
          got = outcome_of(together[f]);
        } catch (const textio::RunTimeError& error) {
          got = failure(error);
        }
        EXPECT_EQ(got, in_memory);
        EXPECT_EQ(fixed_read<double>(70, [&](std::span<double> v) { textio::read_file(paths[f], v, s); }), in_memory);
        EXPECT_EQ(whole_read<double>([&] { return textio::read_all_file<double>(paths[f], s); }),
                  whole_read<double>([&] { return textio::read_all<double>(texts[f], paths[f], {}); }));
      }
    }
  }
}

// Files read ahead together give each one the outcome of its own read at its turn: the same elements,
// or the same error, whatever faults the others hold.
TEST_F(ParallelReaderFile, ReadAheadGivesEveryFileTheOutcomeOfItsOwnRead) {
  ListText texts(4104);
  std::mt19937_64 random(4105);
  for (int round = 0; round < 24; ++round) {
    struct Input {
      std::string path;
      bool reals;
      std::size_t count;
    };
    std::vector<Input> inputs;
    for (int f = 0; f < 5; ++f) {
      const bool reals = random() % 2 == 0;
      const std::size_t fields = 1 + random() % 3000;
      const int fault_rate = random() % 3 == 0 ? 1 : 0;
      const bool slashes = random() % 4 == 0;
      const std::string text = reals ? texts.make<double>(fields, fault_rate, slashes, true)
                                     : texts.make<std::int32_t>(fields, fault_rate, slashes, true);
      inputs.push_back({write("f" + std::to_string(f) + ".dat", text), reals, random() % (fields * 2)});
    }
    inputs.push_back({(dir_ / "absent.dat").string(), true, 3});
    inputs.push_back({dir_.string(), false, 3});  // a directory
    std::shuffle(inputs.begin(), inputs.end(), random);
    for (const std::int32_t threads : {1, 3, 7}) {
      for (const std::size_t chunk : {std::size_t{7}, std::size_t{0}}) {
        SCOPED_TRACE("round " + std::to_string(round) + " threads " + std::to_string(threads) + " chunk " +
                     std::to_string(chunk));
        const textio::ReadSettings s = settings(threads, chunk);
        textio::ReadAhead ahead(s);
        std::vector<std::vector<double>> reals;
        std::vector<std::vector<std::int32_t>> ints;
        reals.reserve(inputs.size());
        ints.reserve(inputs.size());
        for (const Input& input : inputs) {
          if (input.reals)
            ahead.add(input.path, reals.emplace_back(input.count, sentinel<double>()));
          else
            ahead.add(input.path, ints.emplace_back(input.count, sentinel<std::int32_t>()));
        }
        ahead.run();
        std::size_t r = 0;
        std::size_t i = 0;
        for (std::size_t f = 0; f < inputs.size(); ++f) {
          const Input& input = inputs[f];
          SCOPED_TRACE(input.path);
          Outcome got;
          try {
            ahead.take(f);
            got = input.reals ? outcome_of(reals[r]) : outcome_of(ints[i]);
          } catch (const textio::RunTimeError& error) {
            got = failure(error);
          }
          input.reals ? ++r : ++i;
          const Outcome own =
              input.reals
                  ? fixed_read<double>(input.count, [&](std::span<double> v) { textio::read_file(input.path, v, s); })
                  : fixed_read<std::int32_t>(input.count,
                                             [&](std::span<std::int32_t> v) { textio::read_file(input.path, v, s); });
          ASSERT_EQ(got, own);
        }
      }
    }
  }
}

// A pipe is not opened ahead (that would wait for its writer, or take its data before its turn), and a
// device is read at its turn as a stream.
TEST_F(ParallelReaderFile, ReadAheadLeavesPipesAndDevicesToTheirTurn) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string plain = write("plain.dat", "1 2 3\n");
  textio::ReadAhead ahead(settings(4, 0));
  std::vector<double> first(3);
  std::vector<std::int32_t> piped(4);
  std::vector<double> zero(1);
  ahead.add(plain, first);
  ahead.add(fifo, piped);
  ahead.add("/dev/zero", zero);
  ahead.run();  // returns although nothing writes into the pipe yet
  ahead.take(0);
  EXPECT_EQ(first, (std::vector<double>{1, 2, 3}));
  std::thread writer([&] {
    std::ofstream out(fifo);
    out << "5 6\n7 8 9\n";
  });
  ahead.take(1);
  writer.join();
  EXPECT_EQ(piped, (std::vector<std::int32_t>{5, 6, 7, 8}));
  EXPECT_EQ(fixed_read<double>(1, [&](std::span<double>) { ahead.take(2); }).error,
            "/dev/zero: Bad real number in item 1 of list input");
}

// A caller's runner takes every parsing task, in whatever order it runs them, with the same outcome.
TEST_F(ParallelReaderFile, ACallersRunnerRunsEveryTaskWithTheSameOutcome) {
  ListText texts(4106);
  std::size_t ran = 0;
  textio::ReadSettings backwards = settings(3, 64);
  backwards.runner = [&](std::size_t tasks, const textio::ReadSettings::Task& task) {
    for (std::size_t index = tasks; index-- > 0;) task(static_cast<std::int32_t>(index % 3), index);
    ran += tasks;
  };
  for (int round = 0; round < 10; ++round) {
    const std::string text = texts.make<double>(400, round % 2, round % 3 == 0, true);
    const std::string path = write("values.dat", text);
    const textio::ReadSettings plain = settings(3, 64);
    EXPECT_EQ(fixed_read<double>(300, [&](std::span<double> v) { textio::read_file(path, v, backwards); }),
              fixed_read<double>(300, [&](std::span<double> v) { textio::read_file(path, v, plain); }));
    EXPECT_EQ(whole_read<double>([&] { return textio::read_all_file<double>(path, backwards); }),
              whole_read<double>([&] { return textio::read_all_file<double>(path, plain); }));
    EXPECT_EQ(fixed_read<double>(300,
                                 [&](std::span<double> v) {
                                   textio::ReadAhead ahead(backwards);
                                   ahead.add(path, v);
                                   ahead.run();
                                   ahead.take(0);
                                 }),
              fixed_read<double>(300, [&](std::span<double> v) { textio::read_file(path, v, plain); }));
  }
  EXPECT_GT(ran, 0u);
}

// A writer thread feeds `head` into a pipe and then endless `tail` until the reader closes its end.
class Pipe {
 public:
  Pipe(std::string head, std::string tail) {
    ::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read_end_ = ends[0];
    writer_ = std::thread([head = std::move(head), tail = std::move(tail), fd = ends[1]] {
      bool ok = write_all(fd, head);
      while (ok && !tail.empty()) ok = write_all(fd, tail);
      ::close(fd);
    });
  }
  ~Pipe() {
    ::close(read_end_);
    writer_.join();
  }
  std::string path() const { return "/dev/fd/" + std::to_string(read_end_); }

 private:
  static bool write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  int read_end_ = -1;
  std::thread writer_;
};

// Streams are read only as far as the read needs, so one that never ends stops at its first bad value,
// at a slash, or once every element is assigned.
TEST(ParallelReaderStream, StopsAtTheFirstFaultOfAnEndlessStream) {
  const textio::ReadSettings s = settings(4, 0);
  struct Case {
    const char* what;
    std::string head;
    std::string tail;
    std::string expected;  // the error message, or "" for a read that ends well
  };
  const Case cases[] = {
      {"NUL bytes", "", std::string(4096, '\0'), "Bad real number in item 1 of list input"},
      {"NUL bytes after values", "1 2 3 ", std::string(4096, '\0'), "Bad real number in item 4 of list input"},
      {"a bad value, then endless values", "1 2 1q3 ", "4 5 6 7 ", "Bad real number in item 3 of list input"},
      {"a slash, then endless junk", "1 2 /", std::string(4096, '\0'), ""},
      {"a null, then endless values", "1,,", "4 5 6 7 ", "Null value in item 2 of list input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Pipe pipe(c.head, c.tail);
    try {
      const textio::Values<double> values = textio::read_all_file<double>(pipe.path(), s);
      EXPECT_EQ(c.expected, "");
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.message(), c.expected);
      EXPECT_EQ(error.path(), pipe.path());
    }
  }
  // A fixed read of an endless stream ends once its elements are assigned.
  const Pipe endless("", "1 2 3 4 ");
  std::vector<std::int32_t> six(6);
  textio::read_file(endless.path(), six, s);
  EXPECT_EQ(six, (std::vector<std::int32_t>{1, 2, 3, 4, 1, 2}));
  std::vector<double> one(1);
  try {
    textio::read_file("/dev/zero", one, s);
    ADD_FAILURE() << "no error";
  } catch (const textio::RunTimeError& error) {
    EXPECT_EQ(error.message(), "Bad real number in item 1 of list input");
  }
  // A stream that ends is read whole, in pieces of any size.
  std::string many;
  for (int j = 1; j <= 50000; ++j) many += std::to_string(j) + (j % 7 == 0 ? "\n" : ",");
  const Pipe finite(many, "");
  const textio::Values<std::int32_t> all = textio::read_all_file<std::int32_t>(finite.path(), s);
  ASSERT_EQ(all.size(), 50000u);
  for (std::size_t j = 0; j < all.size(); ++j) ASSERT_EQ(all.data()[j], static_cast<std::int32_t>(j + 1));
}

// Repeat counts that add up to more than an array holds are refused before anything is stored (the
// values would take 17 GB), unless a fault comes first.
TEST(ParallelReader, RefusesMoreValuesThanAnArrayHolds) {
  std::string eleven;
  for (int j = 0; j < 11; ++j) eleven += "200000000*1.0 ";
  const std::string message = "Item 2147483648 of list input is more than an array holds";
  EXPECT_EQ(whole_read<double>([&] { return textio::read_all<double>(eleven, "t.dat", settings(4, 0)); }).error,
            "t.dat: " + message);
  EXPECT_EQ(whole_read<double>([&] { return textio::read_all<double>(eleven + "1q3", "t.dat", settings(4, 5)); }).error,
            "t.dat: " + message);
  const std::string early_fault = "1 2 1q3 " + eleven;
  EXPECT_EQ(whole_read<double>([&] { return textio::read_all<double>(early_fault, "t.dat", settings(4, 5)); }).error,
            "t.dat: Bad real number in item 3 of list input");
  EXPECT_EQ(whole_read<double>([&] { return textio::read_all<double>(eleven, "t.dat", settings(1, 0, true)); }).error,
            "t.dat (item 2147483648): More values than an array holds (2147483647)");
}

// The progress of a chunked read climbs to 1 once per chunk and leaves the values as they were.
TEST(ParallelReader, ProgressCountsTheParsedChunks) {
  std::string text;
  for (int j = 1; j <= 20000; ++j) text += std::to_string(j) + ".5\n";
  const textio::Values<double> plain = textio::read_all<double>(text, "t.dat", settings(3, 4096));
  textio::ReadSettings watched = settings(3, 4096);
  std::vector<double> reported;
  watched.progress = [&](double done) { reported.push_back(done); };  // one call at a time
  const textio::Values<double> read = textio::read_all<double>(text, "t.dat", watched);
  ASSERT_EQ(read.size(), plain.size());
  for (std::size_t j = 0; j < read.size(); ++j) ASSERT_EQ(read.data()[j], plain.data()[j]);
  ASSERT_GE(reported.size(), text.size() / 4096);
  for (std::size_t j = 1; j < reported.size(); ++j) EXPECT_GT(reported[j], reported[j - 1]);
  EXPECT_EQ(reported.back(), 1.0);
}

}  // namespace
