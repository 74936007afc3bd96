#include "textio/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <utility>
#include <variant>

#include <zlib.h>

#include "file.hpp"
#include "list_scanner.hpp"
#include "parallel_read.hpp"
#include "textio/error.hpp"

namespace textio {
namespace {

using detail::Field;
using detail::FieldKind;
using detail::ListScanner;
using detail::ReadStatus;
using detail::status_message;

template <class T>
void fill_list(std::string_view text, std::string_view name, std::span<T> values, std::source_location where) {
  ListScanner<T> scanner(text.data(), text.data() + text.size());
  const std::size_t count = values.size();
  std::size_t i = 0;  // elements consumed, assigned or null
  Field<T> field;
  // Stops as soon as the last element is assigned: whatever follows is never examined.
  while (i < count) {
    scanner.next(field);
    if (field.status != ReadStatus::ok) {
      throw RunTimeError(status_message(field.status, i + 1), std::string(name), where);
    }
    const std::size_t n = std::min<std::size_t>(field.repeat, count - i);
    switch (field.kind) {
      case FieldKind::end:
      case FieldKind::more: throw RunTimeError("End of file", std::string(name), where);
      case FieldKind::slash: return;  // the rest keep their content
      case FieldKind::nulls: break;   // these keep their content: callers zero-fill first if it matters
      case FieldKind::values: std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(i), n, field.value); break;
    }
    i += n;
  }
}

template <class T>
std::vector<T> read_all_sequential(std::string_view text, std::string_view name, std::source_location where) {
  ListScanner<T> scanner(text.data(), text.data() + text.size());
  std::vector<T> values;
  Field<T> field;
  for (;;) {
    scanner.next(field);
    const std::size_t item = values.size() + 1;
    if (field.status != ReadStatus::ok) {
      throw RunTimeError(status_message(field.status, item), std::string(name), where);
    }
    switch (field.kind) {
      case FieldKind::end:
      case FieldKind::more:
      case FieldKind::slash: return values;
      case FieldKind::nulls:
        // No earlier content to keep: a null value cannot be honoured here.
        throw RunTimeError("Null value in item " + std::to_string(item) + " of list input", std::string(name), where);
      case FieldKind::values:
        if (values.size() + field.repeat > detail::max_values) {
          throw RunTimeError(
              "Item " + std::to_string(detail::max_values + 1) + " of list input is more than an array holds",
              std::string(name), where);
        }
        values.insert(values.end(), field.repeat, field.value);
        break;
    }
  }
}

using detail::FileDescriptor;
using detail::open_existing;
using detail::os_error;

// Reads a stream (a pipe, a device) only as far as the read needs: up to its end, a slash, the first
// fault, `wanted` elements, or (in a whole read) a null value. A stream that never ends (/dev/zero)
// thus stops at its first bad value instead of filling the memory. The text read is then parsed as any
// text in memory, which finds the same values and the same fault.
// `pull(into, room)` gives the next bytes of the stream (0 at its end) or throws.
template <class T, class Pull>
std::string read_stream(const Pull& pull, std::uint64_t wanted, bool whole, const ReadSettings& settings) {
  constexpr std::size_t piece = std::size_t{1} << 16;
  std::string text;
  std::size_t scanned = 0;  // fields before this offset are counted
  bool header_decided = !settings.annotated;
  detail::ScanState state;
  std::uint64_t items = 0;
  bool complete = false;
  while (!complete) {
    const std::size_t used = text.size();
    text.resize(used + piece);
    const std::size_t got = pull(text.data() + used, piece);
    text.resize(used + got);
    complete = got == 0;
    if (!header_decided) {
      const std::optional<std::size_t> end = detail::header_end<T>(text, complete);
      if (!end) continue;
      scanned = *end;
      header_decided = true;
    }
    ListScanner<T> scanner(text.data() + scanned, text.data() + text.size(), state, settings.annotated, complete);
    Field<T> field;
    for (;;) {
      scanner.next(field);
      if (field.kind == FieldKind::more) break;
      if (field.kind == FieldKind::end || field.kind == FieldKind::slash || field.status != ReadStatus::ok ||
          (whole && field.kind == FieldKind::nulls)) {
        return text;
      }
      items += field.repeat;
      if (items >= wanted) return text;
    }
    scanned = static_cast<std::size_t>(field.first - text.data());
    state = scanner.state();
  }
  return text;
}

// Whether a regular file starts with the gzip magic bytes.
bool is_gzip(int fd) {
  unsigned char magic[2] = {0, 0};
  return ::pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// Reads a descriptor as a stream: a pipe or a device.
auto descriptor_pull(int fd, const std::string& path, std::source_location where) {
  return [fd, &path, where](char* into, std::size_t room) {
    for (;;) {
      const ssize_t got = ::read(fd, into, room);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw RunTimeError(os_error(), path, where);
    }
  };
}

// A gzip file decompressed as it is read, member after member (as concatenated .gz files are); what
// follows the last member must be another member or zero bytes (padding, which gzip accepts too).
// Failures name the file and the compressed byte where they were seen.
class GzipStream {
 public:
  GzipStream(int fd, const std::string& path, std::source_location where) : fd_(fd), path_(path), where_(where) {
    if (::inflateInit2(&z_, 15 + 16) != Z_OK) throw std::bad_alloc();  // 15 + 16: gzip wrapping only
  }
  ~GzipStream() { ::inflateEnd(&z_); }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  std::size_t operator()(char* into, std::size_t room) {
    for (;;) {
      if (z_.avail_in == 0 && !fill()) {
        if (!member_ended_) fail("the file ends inside a compressed member (cut short?)");
        return 0;
      }
      if (member_ended_ && !next_member()) return 0;
      z_.next_out = reinterpret_cast<Bytef*>(into);
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
      const int status = ::inflate(&z_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        member_ended_ = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        fail(z_.msg != nullptr ? z_.msg : ::zError(status));
      }
      const std::size_t got = room - z_.avail_out;
      if (got > 0) return got;
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw RunTimeError("gzip: " + what + " (after compressed byte " + std::to_string(consumed()) + ")", path_, where_);
  }
  std::uint64_t consumed() const { return read_ - z_.avail_in; }

  bool fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, input_.data(), input_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw RunTimeError(os_error(), path_, where_);
      z_.next_in = reinterpret_cast<Bytef*>(input_.data());
      z_.avail_in = static_cast<uInt>(got);
      read_ += static_cast<std::uint64_t>(got);
      return got > 0;
    }
  }

  // After a member: another one starts here (true), or only zero bytes remain to the end (false).
  bool next_member() {
    if (z_.next_in[0] == 0) {
      do {
        while (z_.avail_in > 0 && z_.next_in[0] == 0) {
          ++z_.next_in;
          --z_.avail_in;
        }
        if (z_.avail_in > 0) fail("data after the last member that is not gzip (trailing garbage)");
      } while (fill());
      return false;
    }
    if (z_.next_in[0] != 0x1f) fail("data after the last member that is not gzip (trailing garbage)");
    if (::inflateReset(&z_) != Z_OK) fail("cannot start the next member");
    member_ended_ = false;
    return true;
  }

  int fd_;
  const std::string& path_;
  std::source_location where_;
  z_stream z_{};
  std::vector<char> input_ = std::vector<char>(std::size_t{1} << 16);
  std::uint64_t read_ = 0;  // compressed bytes read from the file
  bool member_ended_ = false;
};

template <class T>
void read_file_fixed(const std::string& path, std::span<T> values, const ReadSettings& settings,
                     std::source_location where) {
  struct stat status {};
  const FileDescriptor file = open_existing(path, status, where);
  if (S_ISREG(status.st_mode)) {
    const detail::FileSource source(file.get(), static_cast<std::size_t>(status.st_size), path, where);
    detail::read_fixed(source, path, values, settings, where);
    return;
  }
  const std::string text = read_stream<T>(descriptor_pull(file.get(), path, where), values.size(), false, settings);
  detail::read_fixed(detail::MemorySource(text), path, values, settings, where);
}

}  // namespace

