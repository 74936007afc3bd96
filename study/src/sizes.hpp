#pragma once
// The sizes a study allocates by, bounded before anything is allocated: products in 64 bits, never
// wrapped, and every size against the run's K*N snapshots and the machine's memory.

#include <cstdint>
#include <optional>

#include "vorpel/study.hpp"

namespace vorpel::study::detail {

// Targets of one analysis, ranges and lists counted together.
inline constexpr std::int64_t max_targets = 100000;
// State bins beyond the K*N snapshots are refused above this many (a few empty bins cost nothing).
inline constexpr std::int64_t min_bins_bound = 65536;

// K: --replicas, else W*L (W walkers per temperature, 1 by default); a K beyond 32 bits is refused.
std::int32_t replicas_of(const Settings& settings, std::int32_t L);

// Refuses, naming the option and the figures: more targets than max_targets; more state bins than
// max(K*N, min_bins_bound); results (per bin, per target, per bootstrap replicate) that would need
// more memory than the machine has. nbins is that of the state indices, absent without them.
void check_sizes(const Settings& settings, std::int64_t K, std::int64_t N, std::int64_t L,
                 std::optional<std::int64_t> nbins);

// The memory those results need, in bytes (also the figure of the refusal).
double results_bytes(const Settings& settings, std::int64_t L, std::int64_t nbins);

}  // namespace vorpel::study::detail
