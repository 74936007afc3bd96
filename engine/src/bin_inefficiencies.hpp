#pragma once
// Statistical inefficiencies of the energy-bin indicator series of every replica.

#include <cstdint>

#include "engine.hpp"

namespace vorpel::detail {

// g_km(k, m), the statistical inefficiency of replica k's indicator series of bin m, from the 1-based
// bin indices m_kn (1..bin_count, bin_count <= 255). Reports its progress line first.
void bin_inefficiencies(Pool& pool, const Progress& progress, View2<const std::uint8_t> m_kn, std::int32_t bin_count,
                        View2<double> g_km);

}  // namespace vorpel::detail
