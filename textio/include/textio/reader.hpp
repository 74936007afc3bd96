#pragma once
// Free-format (list-directed) input: one read fills one whole array from a text, in storage order.
// Values are separated by blanks, tabs, carriage returns or line ends with at most one comma; "r*v"
// repeats, "r*" and empty comma fields are null values (the element keeps its content), "/" ends the
// read. Reals accept E/e/D/d exponents, a sign-only exponent ("1.5-3"), Inf/Infinity/NaN(hex) in any
// case, and are correctly rounded. Failures throw textio::RunTimeError with the 1-based item number of
// the first fault in the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace textio {

// How a read shares out its work, and whether it accepts the habits of hand-written files. Neither
// `threads` nor `chunk_bytes` changes a value read or an error reported.
struct ReadSettings {
  std::int32_t threads = 1;     // threads that parse, the caller's among them (at least 1 is used)
  std::size_t chunk_bytes = 0;  // text per parsing task; 0 chooses from the size and the threads
  // Lines whose first non-blank character is '#' are comments; a first line (after comments) whose
  // every field is a name is column headers and skipped; faults are reported as
  // "<name>:<line>:<field> (item <item>)" with a short message ("Bad real number").
  bool annotated = false;
  // How far the parsing of a chunked read has come, 0 to 1 (chunks parsed over chunks), from any
  // parsing thread, one call at a time and never decreasing; empty for no reports.
  std::function<void(double done)> progress;
  // Runs the parsing tasks instead of the reader's own threads: task(slot, index) once for every index
  // in [0, tasks), where slot in [0, threads) names the running thread (a thread's slot must not change
  // during the task); returns when all have ended, rethrowing a task's exception. Lets a program read on
  // the threads it computes on, so that they are up when the computation starts. Empty: the reader's own.
  using Task = std::function<void(std::int32_t slot, std::size_t index)>;
  std::function<void(std::size_t tasks, const Task& task)> runner;
};

// Values read whole, in storage order. The storage starts zero-filled from calloc, so its pages cost
// nothing until the parsing threads write them.
template <class T>
class Values {
 public:
  Values() = default;
  explicit Values(std::size_t size);

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<T> span() { return {data_.get(), size_}; }
  std::span<const T> span() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
  std::size_t size_ = 0;
};

// Reads from text already in memory; `name` is the path shown in error reports. One thread, in order:
// the reference every other read agrees with.
void read_list(std::string_view text, std::string_view name, std::span<double> values,
               std::source_location where = std::source_location::current());
void read_list(std::string_view text, std::string_view name, std::span<std::int32_t> values,
               std::source_location where = std::source_location::current());

// The same read, split into chunks at value ends and parsed on settings.threads threads.
void read_list(std::string_view text, std::string_view name, std::span<double> values, const ReadSettings& settings,
               std::source_location where = std::source_location::current());
void read_list(std::string_view text, std::string_view name, std::span<std::int32_t> values,
               const ReadSettings& settings, std::source_location where = std::source_location::current());

// Opens an existing file (never creating one), reads it and fills `values`. A failed open reports the
// operating system's description of the failure (e.g. "No such file or directory"). A regular file is
// read in pieces by the parsing threads and never held whole; anything else (a pipe, a device) is read
// as a stream that stops at the first fault, at a slash or once every element is assigned.
void read_file(const std::string& path, std::span<double> values, const ReadSettings& settings = {},
               std::source_location where = std::source_location::current());
void read_file(const std::string& path, std::span<std::int32_t> values, const ReadSettings& settings = {},
               std::source_location where = std::source_location::current());

// Reads files ahead of their turn: run() reads every regular file added, all at once, their chunks
// sharing one set of parsing tasks (threads never wait between files); take(i) then completes the i-th
// read exactly as read_file(path, values) would at that point. A file that run() did not read (one that
// is not a regular file, cannot be opened, or whose read failed) is read by take(), with its error, so
// that what a caller sees is that of reading the files one after another. Only regular files are
// opened ahead: a pipe or a device is opened at its turn. The values arrays must live until their
// take(); ReadSettings::progress is not used.
class ReadAhead {
 public:
  explicit ReadAhead(const ReadSettings& settings = {});
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Returns the index of the read for take().
  std::size_t add(const std::string& path, std::span<double> values);
  std::size_t add(const std::string& path, std::span<std::int32_t> values);
  void run();
  void take(std::size_t index, std::source_location where = std::source_location::current());

 private:
  struct File;
  ReadSettings settings_;
  std::vector<std::unique_ptr<File>> files_;
};

// Reads the whole content of an existing file (the same open rules and errors as read_file).
std::string slurp_file(const std::string& path, std::source_location where = std::source_location::current());

// Reads every value of a text up to its end (or up to a slash), for callers whose array size comes from
// the data. A null value has no earlier content to keep here, so it stops the read with
// "Null value in item %d of list input". More values than an array can hold (2147483647) are refused
// before any is stored. One thread, in order.
std::vector<double> read_all_reals(std::string_view text, std::string_view name,
                                   std::source_location where = std::source_location::current());
std::vector<std::int32_t> read_all_integers(std::string_view text, std::string_view name,
                                            std::source_location where = std::source_location::current());

// The same whole reads, in parallel, from memory or from a file (as read_file reads it, except that a
// regular file that starts with gzip's magic bytes is decompressed first); T is double or
// std::int32_t.
template <class T>
Values<T> read_all(std::string_view text, std::string_view name, const ReadSettings& settings,
                   std::source_location where = std::source_location::current());
template <class T>
Values<T> read_all_file(const std::string& path, const ReadSettings& settings = {},
                        std::source_location where = std::source_location::current());

}  // namespace textio
