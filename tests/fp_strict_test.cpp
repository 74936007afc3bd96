// The build must evaluate doubles in IEEE double precision without contracting a*b+c into a fused
// multiply-add: every printed digit depends on it.
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

static_assert(std::numeric_limits<double>::is_iec559);
static_assert(FLT_EVAL_METHOD == 0);

namespace {

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// volatile keeps the operands opaque so the compiler cannot fold the expression at compile time.
double multiply_add(double a, double b, double c) { return a * b + c; }

TEST(FpStrict, MultiplyAddIsNotFused) {
  volatile double a = 1.0 + 0x1p-27;
  volatile double b = 1.0 - 0x1p-27;
  volatile double c = -1.0;
  // Exact a*b = 1 - 2^-54, which rounds to 1.0 in double: unfused gives 0, fused gives -2^-54.
  EXPECT_EQ(bits(multiply_add(a, b, c)), bits(0.0));
}

TEST(FpStrict, SubnormalsAreNotFlushed) {
  volatile double tiny = std::numeric_limits<double>::denorm_min();
  EXPECT_GT(tiny * 1.0, 0.0);
}

}  // namespace
