#pragma once
// Steps of an analysis that are files of their own: the bootstrap and the heat-capacity peaks.

#include <cstddef>
#include <vector>

#include "vorpel/bootstrap.hpp"
#include "vorpel/study.hpp"

namespace vorpel::study::detail {

// The first bin with the smallest finite F_i (F_i is shifted so that it is 0), or nbins if none.
std::size_t lowest_bin(const std::vector<double>& f_i);

// The bootstrap of every result (settings.bootstrap replicates) over `input`, whose target betas are
// those of result.targets; with `uncertain` (too few snapshots) every error is NaN. Adds the ranges'
// peak errors to result.ranges. A stage of `progress` of its own, with the fraction of the replicates done.
void bootstrap_results(const Settings& settings, BootstrapInput input, bool uncertain, const Progress& progress,
                       const Workers& workers, Results& result);

// The maximum of C_v/k_B over every range of targets, into result.ranges.
void heat_capacity_peaks(Results& result);

}  // namespace vorpel::study::detail