template <class T>
Values<T>::Values(std::size_t size) : size_(size) {
  if (size == 0) return;
  data_.reset(static_cast<T*>(std::calloc(size, sizeof(T))));
  if (!data_) throw std::bad_alloc();
}

template class Values<double>;
template class Values<std::int32_t>;

void read_list(std::string_view text, std::string_view name, std::span<double> values, std::source_location where) {
  fill_list(text, name, values, where);
}

void read_list(std::string_view text, std::string_view name, std::span<std::int32_t> values,
               std::source_location where) {
  fill_list(text, name, values, where);
}

void read_list(std::string_view text, std::string_view name, std::span<double> values, const ReadSettings& settings,
               std::source_location where) {
  detail::read_fixed(detail::MemorySource(text), name, values, settings, where);
}

void read_list(std::string_view text, std::string_view name, std::span<std::int32_t> values,
               const ReadSettings& settings, std::source_location where) {
  detail::read_fixed(detail::MemorySource(text), name, values, settings, where);
}

void read_file(const std::string& path, std::span<double> values, const ReadSettings& settings,
               std::source_location where) {
  read_file_fixed(path, values, settings, where);
}

void read_file(const std::string& path, std::span<std::int32_t> values, const ReadSettings& settings,
               std::source_location where) {
  read_file_fixed(path, values, settings, where);
}

struct ReadAhead::File {
  std::string path;
  std::variant<std::span<double>, std::span<std::int32_t>> values;
  bool done = false;  // read ahead, without a fault
};

