#pragma once
// What `vorpel` hands to the study: the files named on the command line and the settings of the analysis.

#include "vorpel/cli/options.hpp"
#include "vorpel/report.hpp"
#include "vorpel/study.hpp"

namespace vorpel::cli {

using study::InputFile;
using study::Inputs;

// Resolves the per-file options over --data DIR ("DIR/beta.dat", ...). Each conventional name may be
// present as text ("beta.dat"), gzip-compressed text ("beta.dat.gz") or .npy ("beta.npy"); two forms
// of one input are refused. A required file with no source, or a --data that is not a folder, throws
// textio::RunTimeError naming the option. Optional files named by an option must exist when read;
// their conventional names are used only if present.
Inputs resolve_inputs(const Options& options);

// The settings of the analysis the options ask for, computing `extent`: the thread count from
// --threads, else VORPEL_THREADS (every core when unset; a malformed value throws
// textio::RunTimeError), and a driver report for a command line the driver could have made.
study::Settings settings_of(const Options& options, study::Extent extent = study::Extent::everything);

// The grid of --coordinates or --state-indices, its axes named by --label-x/--label-y or their files.
std::optional<study::SurfaceGrid> surface_grid(const Options& options);

// What the plot shows (--plot-temperatures, --state-label).
report::PlotOptions plot_options_of(const Options& options);

}  // namespace vorpel::cli
