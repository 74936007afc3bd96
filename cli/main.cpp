// vorpel: the multistate analysis of a user's own parallel-tempering run (see --help).

#include <string_view>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "vorpel/cli/program.hpp"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // glibc raises its mmap threshold to the size of each large block freed (up to 32 MiB); the blocks
  // of a few MiB that every stage's threads copy rows into then come from heaps that keep their pages,
  // and a K = 32, N = 10^6 run holds about 100 MB of them to the end. Held at its default (which
  // also stops it rising), every large block is mapped and handed back when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return vorpel::cli::run_command_line(args);
}
