#include "textio/reader.hpp"

#include "textio/error.hpp"

namespace textio {
// TODO(reader): stub until the free-format reader lands.
void read_list(std::string_view, std::string_view name, std::span<double>, std::source_location where) {
  throw RunTimeError("reader not implemented", std::string(name), where);
}
void read_list(std::string_view, std::string_view name, std::span<std::int32_t>, std::source_location where) {
  throw RunTimeError("reader not implemented", std::string(name), where);
}
void read_file(const std::string& path, std::span<double>, std::source_location where) {
  throw RunTimeError("reader not implemented", path, where);
}
void read_file(const std::string& path, std::span<std::int32_t>, std::source_location where) {
  throw RunTimeError("reader not implemented", path, where);
}
std::string slurp_file(const std::string& path, std::source_location where) {
  throw RunTimeError("reader not implemented", path, where);
}
std::vector<double> read_all_reals(std::string_view, std::string_view name, std::source_location where) {
  throw RunTimeError("reader not implemented", std::string(name), where);
}
std::vector<std::int32_t> read_all_integers(std::string_view, std::string_view name, std::source_location where) {
  throw RunTimeError("reader not implemented", std::string(name), where);
}
}  // namespace textio
