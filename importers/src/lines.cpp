#include "lines.hpp"

#include <charconv>
#include <cstring>

#include "textio/reader.hpp"

namespace vorpel::import::detail {

Lines read_lines(const std::string& path) {
  Lines file{path, textio::slurp_file(path), {}, true};
  const char* at = file.text.data();
  const char* const end = at + file.text.size();
  file.complete = at == end || end[-1] == '\n';
  // Room for lines of 16 bytes on average: pages never written cost nothing.
  file.lines.reserve(file.text.size() / 16 + 1);
  while (at != end) {
    const auto* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const char* stop = feed ? feed : end;
    std::string_view line(at, static_cast<std::size_t>(stop - at));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    file.lines.push_back(line);
    if (!feed) break;
    at = feed + 1;
  }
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

bool parse_real(std::string_view token, double& value) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  const char* end = token.data() + token.size();
  const auto result = std::from_chars(token.data(), end, value);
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
