/*
 * Turns a .npy file into a typed array in steps whose order matters: the fixed prefix gives the
 * header's length, HeaderParser reads dtype, order and shape from the header text, and the shape
 * is checked against the file size before the values are allocated. The Header filled on the way
 * then tells convert_data where the data start and how they are laid out. Its parallel tasks share
 * one descriptor and write disjoint stretches of the result, straight from the file or through a
 * buffer. Refusals throw RunTimeError with the path, while is_npy_file just answers false.
 */
#include "textio/npy.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "file.hpp"
#include "parallel_read.hpp"
#include "workers.hpp"

namespace textio {
namespace {

using detail::FileDescriptor;

// Elements are copied from the file's bytes into numbers without any byte swapping.
static_assert(std::endian::native == std::endian::little, ".npy input assumes a little-endian machine");

// The hexadecimal escape ends before the 'N', which is no hex digit. The array also holds a
// terminating zero, so magic_size, not sizeof, is the length to compare.
constexpr char magic[] = "\x93NUMPY";
constexpr std::size_t magic_size = 6;
// Elements converted per task (a block of piece_elements / K snapshots of a [K, N] array). A task's
// buffer (at most 512 KiB) stays in its core's cache while it is transposed, and costs few faults.
constexpr std::size_t piece_elements = std::size_t{1} << 16;

// Element types by kind and size in bytes: f8 is read as double, f4 as float, i4 and i8 as the
// 32-bit and 64-bit integers.
enum class Dtype : unsigned char { f8, f4, i4, i8 };

// Header text as a message quotes it: on one line, control and non-ASCII bytes as \xNN.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Without the unsigned cast a byte such as 0x93 could be negative and print with its sign
    // extended.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      // Room for a backslash, 'x', two digits and the terminating zero: a line feed becomes \x0a.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  return out;
}

std::size_t item_size(Dtype dtype) { return dtype == Dtype::f4 || dtype == Dtype::i4 ? 4 : 8; }

struct Header {
  Dtype dtype = Dtype::f8;
  bool fortran_order = false;
  // Extents in the order the header gives them, K before N for a two-dimensional array; empty for
  // "()".
  std::vector<std::uint64_t> shape;
  // Filled in by read_header, since the parser sees just the dictionary's text.
  std::size_t data_offset = 0;
};

// The dictionary of a .npy header, e.g. "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }":
// a Python literal of three keys with a string, a boolean and a tuple of integers.
class HeaderParser {
 public:
  // Text and path are kept as a view and a reference, so both must outlive the parser.
  HeaderParser(std::string_view text, const std::string& path, std::source_location where)
      : text_(text), path_(path), where_(where) {}

  // Takes the keys in any order, and a repeated key overwrites the earlier value. The three flags
  // record which keys were seen, because the defaults in Header would otherwise pass for values
  // read from the file.
  Header parse() {
    Header header;
    bool descr = false;
    bool order = false;
    bool shape = false;
    expect('{');
    for (;;) {
      skip_spaces();
      // Reached for an empty dictionary and after a trailing comma, which NumPy writes behind the
      // last entry.
      if (peek() == '}') break;
      const std::string key = string_literal();
      expect(':');
      skip_spaces();
      if (key == "descr") {
        // Tested before string_literal, which would report a list as a missing quoted name.
        if (peek() == '[') fail("structured arrays are not supported: give a plain array of numbers");
        header.dtype = dtype(string_literal());
        descr = true;
      } else if (key == "fortran_order") {
        header.fortran_order = boolean();
        order = true;
      } else if (key == "shape") {
        header.shape = tuple();
        shape = true;
      } else {
        fail("unexpected key '" + shown(key) + "' in the header");
      }
      skip_spaces();
      if (peek() != ',') break;
      ++p_;
    }
    expect('}');
    skip_spaces();  // NumPy pads the header with blanks and ends it with a line feed: nothing else
    if (p_ != text_.size()) fail("not a .npy header (text after its closing '}')");
    if (!descr || !order || !shape) fail("the header lacks 'descr', 'fortran_order' or 'shape'");
    return header;
  }

 private:
  [[noreturn]] void fail(const std::string& message) const { throw RunTimeError(message, path_, where_); }

