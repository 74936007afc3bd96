// The one error path: RunTimeError's report line and guarded_main's mapping of failures to standard
// error and exit statuses.

#include <iostream>
#include <new>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "textio/error.hpp"

namespace {

// Captures what guarded_main writes to the two standard streams.
struct Streams {
  std::ostringstream out;
  std::ostringstream err;
  // The members are initialised in declaration order, so both buffers exist before they are
  // installed, and each rdbuf call returns the previous buffer to be kept here.
  std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
  std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
  // The body runs before the string streams are destroyed, so the standard streams never point at
  // dead buffers, even when a failed ASSERT leaves the block early.
  ~Streams() {
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
  }
};

TEST(RunTimeError, ReportNamesTheSourcePlaceThePathAndTheMessage) {
  // The expected line number is that of the next statement, so the construction of with_path must
  // stay directly below.
  const int line = __LINE__ + 1;
  const textio::RunTimeError with_path("End of file", "../testdata/by-replica/beta.dat");
  EXPECT_EQ(with_path.report(), "tests/textio_error_test.cpp:" + std::to_string(line) +
                                    ": run-time error: ../testdata/by-replica/beta.dat: End of file\n");
  const textio::RunTimeError without_path("Deallocated a bad pointer");
  // Everything before the fixed marker is cut off, so this check does not depend on the source
  // line.
  EXPECT_EQ(without_path.report().substr(without_path.report().find(": run-time error")),
            ": run-time error: Deallocated a bad pointer\n");
  EXPECT_STREQ(with_path.what(), "End of file");
}

TEST(GuardedMain, MapsEachOutcomeToItsStatusAndReport) {
  {
    Streams streams;
    EXPECT_EQ(textio::guarded_main([] { std::cout << "done\n"; }), 0);
    EXPECT_EQ(streams.out.str(), "done\n");
    EXPECT_EQ(streams.err.str(), "");
  }
  {
    Streams streams;
    const int status = textio::guarded_main([] {
      std::cout << " Reading energies from e.dat...\n";
      throw textio::RunTimeError("Bad real number in item 7 of list input", "e.dat");
    });
    EXPECT_EQ(status, 2);
    EXPECT_EQ(streams.out.str(), " Reading energies from e.dat...\n");  // kept, and flushed first
    const std::string err = streams.err.str();
    const std::string suffix = ": run-time error: e.dat: Bad real number in item 7 of list input\n";
    // A shorter text would make the unsigned subtraction below wrap and substr throw; only the
    // ending is compared because the report starts with the source place.
    ASSERT_GE(err.size(), suffix.size());
    EXPECT_EQ(err.substr(err.size() - suffix.size()), suffix);
  }
  {
    Streams streams;
    EXPECT_EQ(textio::guarded_main([] { throw std::bad_alloc(); }), 1);
    EXPECT_EQ(streams.err.str(), "Operating system error: Cannot allocate memory\nMemory allocation failed\n");
  }
}

}  // namespace
