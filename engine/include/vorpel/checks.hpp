#pragma once
// Input checks for callers that know where their data came from. Each throws textio::RunTimeError with
// `source` as the path, the 1-based item of the first offending value and the calling statement as the
// place. An analysis runs the same checks on its input with the argument's name as the source. Each
// runs on `workers` (a thread count borrows a pool from the engine's idle pools for the call); the
// outcome is the same for every thread count.

#include <cstdint>
#include <functional>
#include <source_location>
#include <string_view>

#include "textio/reader.hpp"
#include "vorpel/array.hpp"
#include "vorpel/workers.hpp"

namespace vorpel {

// Every index lies in lowest..highest: "<what> <value> of item <j> lies outside <lowest>..<highest>".
void check_index_range(View1<const std::int32_t> indices, std::int32_t lowest, std::int32_t highest,
                       std::string_view what, std::string_view source, const Workers& workers = 1,
                       std::source_location where = std::source_location::current());

// Every energy is finite, and their range is narrow enough for the 100 energy bins.
void check_energies(View2<const double> u_kn, std::string_view source, const Workers& workers = 1,
                    std::source_location where = std::source_location::current());

// Every value is finite: "<what> of item <j> is not finite: <value>".
void check_finite(View1<const double> values, std::string_view what, std::string_view source,
                  const Workers& workers = 1, std::source_location where = std::source_location::current());

// Runs scan(block, first, last) once for every block of `grain` consecutive items covering 1..count
// (the last block may be shorter), on `workers` in no fixed order, and
// returns the number of blocks: for checks of large inputs that keep a result per block and combine
// them in block order, so that the first fault found is the first in the input.
std::int32_t scan_blocks(std::int64_t count, std::int64_t grain,
                         const std::function<void(std::int32_t block, std::int64_t first, std::int64_t last)>& scan,
                         const Workers& workers = 1);

// Settings for textio's reads that parse on `threads` threads (0: every core) of the pool the next
// analysis or check with that count borrows, so that a read before them leaves those threads running
// for them instead of the reader's own. The values read and the errors are the same as with any settings.
textio::ReadSettings read_settings(std::int32_t threads);

// The thread count the environment variable VORPEL_THREADS asks for: unset or empty means 0 (every
// core), otherwise a decimal count >= 0. A malformed value throws textio::RunTimeError naming the
// variable, with the calling statement as the place.
std::int32_t threads_from_environment(std::source_location where = std::source_location::current());

}  // namespace vorpel
