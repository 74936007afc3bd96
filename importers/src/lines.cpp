#include "lines.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <utility>

#include "textio/error.hpp"

namespace vorpel::import::detail {

using textio::RunTimeError;

namespace {

// The buffer a thread's last file left, up to a size worth keeping.
constexpr std::size_t largest_spare = std::size_t{64} << 20;
// Buffers in whole MiBs: a file a few bytes longer than the last one read on the thread then fits
// the room that one left rather than taking fresh pages (a page fault every 4 KiB).
std::size_t rounded(std::size_t bytes) {
  constexpr std::size_t step = std::size_t{1} << 20;
  return (bytes + step - 1) / step * step;
}

struct Spare {
  std::unique_ptr<char[], Release> data;
  std::size_t capacity = 0;
};
thread_local Spare spare;
thread_local std::vector<std::string_view> spare_lines;

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

void split(Lines& file) {
  const std::string_view text = file.text.view();
  const char* at = text.data();
  const char* const end = at + text.size();
  file.complete = at == end || end[-1] == '\n';
  file.lines.swap(spare_lines);
  file.lines.clear();
  // Room for lines of 16 bytes on average: pages never written cost nothing.
  constexpr std::size_t view = sizeof(std::string_view);
  file.lines.reserve(rounded((text.size() / 16 + 1) * view) / view);
  while (at != end) {
    const auto* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const char* stop = feed ? feed : end;
    std::string_view line(at, static_cast<std::size_t>(stop - at));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    file.lines.push_back(line);
    if (!feed) break;
    at = feed + 1;
  }
}

// A MiB and more mapped with its pages made at once (one call rather than a fault every 4 KiB, which
// many threads reading files at once contend for in the kernel). Not cleared: only what is read is used.
std::unique_ptr<char[], Release> buffer(std::size_t capacity) {
  if (capacity < (std::size_t{1} << 20)) return {new char[capacity], Release{capacity}};
  void* data = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  return {static_cast<char*>(data), Release{capacity}};
}

}  // namespace

void Release::operator()(char* data) const {
  if (bytes < (std::size_t{1} << 20)) {
    delete[] data;
  } else {
    ::munmap(data, bytes);
  }
}

Lines::~Lines() {
  if (lines.capacity() > spare_lines.capacity() && lines.capacity() * sizeof(std::string_view) <= largest_spare) {
    spare_lines.swap(lines);
  }
}

Text::Text(std::string_view text) {
  reserve(text.size(), 0);
  std::copy(text.begin(), text.end(), data_.get());
  size_ = text.size();
}

Text& Text::operator=(Text&& other) noexcept {
  give_back();
  data_ = std::move(other.data_);
  capacity_ = std::exchange(other.capacity_, 0);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

Text::~Text() { give_back(); }

void Text::give_back() {
  if (data_ && capacity_ > spare.capacity && capacity_ <= largest_spare) {
    spare.data = std::move(data_);
    spare.capacity = capacity_;
  }
  data_.reset();
  capacity_ = 0;
}

void Text::reserve(std::size_t size, std::size_t keep) {
  if (size <= capacity_ && data_) return;
  std::unique_ptr<char[], Release> data;
  std::size_t capacity = 0;
  if (spare.data && spare.capacity >= size) {
    data = std::move(spare.data);
    capacity = std::exchange(spare.capacity, 0);
  } else {
    capacity = rounded(std::max<std::size_t>(size, 1));
    data = buffer(capacity);
  }
  if (keep > 0) std::copy_n(data_.get(), keep, data.get());
  give_back();
  data_ = std::move(data);
  capacity_ = capacity;
}

Lines read_lines(const std::string& path) {
  Lines file;
  file.path = path;
  const Descriptor in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat status {};
  if (in.fd < 0 || ::fstat(in.fd, &status) != 0) throw RunTimeError(std::strerror(errno), path);
  // One spare byte: a regular file then comes in one read and the next read confirms its end. Files
  // whose size is not known in advance (pipes) grow the buffer as they go.
  std::size_t used = 0;
  file.text.reserve(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)) + 1, 0);
  for (;;) {
    if (used == file.text.capacity()) file.text.reserve(2 * used, used);
    const ssize_t got = ::read(in.fd, file.text.data() + used, file.text.capacity() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw RunTimeError(std::strerror(errno), path);
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  file.text.set_size(used);
  split(file);
  return file;
}

Lines lines_of(const std::string& path, std::string_view text) {
  Lines file;
  file.path = path;
  file.text = Text(text);
  split(file);
  return file;
}

void tokens(std::string_view line, std::vector<std::string_view>& words) {
  words.clear();
  const char* at = line.data();
  const char* const end = at + line.size();
  for (;;) {
    while (at != end && (*at == ' ' || *at == '\t')) ++at;
    if (at == end) return;
    const char* start = at;
    while (at != end && *at != ' ' && *at != '\t') ++at;
    words.emplace_back(start, static_cast<std::size_t>(at - start));
  }
}

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> words;
  tokens(line, words);
  return words;
}

namespace {

// Decimals of at most 19 digits whose digits as an integer w are at most 2^53 and whose power of ten
// q lies within ±22: w and 10^|q| are exact doubles, so w × 10^q (or w / 10^-q) in one correctly
// rounded operation is the double nearest the decimal, as std::from_chars gives it. False (nothing
// decided) for anything else.
bool parse_short_decimal(std::string_view token, double& value) {
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const char* at = token.data();
  const char* const end = at + token.size();
  const bool negative = at != end && *at == '-';
  if (negative) ++at;
  std::uint64_t w = 0;
  int digits = 0, q = 0;
  for (; at != end && digit(*at); ++at, ++digits) w = 10 * w + static_cast<std::uint64_t>(*at - '0');
  if (at != end && *at == '.') {
    for (++at; at != end && digit(*at); ++at, ++digits, --q) w = 10 * w + static_cast<std::uint64_t>(*at - '0');
  }
  if (digits == 0 || digits > 19 || w > (std::uint64_t{1} << 53)) return false;
  if (at != end && (*at == 'e' || *at == 'E')) {
    ++at;
    const bool down = at != end && *at == '-';
    if (at != end && (*at == '+' || *at == '-')) ++at;
    int exponent = 0, count = 0;
    for (; at != end && digit(*at) && count < 4; ++at, ++count) exponent = 10 * exponent + (*at - '0');
    if (count == 0 || count == 4) return false;
    q += down ? -exponent : exponent;
  }
  if (at != end || q < -22 || q > 22) return false;
  const double magnitude = q < 0 ? static_cast<double>(w) / powers[-q] : static_cast<double>(w) * powers[q];
  value = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace

bool parse_real(std::string_view token, double& value) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (parse_short_decimal(token, value)) return true;
  const char* end = token.data() + token.size();
  const auto result = std::from_chars(token.data(), end, value);
  return !token.empty() && result.ec == std::errc() && result.ptr == end;
}

bool is_real(std::string_view token) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const char* at = token.data();
  const char* const end = at + token.size();
  if (at != end && *at == '+') ++at;
  if (at != end && *at == '-') ++at;
  int digits = 0;
  for (; at != end && digit(*at); ++at) ++digits;
  if (at != end && *at == '.') {
    for (++at; at != end && digit(*at); ++at) ++digits;
  }
  // Up to 30 digits and an exponent below 250 in magnitude: within the range of doubles, whatever the
  // digits, so parse_real takes it.
  bool usual = digits > 0 && digits <= 30;
  if (usual && at != end && (*at == 'e' || *at == 'E')) {
    ++at;
    if (at != end && (*at == '+' || *at == '-')) ++at;
    int exponent = 0, count = 0;
    for (; at != end && digit(*at) && count <= 3; ++at, ++count) exponent = 10 * exponent + (*at - '0');
    usual = count > 0 && count <= 3 && exponent < 250;
  }
  if (usual && at == end) return true;
  double value = 0.0;
  return parse_real(token, value);
}

bool parse_integer(std::string_view token, std::int64_t& value) {
  const char* end = token.data() + token.size();
  const auto result = std::from_chars(token.data(), end, value);
  return !token.empty() && result.ec == std::errc() && result.ptr == end;
}

std::string line_text(std::size_t i) { return "line " + std::to_string(i + 1); }

std::string shortest(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace vorpel::import::detail
