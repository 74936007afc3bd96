#pragma once
// The parallel whole-array read. The text is split into chunks at value ends, where the state of the
// list scan is known without the text before (a comma that follows belongs to the value's separator).
// A counting pass gives every chunk its number of elements, so every chunk knows its first item; a
// parsing pass then writes each chunk's values straight into their place in the array. The first
// fault in the text is the one in the first chunk that has one, so the error does not depend on where
// the chunks fall.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "read_token.hpp"
#include "textio/reader.hpp"

namespace textio::detail {

// A growable byte buffer that is never zero-filled: its own, or a slice of a SlotBuffers block.
class Buffer {
 public:
  char* reserve(std::size_t size) {
    if (size > capacity_) {
      own_ = std::make_unique_for_overwrite<char[]>(size);
      data_ = own_.get();
      capacity_ = size;
    }
    return data_;
  }

  // Uses `size` bytes at `data` from now on, unless it holds more already.
  void lend(char* data, std::size_t size) {
    if (size <= capacity_) return;
    own_.reset();
    data_ = data;
    capacity_ = size;
  }

 private:
  std::unique_ptr<char[]> own_;
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// One buffer for each worker slot, shared by every read of a pass. reserve_each() gives them their
// room from one block, allocated by the calling thread before the pass: threads that allocate for
// themselves while others read make new mappings or grow their heaps, and in the kernel each such
// change waits for every page fault in flight, and every later fault for it.
class SlotBuffers {
 public:
  explicit SlotBuffers(std::int32_t slots) : buffers_(static_cast<std::size_t>(std::max(slots, 1))) {}
  Buffer& operator[](std::int32_t slot) { return buffers_[static_cast<std::size_t>(slot)]; }
  // At least `size` bytes in every buffer (what a pass needs of most; a larger view still allocates).
  void reserve_each(std::size_t size);

 private:
  std::vector<Buffer> buffers_;
  std::vector<std::unique_ptr<char[]>> blocks_;  // an earlier block stays: a buffer may still use it
};

// Text that a read takes in pieces.
class TextSource {
 public:
  virtual ~TextSource() = default;
  virtual std::size_t size() const = 0;
  // The text [first, last), last <= size(); copied into `buffer` when it is not in memory already.
  virtual std::string_view view(std::size_t first, std::size_t last, Buffer& buffer) const = 0;
};

class MemorySource final : public TextSource {
 public:
  explicit MemorySource(std::string_view text) : text_(text) {}
  std::size_t size() const override { return text_.size(); }
  std::string_view view(std::size_t first, std::size_t last, Buffer&) const override {
    return text_.substr(first, last - first);
  }

 private:
  std::string_view text_;
};

// A regular file of known size, read piece by piece with pread: it is never held whole, and the
// threads that parse a piece also copy it in.
class FileSource final : public TextSource {
 public:
  FileSource(int fd, std::size_t size, std::string path, std::source_location where)
      : fd_(fd), size_(size), path_(std::move(path)), where_(where) {}
  std::size_t size() const override { return size_; }
  std::string_view view(std::size_t first, std::size_t last, Buffer& buffer) const override;

 private:
  int fd_;
  std::size_t size_;
  std::string path_;
  std::source_location where_;
};

// Elements an array can hold: a read that would give more is refused before anything is stored.
inline constexpr std::uint64_t max_values = 2147483647;

// The end of a first line (after blank and comment lines) whose every field is a name, or 0 when the
// first line holds data. nullopt: `complete` is false and the line has not ended yet.
template <class T>
std::optional<std::size_t> header_end(std::string_view text, bool complete);

// Reads `values.size()` elements: nulls and what a slash leaves unread keep their content.
template <class T>
void read_fixed(const TextSource& source, std::string_view name, std::span<T> values, const ReadSettings& settings,
                std::source_location where);

// Reads every element up to the end of the text or a slash.
template <class T>
Values<T> read_whole(const TextSource& source, std::string_view name, const ReadSettings& settings,
                     std::source_location where);

// A fixed read (as read_fixed) in parts, so that its passes can share their tasks with other reads.
class SharedRead {
 public:
  virtual ~SharedRead() = default;
  // Its passes use these buffers, not its own; they must last until finish() has returned.
  virtual void share_buffers(SlotBuffers& buffers) = 0;
  virtual std::size_t plan() = 0;              // the chunks of the counting pass
  virtual std::size_t view_bytes() const = 0;  // once planned: what a chunk's text needs of a buffer, mostly
  virtual void count(std::int32_t slot, std::size_t chunk) = 0;
  virtual std::size_t parse_chunks() = 0;  // once every chunk is counted: the chunks of the parsing pass
  virtual void parse(std::int32_t slot, std::size_t chunk) = 0;
  virtual void finish() = 0;  // once every chunk is parsed: throws the error read_fixed would
};

// `source`, `settings` and `values` must outlive the read.
template <class T>
std::unique_ptr<SharedRead> shared_fixed_read(const TextSource& source, std::string_view name, std::span<T> values,
                                              const ReadSettings& settings, std::source_location where);

// Runs the reads with each pass as one set of tasks over the chunks of all of them, so that threads go
// from one read's chunks to the next's without waiting. Gives each read's failure (null: none); a read
// that fails stops its own work only.
std::vector<std::exception_ptr> read_together(std::span<SharedRead* const> reads, const ReadSettings& settings);

// The message of a token fault in a sequential read (the reference form).
std::string status_message(ReadStatus status, std::uint64_t item);

}  // namespace textio::detail
