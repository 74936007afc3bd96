#pragma once
// Input checks for callers that know where their data came from. Each throws textio::RunTimeError with
// `source` as the path, the 1-based item of the first offending value and the calling statement as the
// place. An analysis runs the same checks on its input with the argument's name as the source.

#include <cstdint>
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

}  // namespace vorpel
