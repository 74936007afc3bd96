#pragma once
// Several series of one walker carried side by side, series g in lane g of every row, so that one pass
// over the snapshots gives the lag sums of all of them. Each lane keeps its own sums, added in
// increasing order as its series alone would add them: every lane's result is the same bits as
// series_terms gives for that series. The values are formed again for every pass instead of stored:
// eight series of a walker of 10^6 snapshots would hold 64 MB per job in flight.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "parallel.hpp"
#include "vorpel/analysis.hpp"

namespace vorpel::detail {

// Forms values first..last (1-based) of job `job`'s lanes as rows: out[(n - first) * lanes + g] is value
// n of lane g. Called several times for the same values; it must give the same bits each time.
using LaneFill = std::function<void(std::int32_t job, std::int64_t first, std::int64_t last, double* out)>;

// Sets centre[g] for every lane g of job `job` to its series' mean, up to rounding, formed without
// the series' values (from their sums by node, say): it saves the pass that would form the mean.
using LaneCentre = std::function<void(std::int32_t job, double* centre)>;

// For jobs 1..jobs of `lanes` (a multiple of 4) series of N values each: every lane's term N var g,
// of its series less its centre, g the statistical inefficiency; element (job - 1) * lanes + g. The
// centre is the series' own mean, formed by a first pass as series_terms forms it (the same bits), or
// centre's. A lane whose values are all 0 gives 0. Jobs run apart, one per thread at a time;
// progress.fraction hears of each under `stage`, and progress.cancel is looked at before each.
std::vector<double> lane_series_terms(Pool& pool, const Progress& progress, std::string_view stage, std::int32_t jobs,
                                      std::int32_t lanes, std::int32_t N, const LaneFill& fill,
                                      const LaneCentre& centre = {});

}  // namespace vorpel::detail