  // Past the end this yields a zero byte, which matches none of the characters the parser looks
  // for, so truncated text ends in a failure instead of a read out of bounds.
  char peek() const { return p_ < text_.size() ? text_[p_] : '\0'; }
  void skip_spaces() {
    while (p_ < text_.size() && (text_[p_] == ' ' || text_[p_] == '\t' || text_[p_] == '\n')) ++p_;
  }
  void expect(char c) {
    skip_spaces();
    if (peek() != c) fail("not a .npy header (expected '" + std::string(1, c) + "')");
    ++p_;
  }
  // The string runs to the next quote of the same kind; backslash escapes are not interpreted.
  std::string string_literal() {
    skip_spaces();
    const char quote = peek();
    if (quote != '\'' && quote != '"') fail("not a .npy header (expected a quoted name)");
    const std::size_t end = text_.find(quote, p_ + 1);
    if (end == std::string_view::npos) fail("not a .npy header (unterminated string)");
    std::string value(text_.substr(p_ + 1, end - p_ - 1));
    p_ = end + 1;
    return value;
  }
  // Expects the caller to have skipped blanks. The position never passes the end of the text, so
  // substr cannot throw; near the end it returns a shorter piece that fails to match.
  bool boolean() {
    if (text_.substr(p_, 4) == "True") {
      p_ += 4;
      return true;
    }
    if (text_.substr(p_, 5) == "False") {
      p_ += 5;
      return false;
    }
    fail("not a .npy header ('fortran_order' is not True or False)");
  }
  // Accepts "()", "(5,)" and "(3, 4)": a comma leads back to the test for the closing parenthesis,
  // so a trailing one is fine. The number of extents is judged later, in read_npy_file.
  std::vector<std::uint64_t> tuple() {
    std::vector<std::uint64_t> extents;
    expect('(');
    for (;;) {
      skip_spaces();
      if (peek() == ')') break;
      std::uint64_t extent = 0;
      const std::size_t digits = p_;
      while (p_ < text_.size() && text_[p_] >= '0' && text_[p_] <= '9') {
        // Tested before each multiplication: an extent of at most 2^40 times ten plus a digit
        // still fits 64 bits, so the number cannot wrap around to a small one.
        if (extent > (std::uint64_t{1} << 40)) fail("an extent of the shape is too large");
        extent = extent * 10 + static_cast<std::uint64_t>(text_[p_++] - '0');
      }
      if (p_ == digits) fail("not a .npy header (the shape is not a tuple of integers)");
      extents.push_back(extent);
      skip_spaces();
      if (peek() != ',') break;
      ++p_;
    }
    expect(')');
    return extents;
  }
  // Needs no return at its end because fail does not return. Unsupported types get a message that
  // says what to give instead: for '>f8' it suggests .astype('<f8').
  Dtype dtype(const std::string& descr) const {
    if (descr == "<f8") return Dtype::f8;
    if (descr == "<f4") return Dtype::f4;
    if (descr == "<i4") return Dtype::i4;
    if (descr == "<i8") return Dtype::i8;
    if (descr.find('O') != std::string::npos) fail("object arrays are not supported: give an array of numbers");
    if (!descr.empty() && descr.front() == '>') {
      fail("big-endian data ('" + shown(descr) + "') are not supported: convert with .astype('" + "<" +
           shown(descr.substr(1)) + "')");
    }
    fail("dtype '" + shown(descr) + "' is not supported: give float64, float32, int32 or int64");
  }

