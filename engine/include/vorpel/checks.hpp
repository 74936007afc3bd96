#pragma once
// Input checks for callers that know where their data came from. Each throws textio::RunTimeError with
// `source` as the path, the 1-based item of the first offending value and the calling statement as the
// place. An analysis runs the same checks on its input with the argument's name as the source.

#include <cstdint>
#include <functional>
#include <source_location>
#include <string_view>

#include "vorpel/array.hpp"

namespace vorpel {

// Every index lies in lowest..highest: "<what> <value> of item <j> lies outside <lowest>..<highest>".
void check_index_range(View1<const std::int32_t> indices, std::int32_t lowest, std::int32_t highest,
                       std::string_view what, std::string_view source,
                       std::source_location where = std::source_location::current());

// Every energy is finite, and their range is narrow enough for the 100 energy bins.
void check_energies(View2<const double> u_kn, std::string_view source,
                    std::source_location where = std::source_location::current());

// Every value is finite: "<what> of item <j> is not finite: <value>".
void check_finite(View1<const double> values, std::string_view what, std::string_view source,
                  std::source_location where = std::source_location::current());

// Runs scan(block, first, last) once for every block of `grain` consecutive items covering 1..count
// (the last block may be shorter), on the engine's threads (vorpel_setthreads) in no fixed order, and
// returns the number of blocks: for checks of large inputs that keep a result per block and combine
// them in block order, so that the first fault found is the first in the input.
std::int32_t scan_blocks(std::int64_t count, std::int64_t grain,
                         const std::function<void(std::int32_t block, std::int64_t first, std::int64_t last)>& scan);

}  // namespace vorpel
