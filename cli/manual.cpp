// vorpel-manual MAN_PAGE COMPLETION: writes vorpel's man page and bash completion, both drawn from the
// option table of vorpel --help, at build time for `cmake --install`.

#include <fstream>
#include <iostream>
#include <string>

#include "vorpel/cli/help.hpp"

namespace {

bool write(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) std::cerr << "vorpel-manual: cannot write " << path << '\n';
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "Usage: vorpel-manual MAN_PAGE COMPLETION\n";
    return 2;
  }
  const bool written = write(argv[1], vorpel::cli::man_page()) && write(argv[2], vorpel::cli::bash_completion());
  return written ? 0 : 2;
}
