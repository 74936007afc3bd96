/*
 * Splits text files into lines and blank-separated tokens and converts tokens to numbers.
 * read_lines loads the whole text once; lines and tokens are views into it, so they must not be
 * used after their Lines is gone.
 */
#include "lines.hpp"

#include <charconv>

#include "textio/reader.hpp"

namespace vorpel::import::detail {

Lines read_lines(const std::string& path) {
  Lines file{path, textio::slurp_file(path), {}, true};
  std::string_view rest(file.text);
  // An empty file counts as complete.
  file.complete = rest.empty() || rest.back() == '\n';
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    file.lines.push_back(line);
    // Text after the last line feed is still a line, but a final line feed adds no empty one.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return file;
}

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> result;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) result.push_back(line.substr(i, j - i));
    i = j;
  }
  return result;
}

bool parse_real(std::string_view token, double& value) {
  // std::from_chars takes no leading plus sign, so it is removed here; parse_integer refuses one.
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  const char* end = token.data() + token.size();
  const auto result = std::from_chars(token.data(), end, value);
  // "12abc" fails on the end pointer although value was already set, so use value only after true.
  return !token.empty() && result.ec == std::errc() && result.ptr == end;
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
