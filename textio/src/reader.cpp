#include "textio/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "read_token.hpp"
#include "textio/error.hpp"

namespace textio {
namespace {

using detail::ReadStatus;

// Repeat counts above this stop the read.
constexpr std::uint32_t max_repeat = 200000000;

std::string status_message(ReadStatus status, std::size_t item) {
  const std::string n = std::to_string(item);
  switch (status) {
    case ReadStatus::bad_real: return "Bad real number in item " + n + " of list input";
    case ReadStatus::bad_infinity: return "Bad infinity in item " + n + " of list input";
    case ReadStatus::bad_nan: return "Bad not-a-number in item " + n + " of list input";
    case ReadStatus::real_out_of_range: return "Real number out of range in item " + n + " of list input";
    case ReadStatus::bad_integer: return "Bad integer for item " + n + " in list input";
    case ReadStatus::integer_overflow: return "Integer overflow while reading item " + n;
    case ReadStatus::zero_repeat: return "Zero repeat count in item " + n + " of list input";
    case ReadStatus::repeat_overflow: return "Repeat count overflow in item " + n + " of list input";
    case ReadStatus::ok: break;
  }
  return "Unknown list input status in item " + n;
}

enum class FieldKind : unsigned char { values, nulls, slash, end };

// One field of the list: `repeat` copies of a value, `repeat` null values, a slash, or the end of text.
template <class T>
struct Field {
  FieldKind kind = FieldKind::end;
  ReadStatus status = ReadStatus::ok;
  std::uint32_t repeat = 1;
  T value{};
};

// Splits a text into fields. Separators are runs of blanks with at most one comma; a comma where a
// value is expected (at the start, or after the separator's own comma) is a null value.
template <class T>
class ListScanner {
 public:
  explicit ListScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Fills `field` in place: a small struct returned by value is assembled byte by byte on the stack and
  // read back whole, a store-forwarding stall that costs more than the rest of a short token.
  void next(Field<T>& field) {
    field.kind = FieldKind::end;
    field.status = ReadStatus::ok;
    field.repeat = 1;
    for (;;) {
      while (p_ != end_ && detail::char_class(*p_) == detail::char_blank) ++p_;
      if (p_ == end_) return;
      const unsigned char cls = detail::char_class(*p_);
      if (cls == detail::char_slash) {
        field.kind = FieldKind::slash;
        return;
      }
      if (cls != detail::char_comma) break;
      ++p_;
      if (after_value_) {
        after_value_ = false;  // the one comma of the separator that follows a value
        continue;
      }
      field.kind = FieldKind::nulls;
      return;
    }
    after_value_ = true;
    field.kind = FieldKind::values;
    if (const char* stop = detail::parse_plain_value(p_, end_, field.value)) {
      p_ = stop;
      return;
    }
    const char* first = p_;
    while (p_ != end_ && detail::char_class(*p_) == detail::char_value) ++p_;

    // "r*value" or "r*": digits directly followed by an asterisk.
    const char* digits_end = first;
    while (digits_end != p_ && detail::is_digit(*digits_end)) ++digits_end;
    if (digits_end != first && digits_end != p_ && *digits_end == '*') {
      std::uint64_t repeat = 0;
      for (const char* d = first; d != digits_end; ++d) {
        if (repeat <= max_repeat) repeat = repeat * 10 + static_cast<unsigned>(*d - '0');
      }
      if (repeat == 0) {
        field.status = ReadStatus::zero_repeat;
        return;
      }
      if (repeat > max_repeat) {
        field.status = ReadStatus::repeat_overflow;
        return;
      }
      field.repeat = static_cast<std::uint32_t>(repeat);
      first = digits_end + 1;
      if (first == p_) {
        field.kind = FieldKind::nulls;
        return;
      }
    }
    field.status = detail::parse_value(first, p_, field.value, scratch_);
  }

 private:
  const char* p_;
  const char* end_;
  bool after_value_ = false;  // a value ended last, so the next comma belongs to its separator
  std::string scratch_;
};

template <class T>
void fill_list(std::string_view text, std::string_view name, std::span<T> values, std::source_location where) {
  ListScanner<T> scanner(text);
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
      case FieldKind::end: throw RunTimeError("End of file", std::string(name), where);
      case FieldKind::slash: return;  // the rest keep their content
      case FieldKind::nulls: break;   // these keep their content: callers zero-fill first if it matters
      case FieldKind::values:
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(i), n, field.value);
        break;
    }
    i += n;
  }
}

template <class T>
std::vector<T> read_all(std::string_view text, std::string_view name, std::source_location where) {
  ListScanner<T> scanner(text);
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
      case FieldKind::slash: return values;
      case FieldKind::nulls:
        // No earlier content to keep: a null value cannot be honoured here.
        throw RunTimeError("Null value in item " + std::to_string(item) + " of list input", std::string(name),
                           where);
      case FieldKind::values: values.insert(values.end(), field.repeat, field.value); break;
    }
  }
}

// Closes the descriptor on every path out of slurp_file.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string os_error() { return std::strerror(errno); }

}  // namespace

void read_list(std::string_view text, std::string_view name, std::span<double> values, std::source_location where) {
  fill_list(text, name, values, where);
}

void read_list(std::string_view text, std::string_view name, std::span<std::int32_t> values,
               std::source_location where) {
  fill_list(text, name, values, where);
}

void read_file(const std::string& path, std::span<double> values, std::source_location where) {
  const std::string text = slurp_file(path, where);
  fill_list<double>(text, path, values, where);
}

void read_file(const std::string& path, std::span<std::int32_t> values, std::source_location where) {
  const std::string text = slurp_file(path, where);
  fill_list<std::int32_t>(text, path, values, where);
}

std::string slurp_file(const std::string& path, std::source_location where) {
  // Read-only and without O_CREAT: a missing file fails here and is never created.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw RunTimeError(os_error(), path, where);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw RunTimeError(os_error(), path, where);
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
  return read_all<double>(text, name, where);
}

std::vector<std::int32_t> read_all_integers(std::string_view text, std::string_view name,
                                            std::source_location where) {
  return read_all<std::int32_t>(text, name, where);
}

}  // namespace textio
