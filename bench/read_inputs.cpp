// Reads a data folder's inputs the way `vorpel --data DIR` does (text, gzip or .npy, on VORPEL_THREADS
// threads) and stops: the reading part of a run, for the reading figures.
//
//   vorpel-read-inputs DIR

#include <cstdio>

#include "textio/error.hpp"
#include "vorpel/checks.hpp"
#include "vorpel/cli/inputs.hpp"
#include "vorpel/study.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorpel-read-inputs DIR\n");
    return 2;
  }
  return textio::guarded_main([&] {
    vorpel::cli::Options options;
    options.data_dir = argv[1];
    const vorpel::study::RunData data =
        vorpel::study::read_run_data(vorpel::cli::resolve_inputs(options), vorpel::threads_from_environment());
    std::printf("%zu energies\n", data.u_kn.values.size());
  });
}
