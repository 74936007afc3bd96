#include "vorpel/cli/program.hpp"

#include "textio/output.hpp"
#include "vorpel/cli/analysis.hpp"
#include "vorpel/cli/files.hpp"
#include "vorpel/cli/import.hpp"
#include "vorpel/cli/options.hpp"
#include "vorpel/cli/writers.hpp"

namespace vorpel::cli {
namespace {

using textio::RunTimeError;

// Replacing an input with a report would destroy the data (a link to an input is the input), and two
// outputs into one file would leave only one of them; a device may take both.
void check_destinations(const Options& options, const Inputs& inputs) {
  const std::pair<const std::optional<std::string>*, const char*> destinations[] = {{&options.output, "--output"},
                                                                                     {&options.plot, "--plot"}};
  for (const auto& [destination, option] : destinations) {
    if (!*destination || **destination == "-") continue;
    for (const InputFile* input : inputs.all()) {
      if (same_file(**destination, input->path)) {
        throw RunTimeError("\"" + **destination + "\" is an input file (" + input->option + "); choose another name",
                           option);
      }
    }
  }
  const std::string output = options.output.value_or("-");
  if (options.plot && *options.plot == output && output == "-") {
    throw RunTimeError("standard output already carries the report (give --output FILE)", "--plot");
  }
  if (options.output && options.plot && *options.plot != "-" && !is_special_file(*options.plot) &&
      same_file(*options.output, *options.plot)) {
    throw RunTimeError("\"" + *options.plot + "\" is also the --output file", "--plot");
  }
}

// The CSV document is the potential-of-mean-force table: refused before the run when it would be empty.
void check_format(const Options& options, const Inputs& inputs) {
  if (options.format != Format::csv) return;
  if (!inputs.state_index) {
    throw RunTimeError("csv is the potential-of-mean-force table, which needs a state-index file (--state-index)",
                       "--format");
  }
  if (options.targets.empty()) {
    throw RunTimeError(
        "csv is the potential-of-mean-force table, which needs a target (--target-beta or --target-temperature)",
        "--format");
  }
}

std::string document(const Options& options, const Analysis& analysis) {
  switch (options.format) {
    case Format::json:
      return write_json(analysis);
    case Format::csv:
      return write_csv(analysis);
    case Format::text:
      break;
  }
  return analysis.report;
}

}  // namespace

void execute(std::span<const std::string_view> args) {
  if (!args.empty() && args[0] == "import") {
    execute_import(args.subspan(1));
    return;
  }
  Options options = parse_options(args);
  adopt_run_record(options);
  if (options.help) {
    textio::emit(help_text());
    return;
  }
  if (options.version) {
    textio::emit(version_text());
    return;
  }
  const Inputs inputs = resolve_inputs(options);
  check_destinations(options, inputs);
  check_format(options, inputs);

  const Analysis analysis = run_analysis(options, inputs);
  const std::string text = document(options, analysis);
  std::vector<OutputFile> files;
  files.push_back({options.output.value_or("-"), "--output", text});
  if (options.plot) {
    files.push_back({*options.plot, "--plot", render_image(write_svg(analysis, options), options.plot_format)});
  }
  write_outputs(files);
}

std::string error_line(const textio::RunTimeError& error) {
  std::string line = "vorpel: ";
  if (!error.path().empty()) line += error.path() + ": ";
  return line + error.message() + "\n";
}

}  // namespace vorpel::cli
