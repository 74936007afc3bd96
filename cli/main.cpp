// vorpel: the weighted-histogram analysis of a user's own parallel-tempering run (see --help).

#include <exception>
#include <iostream>
#include <new>
#include <string_view>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "textio/error.hpp"
#include "textio/output.hpp"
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
  try {
    vorpel::cli::execute(args);
    textio::finish_standard_output();
    return textio::exit_success;
  } catch (const textio::BrokenPipe&) {
    return textio::exit_runtime_error;  // the reader went away: nothing to tell it
  } catch (const textio::RunTimeError& error) {
    std::cout.flush();
    std::cerr << vorpel::cli::error_line(error) << std::flush;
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
