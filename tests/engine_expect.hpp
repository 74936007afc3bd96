#pragma once
// Expectations shared by the engine's tests: the bits of a result, and an exact run-time error.

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "textio/error.hpp"
#include "vorpel/array.hpp"

namespace vorpel_test {

// The bit patterns of a view's values, to compare results bit for bit (and NaN with NaN).
inline std::vector<std::uint64_t> bits_of(vorpel::View1<const double> values) {
  std::vector<std::uint64_t> bits;
  for (std::int32_t i = 1; i <= values.extent(); ++i) bits.push_back(std::bit_cast<std::uint64_t>(values(i)));
  return bits;
}

// Expects `call` to throw a RunTimeError with exactly this message and path.
template <class Call>
void expect_error(Call call, const std::string& message, const std::string& path = "") {
  try {
    call();
    ADD_FAILURE() << "no error; expected: " << message;
  } catch (const textio::RunTimeError& error) {
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(error.path(), path);
  }
}

}  // namespace vorpel_test
