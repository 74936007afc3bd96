#pragma once
// The run-health section of the text report.

#include <cstdint>
#include <vector>

#include "vorpel/diagnostics.hpp"

namespace vorpel::report::detail {

// Prints the section through textio::emit; `discarded` snapshots of every walker were dropped
// (0: none), `automatic` when --discard auto chose them.
void print_health(const RunHealth& health, std::int32_t discarded, bool automatic);

// The effective independent visits and the separate visits of every state bin, and a warning naming
// the bins with fewer than few_visits separate visits.
void print_bin_visits(const std::vector<double>& visits, const std::vector<double>& entries);

}  // namespace vorpel::report::detail
