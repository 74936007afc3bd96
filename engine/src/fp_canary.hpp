#pragma once
// The floating-point canary: a multiply-add compiled with the library's own flags, so that a build
// that lets the compiler fuse the estimators' a * b + c into one rounding fails a test.

namespace vorpel::detail {

// a * b + c, written as the estimators write their sums and products.
double multiply_add(double a, double b, double c);

}  // namespace vorpel::detail
