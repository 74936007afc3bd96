#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "textio/render.hpp"
#include "vorpel/report.hpp"
#include "vorpel/report/document.hpp"

namespace vorpel::report {
namespace {

// How a value is laid out. Everything is on one line ("key": value, items joined by ", ") except
// what the layout table names: objects with one member per line, arrays with one item per line, and
// one-line objects broken before some of their members.
enum class Shape { one_line, member_lines, item_lines, broken };

struct Layout {
  std::string_view path;  // from the document, '*' for any item of an array
  Shape shape;
  std::vector<std::string_view> breaks = {};  // broken: the members that begin a new line
  std::size_t column = 0;                     // broken: where those lines begin
};

const std::vector<Layout>& layouts() {
  static const std::vector<Layout> table = {
      {"", Shape::member_lines},
      {"/inputs", Shape::member_lines},
      {"/free_energies", Shape::member_lines},
      {"/targets", Shape::item_lines},
      {"/targets/*", Shape::member_lines},
      {"/targets/*/pmf", Shape::member_lines},
      {"/ranges", Shape::item_lines},
      {"/ranges/*", Shape::broken, {"heat_capacity_peak", "bootstrap"}, 5},
      {"/pmf_bins", Shape::broken, {"effective_visits"}, 4},
      {"/surface", Shape::broken, {"x", "y", "effective_visits", "flagged"}, 4},
      {"/diagnostics", Shape::member_lines},
  };
  return table;
}

const Layout& layout_of(std::string_view path) {
  static const Layout one_line{"", Shape::one_line};
  for (const Layout& l : layouts()) {
    if (l.path == path) return l;
  }
  return one_line;
}

// A JSON string. Bytes that are not UTF-8 (a path may hold any) become U+FFFD: the document always
// parses, and the rest of the path stays readable.
std::string string_value(const Document& value) {
  return value.dump(-1, ' ', false, Document::error_handler_t::replace);
}

void write(const Document& value, const std::string& path, std::size_t depth, std::string& out);

std::string key_text(const std::string& key) { return string_value(Document(key)) + ": "; }

void write_object(const Document& value, const std::string& path, std::size_t depth, std::string& out) {
  const Layout& layout = layout_of(path);
  const std::string indent(2 * depth, ' ');
  out += layout.shape == Shape::member_lines ? "{\n" : "{";
  bool first = true;
  for (const auto& [key, member] : value.items()) {
    if (layout.shape == Shape::member_lines) {
      out += (first ? "" : ",\n") + indent + "  ";
    } else if (!first) {
      const bool broken = layout.shape == Shape::broken && std::find(layout.breaks.begin(), layout.breaks.end(),
                                                                     std::string_view(key)) != layout.breaks.end();
      out += broken ? ",\n" + std::string(layout.column, ' ') : ", ";
    }
    first = false;
    out += key_text(key);
    write(member, member.is_structured() ? path + "/" + key : path, depth + 1, out);
  }
  out += layout.shape == Shape::member_lines ? "\n" + indent + "}" : "}";
}

void write_array(const Document& value, const std::string& path, std::size_t depth, std::string& out) {
  const bool lines = layout_of(path).shape == Shape::item_lines && !value.empty();
  const std::string indent(2 * depth, ' ');
  out += "[";
  bool first = true;
  const std::string item_path = path + "/*";
  for (const Document& item : value) {
    if (lines) {
      out += (first ? "\n" : ",\n") + indent + "  ";
    } else if (!first) {
      out += ", ";
    }
    first = false;
    write(item, item_path, depth + 1, out);
  }
  out += lines ? "\n" + indent + "]" : "]";
}

void write(const Document& value, const std::string& path, std::size_t depth, std::string& out) {
  switch (value.type()) {
    case Document::value_t::object: write_object(value, path, depth, out); break;
    case Document::value_t::array: write_array(value, path, depth, out); break;
    case Document::value_t::number_float:
      // Shortest digits that read back to the same double; the document holds no infinity or NaN.
      out += textio::shortest(value.get<double>());
      break;
    case Document::value_t::string: out += string_value(value); break;
    default:  // null, booleans and integers as JSON writes them
      out += value.dump();
  }
}

}  // namespace

std::string write_json(const Results& results) {
  std::string out;
  write(json_document(results), "", 0, out);
  return out + "\n";
}

}  // namespace vorpel::report
