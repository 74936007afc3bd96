#include <filesystem>
#include <system_error>

#include "textio/error.hpp"
#include "vorpel/cli/analysis.hpp"

namespace vorpel::cli {
namespace {

using textio::RunTimeError;

// "DIR/name", without doubling a slash the user already wrote: the paths appear in the report, and
// "--data ../testdata/by-replica" must give the driver's texts.
std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

InputFile required(const std::optional<std::string>& file, const char* option,
                   const std::optional<std::string>& dir, const char* name) {
  if (file) return {*file, option};
  if (dir) return {join(*dir, name), "--data"};
  throw RunTimeError(std::string("no file given (use --data DIR or ") + option + " FILE)", option);
}

// `ignored`: the user asked not to use the file (--no-state-index, --no-observable).
std::optional<InputFile> optional(const std::optional<std::string>& file, const char* option,
                                  const std::optional<std::string>& dir, const char* name, bool ignored) {
  if (file) return InputFile{*file, option};
  if (!dir || ignored) return std::nullopt;
  std::string path = join(*dir, name);
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  return InputFile{std::move(path), "--data"};
}

}  // namespace

std::vector<const InputFile*> Inputs::all() const {
  std::vector<const InputFile*> files = {&beta, &energies, &temp_index};
  if (state_index) files.push_back(&*state_index);
  if (free_energies) files.push_back(&*free_energies);
  if (observable) files.push_back(&*observable);
  return files;
}

Inputs resolve_inputs(const Options& options) {
  const std::optional<std::string>& dir = options.data_dir;
  if (dir) {
    std::error_code error;
    if (!std::filesystem::is_directory(*dir, error)) throw RunTimeError("\"" + *dir + "\" is not a folder", "--data");
  }
  Inputs inputs{
      required(options.beta_file, "--beta", dir, "beta.dat"),
      required(options.energy_file, "--energies", dir, "energies.dat"),
      required(options.temp_index_file, "--temp-index", dir, "temp_index.dat"),
      optional(options.state_index_file, "--state-index", dir, "psi_state.dat", options.no_state_index),
      optional(options.observable_file, "--observable", dir, "end-to-end-dist.dat", options.no_observable),
      std::nullopt,
  };
  if (options.free_energy_file) inputs.free_energies = InputFile{*options.free_energy_file, "--free-energies"};
  return inputs;
}

}  // namespace vorpel::cli
