#pragma once
// The input checks on an analysis's pool (vorpel/checks.hpp gives the contract).

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "parallel.hpp"
#include "textio/error.hpp"
#include "vorpel/array.hpp"

namespace vorpel::detail {

void check_index_range(Pool& pool, View1<const std::int32_t> indices, std::int32_t lowest, std::int32_t highest,
                       std::string_view what, std::string_view source, std::source_location where);
void check_energies(Pool& pool, View2<const double> u_kn, std::string_view source, std::source_location where);

// Refuses a per-snapshot array `name` that does not cover the analysis's K by N snapshots (it may be
// larger: a caller's view of a longer run), at the caller's source place.
template <class T>
void check_covers(View2<const T> x_kn, std::int32_t K, std::int32_t N, std::string_view name,
                  std::source_location where = std::source_location::current()) {
  if (x_kn.extent(1) < K || x_kn.extent(2) < N) {
    throw textio::RunTimeError(std::string(name) + " is " + std::to_string(x_kn.extent(1)) + " by " +
                                   std::to_string(x_kn.extent(2)) + ", smaller than K by N = " + std::to_string(K) +
                                   " by " + std::to_string(N),
                               {}, where);
  }
}

}  // namespace vorpel::detail
