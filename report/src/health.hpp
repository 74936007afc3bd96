#pragma once
// The run-health section of the text report.

#include <cstdint>
#include <vector>

#include "vorpel/diagnostics.hpp"
#include "vorpel/study.hpp"

namespace vorpel::report::detail {

// Prints the section through textio::emit; `discarded` snapshots of every walker were dropped
// (0: none), `automatic` when --discard auto chose them.
void print_health(const RunHealth& health, std::int32_t discarded, bool automatic);

// The effective independent visits and the separate visits of every state bin, and a warning naming
// the flagged bins (entered, but fewer than few_visits times).
void print_bin_visits(const study::Results& r);

}  // namespace vorpel::report::detail
