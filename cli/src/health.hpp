#pragma once
// The run-health section of the text report.

#include <cstdint>

#include "vorpel/diagnostics.hpp"

namespace vorpel::cli::detail {

// Prints the section through textio::emit; `discarded` snapshots of every walker were dropped
// (0: none), `automatic` when --discard auto chose them.
void print_health(const RunHealth& health, std::int32_t discarded, bool automatic);

}  // namespace vorpel::cli::detail
