#pragma once
// What a bootstrap replicate draws: for the white-box tests, which rebuild a replicate's series.

#include <cstdint>
#include <vector>

namespace vorpel::detail {

// The snapshots replicate r draws for walker k (N snapshots, blocks of b), in order (1-based), into
// source_n, as run_bootstrap states: ceil(N / b) block starts from the walker's own stream (a function
// of seed, r and k only), each block running on past N from snapshot 1, joined and cut at N.
void drawn_snapshots(std::uint64_t seed, std::int32_t r, std::int32_t k, std::int32_t b, std::int32_t N,
                     std::vector<std::int32_t>& source_n);

}  // namespace vorpel::detail
