#include <filesystem>
#include <string>
#include <string_view>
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

// The forms in which --data DIR may hold an input "NAME.dat": text, gzip-compressed text, or NumPy's
// .npy. At most one may be present: two would leave it to a rule which one is the data.
std::optional<std::string> conventional(const std::string& dir, const char* name, const char* option) {
  const std::string stem(name, std::string_view(name).size() - 4);  // without ".dat"
  std::vector<std::string> present;
  for (const std::string& form : {stem + ".dat", stem + ".dat.gz", stem + ".npy"}) {
    std::string path = join(dir, form.c_str());
    std::error_code error;
    if (std::filesystem::exists(path, error)) present.push_back(std::move(path));
  }
  if (present.size() > 1) {
    std::string list;
    for (const std::string& path : present) list += (list.empty() ? "\"" : ", \"") + path + "\"";
    throw RunTimeError("holds " + list + ": one of them is the data; name it with " + option + " FILE", "--data");
  }
  if (present.empty()) return std::nullopt;
  return present.front();
}

InputFile required(const std::optional<std::string>& file, const char* option, const std::optional<std::string>& dir,
                   const char* name) {
  if (file) return {*file, option};
  // Without any form, the text file's name: reading it then reports that it is missing.
  if (dir) return {conventional(*dir, name, option).value_or(join(*dir, name)), "--data"};
  throw RunTimeError(std::string("no file given (use --data DIR or ") + option + " FILE)", option);
}

// `ignored`: the user asked not to use the file (--no-state-index, --no-observable).
std::optional<InputFile> optional(const std::optional<std::string>& file, const char* option,
                                  const std::optional<std::string>& dir, const char* name, bool ignored) {
  if (file) return InputFile{*file, option};
  if (!dir || ignored) return std::nullopt;
  std::optional<std::string> path = conventional(*dir, name, option);
  if (!path) return std::nullopt;
  return InputFile{std::move(*path), "--data"};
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
