// The yardstick of the reading targets: a plain one-thread std::from_chars parse of whole files, read
// with one read() each, separators skipped, no repeat counts, nulls or error reports.
//
//   vorpel-parse-baseline [real:|int:]FILE...     (real: is the default)
//
// Prints the values read and the seconds taken; the process time of this program is what the reading
// figures in docs/performance.md are compared with.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) {
    std::perror(path);
    std::exit(2);
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

bool separator(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ','; }

template <class T>
std::vector<T> parse(std::string_view text) {
  std::vector<T> values;
  values.reserve(text.size() / 8);
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    while (p != end && separator(*p)) ++p;
    if (p == end) break;
    T value{};
    const auto [stop, error] = std::from_chars(p, end, value);
    if (error != std::errc{}) {
      std::fprintf(stderr, "bad value at byte %td\n", p - text.data());
      std::exit(2);
    }
    values.push_back(value);
    p = stop;
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  for (int a = 1; a < argc; ++a) {
    std::string_view arg = argv[a];
    bool integers = false;
    if (arg.starts_with("int:")) {
      integers = true;
      arg.remove_prefix(4);
    } else if (arg.starts_with("real:")) {
      arg.remove_prefix(5);
    }
    const std::string text = read_file(std::string(arg).c_str());
    total += integers ? parse<std::int32_t>(text).size() : parse<double>(text).size();
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  std::printf("%zu values in %.3f s\n", total, seconds.count());
  return 0;
}
