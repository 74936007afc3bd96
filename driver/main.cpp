// vorpel-driver: analyses the bundled parallel-tempering run. No arguments, no settings: the paths,
// sizes and target are constants, and the inputs are read relative to the working directory.

#include <cstdint>
#include <span>
#include <string>

#include "textio/error.hpp"
#include "textio/output.hpp"
#include "textio/reader.hpp"
#include "textio/render.hpp"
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

void say(std::string_view text) { textio::emit((textio::ListLine() << text).str()); }

void announce(std::string_view lead, const std::string& path) {
  textio::emit((textio::ListLine() << lead << path << "...").str());
}

template <class T>
std::span<T> all_of(Array2<T>& array) {
  return {array.data(), array.size()};
}

void run() {
  announce("Reading inverse temperatures from ", betafilename);
  Array1<double> beta(ntemperatures);
  textio::read_file(betafilename, {beta.data(), static_cast<std::size_t>(beta.extent())});

  announce("Reading energies from ", energyfilename);
  Array2<double> u_kn(nreplicas, nsnapshots);
  textio::read_file(energyfilename, all_of(u_kn));
  vorpel::check_energies(u_kn, energyfilename);

  announce("Reading temperature indices from ", tempindexfilename);
  Array2<std::int32_t> l_kn(nreplicas, nsnapshots);
  textio::read_file(tempindexfilename, all_of(l_kn));
  vorpel::check_index_range(l_kn.view().flat(), 1, ntemperatures, "Temperature index", tempindexfilename);

  announce("Reading state indices from ", stateindexfilename);
  Array2<std::int32_t> psi_kn(nreplicas, nsnapshots);
  textio::read_file(stateindexfilename, all_of(psi_kn));
  vorpel::check_index_range(psi_kn.view().flat(), 1, nbins, "State index", stateindexfilename);

  say("Constructing histogram counts...");
  vorpel::vorpel_initialize(u_kn, beta, l_kn);

  announce("Reading observable from ", observablefilename);
  Array2<double> a_kn(nreplicas, nsnapshots);
  textio::read_file(observablefilename, all_of(a_kn));

  say("Computing expectation and uncertainty of an observable...");
  double A = 0.0;
  double dA = 0.0;
  vorpel::vorpel_computeexpectation(target_beta, a_kn, A, dA);
  textio::emit((textio::ListLine() << "A = " << A << ", dA = " << dA).str());

  say("Computing potential of mean force...");
  Array1<double> f_i(nbins);
  Array1<double> df_i(nbins);
  vorpel::vorpel_computepmf(target_beta, psi_kn, nbins, f_i, df_i);
  textio::emit(textio::edit_a("bin", 8) + textio::edit_a("F_i", 8) + textio::edit_a("dF_i", 8) + "\n");
  for (std::int32_t i = 1; i <= nbins; ++i) {
    textio::emit(textio::edit_i(i, 8) + textio::edit_f(f_i(i), 8, 4) + textio::edit_f(df_i(i), 8, 4) + "\n");
  }

  say("Cleaning up...");
  vorpel::vorpel_finalize();
  say("Done.");
}

}  // namespace

int main() { return textio::guarded_main(run); }
