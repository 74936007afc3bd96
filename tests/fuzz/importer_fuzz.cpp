// libFuzzer target for an engine's importer (built twice: VORPEL_FUZZ_GROMACS chooses GROMACS, else
// LAMMPS). The input is the run's files, split at lines "~~~file~~~": LAMMPS's master log, then the
// partitions' logs log.lammps.0, .1, ...; GROMACS's md.log, then every replica's energy .xvg. Besides
// crashes and sanitizer reports it traps on an error report that is not one line naming its file or
// option, and on an imported run whose files and run.json cannot be written and read back.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_files.hpp"
#include "textio/error.hpp"
#include "vorpel/import/import.hpp"
#include "vorpel/import/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> files =
      vorpel_fuzz::parts(std::string_view(reinterpret_cast<const char*>(data), size));
  vorpel_fuzz::clear();
  vorpel::import::Request request;
#if defined(VORPEL_FUZZ_GROMACS)
  request.logs = {vorpel_fuzz::write("md.log", files[0])};
  for (std::size_t p = 1; p < files.size(); ++p) vorpel_fuzz::write("e" + std::to_string(p - 1) + ".xvg", files[p]);
  request.energies = {(vorpel_fuzz::folder() / "e%p.xvg").string()};
#else
  request.logs = {vorpel_fuzz::write("log.lammps", files[0])};
  for (std::size_t p = 1; p < files.size(); ++p) vorpel_fuzz::write("log.lammps." + std::to_string(p - 1), files[p]);
#endif
  try {
#if defined(VORPEL_FUZZ_GROMACS)
    const vorpel::import::Run run = vorpel::import::import_gromacs(request);
#else
    const vorpel::import::Run run = vorpel::import::import_lammps(request);
#endif
    for (const auto& [name, content] : vorpel::import::render_files(run)) {
      if (name == "run.json") vorpel::import::parse_record(content, name);
    }
  } catch (const textio::RunTimeError& error) {
    vorpel_fuzz::check_message(error);
  }
  return 0;
}