  std::string_view text_;
  const std::string& path_;
  std::source_location where_;
  std::size_t p_ = 0;
};

// Bytes 0 to 5 are the magic, byte 6 the major version, and the header's length starts at byte 8:
// two bytes in version 1, four in versions 2 and 3, lowest byte first. With length bytes 0x76 0x00
// in version 1 the header is 118 bytes long and the data start at 10 + 118 = 128.
Header read_header(int fd, std::size_t file_size, const std::string& path, std::source_location where) {
  char prefix[12];
  const std::size_t got = detail::read_at(fd, prefix, sizeof prefix, 0, path, where);
  // Ten bytes are enough for version 1; the longer versions ask for all twelve below.
  if (got < 10 || std::memcmp(prefix, magic, magic_size) != 0) {
    throw RunTimeError("not a .npy file (no \\x93NUMPY at its start)", path, where);
  }
  const auto major = static_cast<unsigned char>(prefix[6]);
  std::size_t header_size = 0;
  std::size_t header_start = 0;
  if (major == 1) {
    header_size =
        static_cast<unsigned char>(prefix[8]) | static_cast<std::size_t>(static_cast<unsigned char>(prefix[9])) << 8;
    header_start = 10;
  } else if (major == 2 || major == 3) {
    if (got < 12) throw RunTimeError("not a .npy file (its header is cut short)", path, where);
    // Goes from the highest byte down, shifting what it has by eight bits each time.
    for (int b = 3; b >= 0; --b) header_size = header_size << 8 | static_cast<unsigned char>(prefix[8 + b]);
    header_start = 12;
  } else {
    throw RunTimeError(".npy format version " + std::to_string(major) + " is not supported (1 to 3 are)", path, where);
  }
  // Checked before the text is allocated, so a corrupt length cannot ask for more memory than the
  // file's own size. It also guarantees that data_offset is at most file_size, which read_npy_file
  // relies on when it subtracts them.
  if (header_start + header_size > file_size)
    throw RunTimeError("not a .npy file (its header is cut short)", path, where);
  std::string text(header_size, '\0');
  // Bytes that do not arrive stay zero, and the parser refuses those.
  detail::read_at(fd, text.data(), header_size, header_start, path, where);
  Header header = HeaderParser(text, path, where).parse();
  header.data_offset = header_start + header_size;
  return header;
}

template <class T>
constexpr const char* type_name() {
  return std::is_same_v<T, double> ? "double" : "32-bit integer";
}

// One value converted exactly, or false.
template <class T, class S>
bool convert(S source, T& value) {
  if constexpr (std::is_same_v<T, double>) {
    if constexpr (std::is_floating_point_v<S>) {
      value = static_cast<double>(source);
      return true;
    } else {
      // Up to 2^53 a double holds every integer; 2^53 + 1 would already round to its neighbour.
      constexpr std::int64_t limit = std::int64_t{1} << 53;
      if (static_cast<std::int64_t>(source) > limit || static_cast<std::int64_t>(source) < -limit) return false;
      value = static_cast<double>(source);
      return true;
    }
  } else {
    if constexpr (std::is_floating_point_v<S>) {
      // NaN fails both comparisons; the range test comes before the cast.
      if (!(source >= -2147483648.0 && source <= 2147483647.0)) return false;
      // The cast drops any fraction, and comparing back exposes it: 2.5 becomes 2, which differs,
      // so the value is refused.
      value = static_cast<std::int32_t>(source);
      return static_cast<S>(value) == source;
    } else {
      if (source < std::numeric_limits<std::int32_t>::min() || source > std::numeric_limits<std::int32_t>::max()) {
        return false;
      }
      value = static_cast<std::int32_t>(source);
      return true;
    }
  }
}

template <class S>
std::string source_text(S source) {
  if constexpr (std::is_floating_point_v<S>) {
    // A float is widened first, so its message shows the digits of the double: 0.1f appears as
    // 0.10000000149011612.
    char digits[64];
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<double>(source)).ptr;
    return std::string(digits, end);
  } else {
    return std::to_string(source);
  }
}

// Reads and converts the data on the worker set. Each task fills a block of consecutive snapshots in
// storage order: from a C-order [K, N] file it reads the block's stretch of each of the K rows and
// writes them interleaved, so both the reads and the writes run through memory in order. The lowest
// storage item whose value does not convert is reported.
template <class T, class S>
void convert_data(int fd, const Header& header, std::size_t count, std::size_t rows, T* values, const std::string& path,
                  const ReadSettings& settings, std::source_location where) {
  // With a single row both orders are the same, so nothing needs transposing.
  const bool transpose = header.shape.size() == 2 && !header.fortran_order && rows > 1;
  const std::size_t K = transpose ? rows : 1;  // K = 1: the file is in storage order already
  const std::size_t columns = count / K;
  // At least one column per block even when K exceeds piece_elements, since a block of zero would
  // divide by zero below. For K = 100 and 1000000 columns a block has 65536 / 100 = 655 columns,
  // which makes 1527 tasks, the last with 470 columns.
  const std::size_t block = std::max<std::size_t>(1, piece_elements / K);
  const std::size_t tasks = (columns + block - 1) / block;
  // The common case needs no conversion: straight from the file into place.
  constexpr bool same_type = std::is_same_v<S, T>;
  const bool in_place = same_type && K == 1;
  // The other tasks' buffers, from one block made here rather than by each thread in the middle of
  // the reading.
  detail::SlotBuffers buffers(settings.threads);
  if (!in_place) buffers.reserve_each(K * std::min(block, columns) * sizeof(S));
  // Each task writes just its own entry, so the workers need no lock.
  std::vector<std::size_t> bad_item(tasks, 0);  // 1-based storage item, 0 when all convert
  std::vector<std::string> bad_text(tasks);
  // Reads at explicit offsets and leaves the descriptor's file position alone, so tasks can share
  // it. The size was checked beforehand, hence a short read means that the file has changed since.
  const auto read = [&](char* data, std::size_t bytes, std::size_t element) {
    if (detail::read_at(fd, data, bytes, header.data_offset + element * sizeof(S), path, where) != bytes) {
      throw RunTimeError("The file became shorter while it was read", path, where);
    }
  };
  detail::run_tasks(settings, tasks, [&](std::int32_t slot, std::size_t task) {
    const std::size_t first = task * block;  // first snapshot (column) of the block
    const std::size_t n = std::min(block, columns - first);
    if constexpr (same_type) {
      if (in_place) return read(reinterpret_cast<char*>(values + first), n * sizeof(S), first);
    }
    char* data = buffers[slot].reserve(K * n * sizeof(S));
    // Row k of a C-order file starts at element k * columns. The buffer then holds K runs of n
    // elements one after another.
    for (std::size_t k = 0; k < K; ++k) read(data + k * n * sizeof(S), n * sizeof(S), k * columns + first);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < K; ++k) {
        S source;
        // Copied rather than read through a cast pointer, as the buffer is plain bytes.
        std::memcpy(&source, data + (k * n + j) * sizeof(S), sizeof(S));
        // In a [3, 4] array, replica 1 of snapshot 2 is element 1 * 4 + 2 = 6 in the file and goes
        // to 2 * 3 + 1 = 7, reported as item 8.
        const std::size_t at = (first + j) * K + k;  // (k, snapshot) in storage order
        // Items are visited in ascending storage order, so the first failure is the task's lowest.
        if (!convert(source, values[at]) && bad_item[task] == 0) {
          bad_item[task] = at + 1;
          bad_text[task] = source_text(source);
        }
      }
    }
  });
  // Blocks ascend with the task number, so the first entry set is the lowest bad item of the whole
  // array, whatever order the tasks ran in.
  for (std::size_t task = 0; task < tasks; ++task) {
    if (bad_item[task] != 0) {
      throw RunTimeError("value " + bad_text[task] + " of item " + std::to_string(bad_item[task]) +
                             " does not convert exactly to a " + type_name<T>(),
                         path, where);
    }
  }
}

}  // namespace

