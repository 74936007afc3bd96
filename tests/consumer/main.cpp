// consumer DIR: the expectation of the bundled run's observable at the driver's target, printed as the
// driver's " A = ..., dA = ..." line, from the five files in DIR.

#include <cstdint>
#include <string>

#include "textio/error.hpp"
#include "textio/reader.hpp"
#include "textio/report.hpp"
#include "vorpel/analysis.hpp"

int main(int argc, char** argv) {
  return textio::guarded_main([&] {
    if (argc != 2) throw textio::RunTimeError("usage: consumer DIR");
    const std::string dir = std::string(argv[1]) + "/";
    constexpr std::int32_t K = 10;
    constexpr std::int32_t N = 10000;
    vorpel::Array1<double> beta(10);
    vorpel::Array2<double> u_kn(K, N);
    vorpel::Array2<std::int32_t> l_kn(K, N);
    vorpel::Array2<double> a_kn(K, N);
    textio::read_file(dir + "beta.dat", beta.elements());
    textio::read_file(dir + "energies.dat", u_kn.elements());
    textio::read_file(dir + "temp_index.dat", l_kn.elements());
    textio::read_file(dir + "end-to-end-dist.dat", a_kn.elements());
    vorpel::Options options;
    options.progress = vorpel::Progress::none();
    options.estimator = vorpel::Estimator::binned;  // the driver's estimator: the line must match its report
    const vorpel::Analysis analysis(u_kn, beta, l_kn, options);
    const vorpel::Estimate e = analysis.compute_expectation(1.6769721375692996, a_kn);
    textio::print_expectation(e.value, e.error);
  });
}
