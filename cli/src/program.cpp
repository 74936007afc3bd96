#include "vorpel/cli/program.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "textio/output.hpp"
#include "vorpel/cli/files.hpp"
#include "vorpel/cli/import.hpp"
#include "vorpel/cli/inputs.hpp"
#include "vorpel/cli/options.hpp"
#include "vorpel/cli/progress.hpp"
#include "vorpel/report.hpp"
#include "vorpel/study.hpp"

namespace vorpel::cli {
namespace {

using report::CsvTable;
using study::Extent;
using study::Results;
using study::RunData;
using textio::RunTimeError;

// "DIR/name" without doubling a slash the user wrote.
std::string in_folder(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The file of every --csv-dir table (names only; the content comes after the run).
std::vector<std::string> csv_paths(const Options& options) {
  std::vector<std::string> paths;
  if (!options.csv_dir) return paths;
  Results tables;  // names only: the surface's table is one of them with a surface
  tables.settings.surface = surface_grid(options);
  for (const CsvTable& table : report::csv_tables(tables)) paths.push_back(in_folder(*options.csv_dir, table.name));
  return paths;
}

// --csv-dir names a folder, or nothing yet (made once the run has succeeded).
void check_csv_dir(const Options& options) {
  if (!options.csv_dir) return;
  std::error_code error;
  const auto status = std::filesystem::status(*options.csv_dir, error);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
    throw RunTimeError("\"" + *options.csv_dir + "\" is not a folder", "--csv-dir");
  }
}

// True when the folder is new: a run that fails then takes it away again.
bool make_csv_dir(const Options& options) {
  if (!options.csv_dir) return false;
  std::error_code error;
  const bool created = std::filesystem::create_directory(*options.csv_dir, error);
  if (error) {
    throw RunTimeError("cannot create the folder \"" + *options.csv_dir + "\": " + error.message(), "--csv-dir");
  }
  return created;
}

// Replacing an input with a report would destroy the data (a link to an input is the input), and two
// outputs into one file would leave only one of them; a device may take both.
void check_destinations(const Options& options, const Inputs& inputs) {
  std::vector<std::pair<std::string, std::string>> destinations;
  if (options.output) destinations.emplace_back(*options.output, "--output");
  if (options.plot) destinations.emplace_back(*options.plot, "--plot");
  if (options.html_report) destinations.emplace_back(*options.html_report, "--report");
  for (const std::string& path : csv_paths(options)) destinations.emplace_back(path, "--csv-dir");
  for (const auto& [destination, option] : destinations) {
    if (destination == "-") continue;
    for (const InputFile* input : inputs.all()) {
      if (same_file(destination, input->path)) {
        throw RunTimeError("\"" + destination + "\" is an input file (" + input->option + "); choose another name",
                           option);
      }
    }
  }
  const std::string output = options.output.value_or("-");
  if (options.plot && *options.plot == output && output == "-") {
    throw RunTimeError("standard output already carries the report (give --output FILE)", "--plot");
  }
  if (options.html_report && *options.html_report == output && output == "-") {
    throw RunTimeError("standard output already carries the report (give --output FILE)", "--report");
  }
  if (options.html_report && options.plot && *options.html_report == "-" && *options.plot == "-") {
    throw RunTimeError("standard output already carries the plot", "--report");
  }
  // Two files of one name, existing or not yet: the later rename would leave only one of them.
  const auto same_destination = [](const std::string& a, const std::string& b) {
    if (same_file(a, b)) return true;
    std::error_code error_a, error_b;
    const std::filesystem::path canonical_a = std::filesystem::weakly_canonical(a, error_a);
    const std::filesystem::path canonical_b = std::filesystem::weakly_canonical(b, error_b);
    return !error_a && !error_b && canonical_a == canonical_b;
  };
  for (std::size_t j = 1; j < destinations.size(); ++j) {
    const auto& [path, option] = destinations[j];
    if (path == "-" || is_special_file(path)) continue;
    for (std::size_t i = 0; i < j; ++i) {
      if (same_destination(destinations[i].first, path)) {
        throw RunTimeError("\"" + path + "\" is also the " + destinations[i].second + " file", option);
      }
    }
  }
}

// The CSV document is the potential-of-mean-force table: refused before the run when it would be empty
// (--csv-dir writes every table, whatever was computed).
void check_format(const Options& options, const Inputs& inputs) {
  if (options.format != Format::csv) return;
  if (!inputs.state_index) {
    throw RunTimeError(
        "csv is the potential-of-mean-force table, which needs a state-index file (--state-index); "
        "--csv-dir DIR writes the other tables",
        "--format");
  }
  if (options.targets.empty()) {
    throw RunTimeError(
        "csv is the potential-of-mean-force table, which needs a target (--target-beta or --target-temperature); "
        "--csv-dir DIR writes the other tables",
        "--format");
  }
}

std::string document(const Options& options, const Results& results) {
  switch (options.format) {
    case Format::json: return report::write_json(results);
    case Format::csv: return report::write_csv(results);
    case Format::text: break;
  }
  return report::write_text(results);
}

// The process ends right after its outputs: the system takes back the input arrays' pages at exit for
// less than freeing each array while helper threads are alive (every unmapping then interrupts each
// core that ran one; tens of milliseconds for 10^7 snapshots).
void keep_until_exit(RunData data) {
  static auto* kept = new std::vector<RunData>;
  kept->push_back(std::move(data));
}

}  // namespace

// The command as a shell would take it back: an argument with other than plain characters quoted.
std::string command_line(std::span<const std::string_view> args) {
  std::string line = "vorpel";
  for (const std::string_view arg : args) {
    const bool plain = !arg.empty() && arg.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789_-+=.,:/@%") == std::string_view::npos;
    std::string quoted = "'";
    for (const char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += " " + (plain ? std::string(arg) : quoted + "'");
  }
  return line;
}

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
  check_csv_dir(options);
  if (options.plot || options.html_report)
    report::plotted_targets(plot_options_of(options), options.targets,
                            boltzmann_constant(options));  // refused now, not after the run

  const std::unique_ptr<ProgressDisplay> progress = progress_for(options);
  // The plot and the tables show results the text report does not print.
  const Extent extent = options.plot || options.csv_dir || options.html_report ? Extent::everything : Extent::report;
  RunData read;
  const Results analysis =
      study::analyse_files(settings_of(options, extent), inputs, progress_on(progress.get()), &read);
  for (const std::string& warning : analysis.warnings) {
    if (progress) {
      progress->note("warning: " + warning);
    } else {
      std::cerr << "vorpel: warning: " << warning << '\n';
    }
  }
  std::cerr.flush();
  const std::string text = document(options, analysis);
  std::vector<OutputFile> files;
  files.push_back({options.output.value_or("-"), "--output", text});
  if (options.plot) {
    if (progress) progress->stage("drawing " + *options.plot);
    files.push_back({*options.plot, "--plot",
                     report::render_image(report::write_svg(analysis, plot_options_of(options)), options.plot_format)});
  }
  if (options.html_report) {
    if (progress) progress->stage("writing " + *options.html_report);
    files.push_back(
        {*options.html_report, "--report",
         report::write_html(analysis, {command_line(args), "vorpel " VORPEL_VERSION, plot_options_of(options)})});
  }
  if (options.csv_dir) {
    for (CsvTable& table : report::csv_tables(analysis)) {
      files.push_back({in_folder(*options.csv_dir, table.name), "--csv-dir", std::move(table.content)});
    }
  }
  const bool created = make_csv_dir(options);
  try {
    // The display ends before the outputs: the report may go to the same terminal.
    if (progress) progress->finish();
    write_outputs(files);
  } catch (...) {
    if (created) ::rmdir(options.csv_dir->c_str());  // empty again: the failure removed its files
    throw;
  }
  keep_until_exit(std::move(read));
}

int run_command_line(std::span<const std::string_view> args) {
  try {
    execute(args);
    textio::finish_standard_output();
    return textio::exit_success;
  } catch (const textio::BrokenPipe&) {
    return textio::exit_runtime_error;  // the reader went away: nothing to tell it
  } catch (const textio::RunTimeError& error) {
    std::cout.flush();
    std::cerr << error_line(error) << std::flush;
    return textio::exit_runtime_error;
  } catch (const std::bad_alloc&) {
    // The same report and status as every vorpel program.
    return textio::guarded_main([] { throw std::bad_alloc(); });
  } catch (const std::exception& error) {
    // A failure outside vorpel's own error path (a library's exception): still one line and status 2.
    std::cout.flush();
    std::cerr << "vorpel: " << error.what() << '\n' << std::flush;
    return textio::exit_runtime_error;
  }
}

std::string error_line(const textio::RunTimeError& error) {
  std::string line = "vorpel: ";
  if (!error.path().empty()) line += error.path() + ": ";
  return line + error.message() + "\n";
}

}  // namespace vorpel::cli
