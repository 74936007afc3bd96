// The build must evaluate doubles in IEEE double precision without contracting a*b+c into a fused
// multiply-add: every printed digit depends on it. The canary is compiled into the library with the
// library's flags, where a fused build would change the estimators' bits.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "fp_canary.hpp"

static_assert(std::numeric_limits<double>::is_iec559);
static_assert(FLT_EVAL_METHOD == 0);

namespace {

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

TEST(FpStrict, MultiplyAddIsNotFused) {
  volatile double a = 1.0 + 0x1p-27;
  volatile double b = 1.0 - 0x1p-27;
  volatile double c = -1.0;
  // Exact a*b = 1 - 2^-54, which rounds to 1.0 in double: unfused gives 0, fused gives -2^-54.
  ASSERT_EQ(bits(std::fma(a, b, c)), bits(-0x1p-54));
  EXPECT_EQ(bits(vorpel::detail::multiply_add(a, b, c)), bits(0.0));
}

TEST(FpStrict, SubnormalsAreNotFlushed) {
  volatile double tiny = std::numeric_limits<double>::denorm_min();
  EXPECT_GT(tiny * 1.0, 0.0);
}

}  // namespace
