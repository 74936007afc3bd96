/*
 * Multiplies, then adds: two roundings unless the compiler fuses them.
 */
#include "fp_canary.hpp"

namespace vorpel::detail {

double multiply_add(double a, double b, double c) { return a * b + c; }

}  // namespace vorpel::detail
