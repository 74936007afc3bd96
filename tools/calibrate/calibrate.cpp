// vorpel-calibrate: runs the simulator for many seeds, analyses every data set with the engine in
// memory (the same values the files would hold: they are written in round-trip form) and writes one
// table of results beside the exact answers, for summarize.py to turn into the calibration study.
//
//   vorpel-calibrate [--first-seed S] [--seeds COUNT] [--snapshots N] [--out FILE]
//
// Table rows, tab-separated: seed, quantity, index, value, uncertainty, exact, binned.
//   A  0  <A>        dA     A_exact     A_binned
//   f  l  f_l        nan    f_l exact   f_l binned
//   F  i  F_i        dF_i   F_i exact   F_i binned   (F_i = -ln P_i / beta, unshifted, sum P_i = 1)

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles.hpp"
#include "exact.hpp"
#include "exchange.hpp"
#include "model.hpp"
#include "option_value.hpp"
#include "textio/error.hpp"
#include "textio/output.hpp"
#include "vorpel/vorpel.hpp"

namespace {

using namespace vorpel::sim;
using vorpel::Array1;

// -ln P_i / beta with P_i normalised over the bins: undoes the shift of the potential of mean force.
Array1<double> unshifted(const Array1<double>& f_i, double beta) {
  double total = 0.0;
  for (std::int32_t i = 1; i <= f_i.extent(); ++i) total += std::exp(-beta * f_i(i));
  Array1<double> out(f_i.extent());
  for (std::int32_t i = 1; i <= f_i.extent(); ++i) out(i) = f_i(i) + std::log(total) / beta;
  return out;
}

Array1<double> from_probabilities(const Array1<double>& p_i, double beta) {
  Array1<double> out(p_i.extent());
  for (std::int32_t i = 1; i <= p_i.extent(); ++i) out(i) = -std::log(p_i(i)) / beta;
  return out;
}

void run(const std::vector<std::string_view>& args) {
  std::uint64_t first_seed = 1001;
  std::int32_t count = 40;
  Settings settings;
  std::string out = "calibration.tsv";
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--first-seed") first_seed = parse<std::uint64_t>(args[i], args[i + 1]);
    else if (args[i] == "--seeds") count = parse<std::int32_t>(args[i], args[i + 1]);
    else if (args[i] == "--snapshots") settings.snapshots = parse<std::int32_t>(args[i], args[i + 1]);
    else if (args[i] == "--out") out = std::string(args[i + 1]);
    else throw textio::RunTimeError("unknown option " + std::string(args[i]));
  }
  if (args.size() % 2 != 0) throw textio::RunTimeError("every option needs a value");

  std::ofstream table(out, std::ios::binary | std::ios::trunc);
  if (!table) throw textio::RunTimeError("cannot open for writing", out);
  table << "seed\tquantity\tindex\tvalue\tuncertainty\texact\tbinned\n";
  auto row = [&table](std::uint64_t seed, const char* what, std::int32_t index, double value, double error,
                      double exact, double binned) {
    table << seed << '\t' << what << '\t' << index << '\t' << shortest(value) << '\t' << shortest(error)
          << '\t' << shortest(exact) << '\t' << shortest(binned) << '\n';
  };

  for (std::int32_t s = 0; s < count; ++s) {
    settings.seed = first_seed + static_cast<std::uint64_t>(s);
    const Run data = simulate(settings);
    double min_u = std::numeric_limits<double>::infinity();
    double max_u = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < data.u_kn.size(); ++j) {
      min_u = std::min(min_u, data.u_kn.data()[j]);
      max_u = std::max(max_u, data.u_kn.data()[j]);
    }
    const Answers exact = exact_answers(data.beta_l, settings.bath_dimension, target_beta, 4);
    const Answers binned = binned_limit(data.beta_l, settings.bath_dimension, target_beta, min_u, max_u, 4);

    const std::int32_t L = data.beta_l.extent();
    Array1<double> f_l(L);
    double A = 0.0;
    double dA = 0.0;
    Array1<double> f_i(state_bins);
    Array1<double> df_i(state_bins);
    {
      textio::ScopedCapture quiet;
      vorpel::vorpel_initialize(data.u_kn, data.beta_l, data.l_kn);
      vorpel::vorpel_getdimensionlessfreeenergies(f_l);
      vorpel::vorpel_computeexpectation(target_beta, data.a_kn, A, dA);
      vorpel::vorpel_computepmf(target_beta, data.psi_kn, state_bins, f_i, df_i);
      vorpel::vorpel_finalize();
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    row(settings.seed, "A", 0, A, dA, exact.A, binned.A);
    for (std::int32_t l = 1; l <= L; ++l) row(settings.seed, "f", l, f_l(l), nan, exact.f_l(l), binned.f_l(l));
    const Array1<double> F = unshifted(f_i, target_beta);
    const Array1<double> F_exact = from_probabilities(exact.p_i, target_beta);
    const Array1<double> F_binned = from_probabilities(binned.p_i, target_beta);
    for (std::int32_t i = 1; i <= state_bins; ++i)
      row(settings.seed, "F", i, F(i), df_i(i), F_exact(i), F_binned(i));
    textio::emit("seed " + std::to_string(settings.seed) + ": A = " + shortest(A) + " +- " + shortest(dA) +
                 " (exact " + shortest(exact.A) + ")\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return textio::guarded_main([&] { run(args); });
}