ReadAhead::ReadAhead(const ReadSettings& settings) : settings_(settings) { settings_.progress = nullptr; }

ReadAhead::~ReadAhead() = default;

std::size_t ReadAhead::add(const std::string& path, std::span<double> values) {
  files_.push_back(std::make_unique<File>(File{path, values}));
  return files_.size() - 1;
}

std::size_t ReadAhead::add(const std::string& path, std::span<std::int32_t> values) {
  files_.push_back(std::make_unique<File>(File{path, values}));
  return files_.size() - 1;
}

void ReadAhead::run() {
  struct Open {
    File* file;
    FileDescriptor descriptor;
    std::unique_ptr<detail::FileSource> source;
    std::unique_ptr<detail::SharedRead> read;
  };
  std::vector<Open> open;
  for (const std::unique_ptr<File>& file : files_) {
    if (file->done) continue;
    // Looked at before it is opened: opening a pipe waits for its writer, and a device may act on it.
    struct stat status {};
    if (::stat(file->path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    FileDescriptor descriptor(::open(file->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // It may have been replaced since: only what is a regular file now is read.
    if (descriptor.get() < 0 || ::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    const int fd = descriptor.get();
    Open entry{file.get(), std::move(descriptor),
               std::make_unique<detail::FileSource>(fd, static_cast<std::size_t>(status.st_size), file->path,
                                                    std::source_location::current()),
               nullptr};
    entry.read = std::visit(
        [&](auto values) {
          return detail::shared_fixed_read(*entry.source, file->path, values, settings_,
                                           std::source_location::current());
        },
        file->values);
    open.push_back(std::move(entry));
  }
  std::vector<detail::SharedRead*> reads;
  for (Open& entry : open) reads.push_back(entry.read.get());
  const std::vector<std::exception_ptr> failures = detail::read_together(reads, settings_);
  for (std::size_t r = 0; r < open.size(); ++r) open[r].file->done = failures[r] == nullptr;
}

void ReadAhead::take(std::size_t index, std::source_location where) {
  File& file = *files_.at(index);
  if (file.done) return;
  std::visit([&](auto values) { read_file(file.path, values, settings_, where); }, file.values);
  file.done = true;
}

std::string slurp_file(const std::string& path, std::source_location where) {
  struct stat status {};
  const FileDescriptor file = open_existing(path, status, where);
  // One spare byte: a regular file then comes in one read and the next read confirms its end. Files
  // whose size is not known in advance (pipes) grow the buffer as they go.
  std::string text;
  text.resize(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(2 * text.size());
    const ssize_t got = ::read(file.get(), text.data() + used, text.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw RunTimeError(os_error(), path, where);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  return text;
}

std::vector<double> read_all_reals(std::string_view text, std::string_view name, std::source_location where) {
  return read_all_sequential<double>(text, name, where);
}

std::vector<std::int32_t> read_all_integers(std::string_view text, std::string_view name, std::source_location where) {
  return read_all_sequential<std::int32_t>(text, name, where);
}

template <class T>
Values<T> read_all(std::string_view text, std::string_view name, const ReadSettings& settings,
                   std::source_location where) {
  return detail::read_whole<T>(detail::MemorySource(text), name, settings, where);
}

template <class T>
Values<T> read_all_file(const std::string& path, const ReadSettings& settings, std::source_location where) {
  struct stat status {};
  const FileDescriptor file = open_existing(path, status, where);
  // Compressed text is scanned as it is decompressed, like a stream: a file that holds a gigabyte of
  // zeros stops at its first bad value, not once it is all in memory.
  if (S_ISREG(status.st_mode) && is_gzip(file.get())) {
    GzipStream gzip(file.get(), path, where);
    const std::string text = read_stream<T>(std::ref(gzip), detail::max_values + 1, true, settings);
    return detail::read_whole<T>(detail::MemorySource(text), path, settings, where);
  }
  if (S_ISREG(status.st_mode)) {
    const detail::FileSource source(file.get(), static_cast<std::size_t>(status.st_size), path, where);
    return detail::read_whole<T>(source, path, settings, where);
  }
  const std::string text =
      read_stream<T>(descriptor_pull(file.get(), path, where), detail::max_values + 1, true, settings);
  return detail::read_whole<T>(detail::MemorySource(text), path, settings, where);
}

template Values<double> read_all<double>(std::string_view, std::string_view, const ReadSettings&, std::source_location);
template Values<std::int32_t> read_all<std::int32_t>(std::string_view, std::string_view, const ReadSettings&,
                                                     std::source_location);
template Values<double> read_all_file<double>(const std::string&, const ReadSettings&, std::source_location);
template Values<std::int32_t> read_all_file<std::int32_t>(const std::string&, const ReadSettings&,
                                                          std::source_location);

}  // namespace textio
