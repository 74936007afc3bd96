#pragma once
// What both engines' readers share: the per-replica series of observables and state coordinates
// gathered into walkers.

#include <cstdint>
#include <string>
#include <vector>

#include "table.hpp"
#include "vorpel/array.hpp"
#include "vorpel/import/import.hpp"

namespace vorpel::import::detail {

// One file per replica, in the engine's order: `names` as given, or the one name holding "%p" with it
// replaced by 0..k-1. Another count throws textio::RunTimeError naming `option`.
std::vector<std::string> replica_files(const std::vector<std::string>& names, std::size_t k, const std::string& option);

// The series table of every replica: `names` as one file per replica, or one or more names with %p,
// each a part of a continued run, whose files are joined in time order (join_table). The replicas are
// read on `threads` threads (0: every core), keeping the `wanted` columns.
std::vector<Table> replica_tables(const std::vector<std::string>& names, std::size_t k, const std::string& option,
                                  double tolerance, std::int32_t threads, const Wanted& wanted,
                                  const std::string& lammps_units = "");

// Leaves out the snapshots before request.from, then reads the request's observable and state series:
// source_kn(k, n) is the 0-based replica (file) that holds walker k at snapshot n, whose row at
// run.time_n[n - 1] (within `tolerance`) is taken.
void finish_run(Run& run, const Request& request, Array2<std::int32_t> source_kn, double tolerance);

}  // namespace vorpel::import::detail
