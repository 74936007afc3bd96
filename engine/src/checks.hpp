#pragma once
// The input checks on an analysis's pool (vorpel/checks.hpp gives the contract).

#include <cstdint>
#include <source_location>
#include <string_view>

#include "parallel.hpp"
#include "vorpel/array.hpp"

namespace vorpel::detail {

void check_index_range(Pool& pool, View1<const std::int32_t> indices, std::int32_t lowest, std::int32_t highest,
                       std::string_view what, std::string_view source, std::source_location where);
void check_energies(Pool& pool, View2<const double> u_kn, std::string_view source, std::source_location where);

}  // namespace vorpel::detail
