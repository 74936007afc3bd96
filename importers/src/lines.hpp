#pragma once
// Text files as lines and blank-separated tokens, and the number syntax of engines' logs.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorpel::import::detail {

// Releases a buffer of `bytes` bytes: mapped ones of a MiB and more, from the heap the others.
struct Release {
  std::size_t bytes = 0;
  void operator()(char* data) const;
};

// A file's bytes. Its buffer goes back to its thread when done, and the next file read on that thread
// takes it: the per-replica files read one after another on each thread reuse the pages the first
// one touched (a fresh buffer costs a page fault every 4 KB).
class Text {
 public:
  Text() = default;
  explicit Text(std::string_view text);
  Text(Text&&) noexcept = default;
  Text& operator=(Text&&) noexcept;
  ~Text();

  // Room for at least `size` bytes, keeping the first `keep`.
  void reserve(std::size_t size, std::size_t keep);
  char* data() { return data_.get(); }
  std::size_t capacity() const { return capacity_; }
  void set_size(std::size_t size) { size_ = size; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  void give_back();
  std::unique_ptr<char[], Release> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

struct Lines {
  std::string path;
  Text text;
  std::vector<std::string_view> lines;  // without line ends (LF or CR LF); their room goes back to
                                        // the thread as the text's does
  bool complete = true;                 // false when the last line has no line end (a cut file)

  Lines() = default;
  Lines(Lines&&) noexcept = default;
  Lines& operator=(Lines&&) noexcept = default;
  ~Lines();
};

// Reads a whole existing file (textio::RunTimeError naming it when it cannot be read).
Lines read_lines(const std::string& path);

// The lines of a text that is not a file (`path` names where it comes from).
Lines lines_of(const std::string& path, std::string_view text);

// The blank- or tab-separated words of a line. The second form refills `words`, so that a loop over
// many lines reuses one vector.
std::vector<std::string_view> tokens(std::string_view line);
void tokens(std::string_view line, std::vector<std::string_view>& words);

// Whole-token numbers: false unless the token is exactly one number.
bool parse_real(std::string_view token, double& value);
bool parse_integer(std::string_view token, std::int64_t& value);

// Whether parse_real would take the token, without converting it: decimal numbers of a usual length
// are checked by their syntax (a few nanoseconds), anything else by parse_real itself.
bool is_real(std::string_view token);

// "line 12" for the 0-based index 11.
std::string line_text(std::size_t i);

// The shortest digits that read back to the same double (std::to_chars).
std::string shortest(double value);

}  // namespace vorpel::import::detail
