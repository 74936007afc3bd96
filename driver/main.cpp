// vorpel-driver: analyses the bundled parallel-tempering run. No arguments (--help alone prints its
// usage), no settings: the paths, sizes and target are constants, and the inputs are read relative to
// the working directory. Only the number of threads comes from the environment (VORPEL_THREADS), and
// it changes no output.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>

#include "textio/error.hpp"
#include "textio/reader.hpp"
#include "textio/report.hpp"
#include "vorpel/array.hpp"
#include "vorpel/vorpel.hpp"

namespace {

using vorpel::Array1;
using vorpel::Array2;

constexpr std::int32_t nreplicas = 10;
constexpr std::int32_t nsnapshots = 10000;
constexpr std::int32_t ntemperatures = 10;
constexpr std::int32_t nbins = 36;
// The double with bit pattern 3FFAD4E0BC729D1A.
constexpr double target_beta = 1.6769721375692996;

const std::string betafilename = "../testdata/by-replica/beta.dat";
const std::string energyfilename = "../testdata/by-replica/energies.dat";
const std::string tempindexfilename = "../testdata/by-replica/temp_index.dat";
const std::string stateindexfilename = "../testdata/by-replica/psi_state.dat";
const std::string observablefilename = "../testdata/by-replica/end-to-end-dist.dat";

void run() {
  // VORPEL_THREADS (default: every core); the report is the same bits for every count.
  vorpel::vorpel_setthreadsfromenvironment();
  // Parsed on the engine's threads, which are then up for the set-up.
  const textio::ReadSettings reading = vorpel::vorpel_readsettings();
  Array1<double> beta(ntemperatures);
  Array2<double> u_kn(nreplicas, nsnapshots);
  Array2<std::int32_t> l_kn(nreplicas, nsnapshots);
  Array2<std::int32_t> psi_kn(nreplicas, nsnapshots);
  Array2<double> a_kn(nreplicas, nsnapshots);
  // The files are parsed together first, on every thread; each read then ends at its turn below, where
  // a file that was not read ahead is read, or fails, as if nothing had been read before it.
  textio::ReadAhead files(reading);
  const std::size_t betafile = files.add(betafilename, beta.elements());
  const std::size_t energyfile = files.add(energyfilename, u_kn.elements());
  const std::size_t tempindexfile = files.add(tempindexfilename, l_kn.elements());
  const std::size_t stateindexfile = files.add(stateindexfilename, psi_kn.elements());
  const std::size_t observablefile = files.add(observablefilename, a_kn.elements());
  files.run();

  textio::print_reading("Reading inverse temperatures from ", betafilename);
  files.take(betafile);

  textio::print_reading("Reading energies from ", energyfilename);
  files.take(energyfile);
  vorpel::check_energies(u_kn, energyfilename, vorpel::vorpel_threads());

  textio::print_reading("Reading temperature indices from ", tempindexfilename);
  files.take(tempindexfile);
  vorpel::check_index_range(l_kn.view().flat(), 1, ntemperatures, "Temperature index", tempindexfilename,
                            vorpel::vorpel_threads());

  textio::print_reading("Reading state indices from ", stateindexfilename);
  files.take(stateindexfile);
  vorpel::check_index_range(psi_kn.view().flat(), 1, nbins, "State index", stateindexfilename,
                            vorpel::vorpel_threads());

  textio::print_text("Constructing histogram counts...");
  vorpel::vorpel_initialize(u_kn, beta, l_kn);

  textio::print_reading("Reading observable from ", observablefilename);
  files.take(observablefile);

  textio::print_text("Computing expectation and uncertainty of an observable...");
  double A = 0.0;
  double dA = 0.0;
  vorpel::vorpel_computeexpectation(target_beta, a_kn, A, dA);
  textio::print_expectation(A, dA);

  textio::print_text("Computing potential of mean force...");
  Array1<double> f_i(nbins);
  Array1<double> df_i(nbins);
  vorpel::vorpel_computepmf(target_beta, psi_kn, nbins, f_i, df_i);
  textio::print_pmf_table(f_i.elements(), df_i.elements());

  textio::print_text("Cleaning up...");
  vorpel::vorpel_finalize();
  textio::print_text("Done.");
}

const char* const usage =
    "Usage: vorpel-driver\n"
    "\n"
    "Analyses the bundled parallel-tempering run (10 replicas, 10000 snapshots, 10 temperatures): reads\n"
    "../testdata/by-replica/beta.dat, energies.dat, temp_index.dat, psi_state.dat and end-to-end-dist.dat\n"
    "relative to the working folder, and prints the dimensionless free energies of the temperatures, the\n"
    "observable's expectation at the target inverse temperature 1.6769721375692996 and the potential of\n"
    "mean force of the 36 state bins, each with its uncertainty. It takes no other arguments and has no\n"
    "settings; VORPEL_THREADS=N sets the number of threads, which changes no output.\n"
    "The same analysis of any run, with options: vorpel --help.\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::cout << usage << std::flush;
    return std::cout ? textio::exit_success : textio::exit_runtime_error;
  }
  if (argc > 1) {
    std::cerr << "vorpel-driver: " << first << ": takes no arguments (see vorpel-driver --help)\n";
    return textio::exit_runtime_error;
  }
  return textio::guarded_main(run);
}
