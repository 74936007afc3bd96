#pragma once
// Functions of a snapshot's energy for several series side by side, one to a vector lane: the rows
// that lane jobs (series_lanes.hpp) of the binless errors read.

#include <cstdint>
#include <vector>

#include "binless_passes.hpp"
#include "engine.hpp"

namespace vorpel::detail {

// Tables of G series, one to a lane: lane g of row r at [r * G + g]. The rows of h are those of a
// NodeTerms table of (f_m, f'_m) pairs, those of hbar the temperatures (1-based, row 0 unused). Lanes
// never set hold 0.
struct LaneTables {
  LaneTables(std::int32_t lanes, const NodeTerms& nodes, std::int32_t L);
  // Lane g's table and temperature means (as NodeTerms::influence_table and binless_influence give).
  void set(std::int32_t g, const std::vector<double>& table, const std::vector<double>& hbar_l);

  std::int32_t G;
  std::vector<double> h;
  std::vector<double> hbar;
};

// Rows first..last (1-based) of walker k into out (row n at out + (n - first) G): lane g of row n is
// f_g(x) - hbar_g(l) of the snapshot's energy x and temperature l, f_g taken between the nodes as
// NodeTerms::at does, or with `add` (out + f_g(x)) - hbar_g(l), adding to what out holds. The rows of
// snapshots counted 0 are 0: a snapshot left out is no term of its walker's series, which keeps its
// time axis.
void lane_rows(const BinlessState& b, const NodeTerms& nodes, const LaneTables& tab, std::int32_t k, std::int64_t first,
               std::int64_t last, bool add, double* out);

}  // namespace vorpel::detail