bool is_npy_file(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  // A failed open leaves -1, which is tested before fstat uses it. A file shorter than the magic
  // fails the length comparison below.
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  char prefix[magic_size];
  return ::pread(file.get(), prefix, magic_size, 0) == static_cast<ssize_t>(magic_size) &&
         std::memcmp(prefix, magic, magic_size) == 0;
}

template <class T>
NpyArray<T> read_npy_file(const std::string& path, const ReadSettings& settings, std::source_location where) {
  struct stat status {};
  const FileDescriptor file = detail::open_existing(path, status, where);
  const auto file_size = static_cast<std::size_t>(status.st_size);
  // From here on data_offset is known to lie within the file.
  const Header header = read_header(file.get(), file_size, path, where);
  if (header.shape.empty() || header.shape.size() > 2) {
    throw RunTimeError("holds a " + std::to_string(header.shape.size()) +
                           "-dimensional array: give a one-dimensional array or a two-dimensional [K, N] one",
                       path, where);
  }
  std::uint64_t count = 1;
  for (const std::uint64_t extent : header.shape) {
    // Compared before the product is formed, which could wrap around.
    if (extent != 0 && count > detail::max_values / extent) {
      throw RunTimeError("holds more values than an array holds (2147483647)", path, where);
    }
    count *= extent;
  }
  // The count is bounded by now, so multiplying by at most 8 cannot overflow.
  const std::size_t data_size = static_cast<std::size_t>(count) * item_size(header.dtype);
  // Must match exactly: shape (3, 4) of '<f8' with data at 128 needs 128 + 96 = 224 bytes, and
  // neither a missing nor an extra byte is accepted.
  if (header.data_offset + data_size != file_size) {
    throw RunTimeError("holds " + std::to_string(file_size - header.data_offset) +
                           " bytes of data where its header says " + std::to_string(data_size),
                       path, where);
  }
  NpyArray<T> array;
  array.values = Values<T>(static_cast<std::size_t>(count));
  // Zero for a one-dimensional array, which makes convert_data take the elements in file order.
  const std::size_t rows = header.shape.size() == 2 ? static_cast<std::size_t>(header.shape[0]) : 0;
  // A [0, N] array gives rows = 0, which callers can tell from the empty optional of a
  // one-dimensional one.
  if (header.shape.size() == 2)
    array.rows = static_cast<std::int32_t>(std::min<std::uint64_t>(header.shape[0], detail::max_values));
  const auto n = static_cast<std::size_t>(count);
  // Turns the dtype found at run time into the source type of the template, so the element loop is
  // compiled separately for each pair of types.
  switch (header.dtype) {
    case Dtype::f8:
      convert_data<T, double>(file.get(), header, n, rows, array.values.data(), path, settings, where);
      break;
    case Dtype::f4:
      convert_data<T, float>(file.get(), header, n, rows, array.values.data(), path, settings, where);
      break;
    case Dtype::i4:
      convert_data<T, std::int32_t>(file.get(), header, n, rows, array.values.data(), path, settings, where);
      break;
    case Dtype::i8:
      convert_data<T, std::int64_t>(file.get(), header, n, rows, array.values.data(), path, settings, where);
      break;
  }
  return array;
}

// The template's body is in this source file, so other sources can link just the instantiations
// listed here.
template NpyArray<double> read_npy_file<double>(const std::string&, const ReadSettings&, std::source_location);
template NpyArray<std::int32_t> read_npy_file<std::int32_t>(const std::string&, const ReadSettings&,
                                                            std::source_location);

}  // namespace textio
