#pragma once
// What both engines' readers share: the per-replica series of observables and state coordinates
// gathered into walkers.

#include <cstdint>

#include "vorpel/array.hpp"
#include "vorpel/import/import.hpp"

namespace vorpel::import::detail {

// Leaves out the snapshots before request.from, then reads the request's observable and state series:
// source_kn(k, n) is the 0-based replica (file) that holds walker k at snapshot n, whose row at
// run.time_n[n - 1] (within `tolerance`) is taken.
void finish_run(Run& run, const Request& request, Array2<std::int32_t> source_kn, double tolerance);

}  // namespace vorpel::import::detail
