#include "table.hpp"

#include <cmath>

#include "lammps.hpp"
#include "textio/error.hpp"

namespace vorpel::import::detail {
namespace {

using textio::RunTimeError;

// `@ s3 legend "Pres-DC"`: the name of value column 3 (0-based), the table's column 4.
void read_legend(std::string_view line, std::vector<std::string>& names) {
  const std::vector<std::string_view> words = tokens(line.substr(1));
  if (words.size() < 3 || words[1] != "legend" || words[0].size() < 2 || words[0][0] != 's') return;
  std::int64_t set = 0;
  if (!parse_integer(words[0].substr(1), set) || set < 0 || set > 100000) return;
  const std::size_t open = line.find('"');
  const std::size_t close = line.rfind('"');
  if (open == std::string_view::npos || close <= open) return;
  const std::size_t column = static_cast<std::size_t>(set) + 1;
  if (names.size() <= column) names.resize(column + 1);
  names[column] = std::string(line.substr(open + 1, close - open - 1));
}

}  // namespace

const std::string& Table::path_of_row(std::size_t row) const {
  const std::string* file = &path;
  for (const auto& [first, name] : parts) {
    if (row >= first) file = &name;
  }
  return *file;
}

void join_table(Table& table, const Table& next, double tolerance) {
  if (next.columns.size() != table.columns.size() || next.names != table.names || next.per_atom != table.per_atom) {
    throw RunTimeError("has other columns than " + table.path + ", which it continues", next.path);
  }
  const double start = next.columns[0].front() + tolerance;
  std::size_t keep = 0;
  while (keep < table.rows() && table.columns[0][keep] <= start) ++keep;
  for (auto& column : table.columns) column.resize(keep);
  table.line_of_row.resize(keep);
  std::erase_if(table.parts, [&](const auto& part) { return part.first >= keep; });
  // The row both hold is the earlier part's: written before that step's exchange (a LAMMPS restart
  // prints it again after the swap scaled the velocities).
  std::size_t skip = 0;
  while (keep > 0 && skip < next.rows() && next.columns[0][skip] <= table.columns[0][keep - 1] + tolerance) ++skip;
  table.parts.emplace_back(keep, next.path);
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    table.columns[c].insert(table.columns[c].end(), next.columns[c].begin() + static_cast<std::ptrdiff_t>(skip),
                            next.columns[c].end());
  }
  table.line_of_row.insert(table.line_of_row.end(), next.line_of_row.begin() + static_cast<std::ptrdiff_t>(skip),
                           next.line_of_row.end());
  for (const auto& [first, name] : next.parts) {
    if (first >= skip) table.parts.emplace_back(keep + first - skip, name);
  }
}

bool add_row(Table& table, const std::vector<std::string_view>& words, std::size_t line) {
  if (table.columns.empty()) table.columns.resize(words.size());
  if (words.size() != table.columns.size() || words.empty()) return false;
  for (std::size_t c = 0; c < words.size(); ++c) {
    double value = 0.0;
    if (!parse_real(words[c], value)) {
      for (std::size_t done = 0; done < c; ++done) table.columns[done].pop_back();
      return false;
    }
    table.columns[c].push_back(value);
  }
  table.line_of_row.push_back(line);
  return true;
}

void reserve_rows(Table& table, std::size_t rows) {
  for (auto& column : table.columns) column.reserve(rows);
  table.line_of_row.reserve(rows);
}

Table read_table(const std::string& path, const std::string& lammps_units) {
  const Lines file = read_lines(path);
  if (!file.lines.empty() && file.lines.front().starts_with("LAMMPS (")) {
    return joined_thermo(read_temper_log(file), lammps_units);
  }

  Table table;
  table.path = path;
  std::vector<std::string> legends;
  std::vector<std::string_view> header;
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    const std::string_view line = file.lines[i];
    tokens(line, words);
    if (words.empty()) continue;
    if (line.find_first_not_of(" \t") != std::string_view::npos && words[0][0] == '@') {
      read_legend(line.substr(line.find('@')), legends);
      continue;
    }
    if (words[0][0] == '#') {
      if (table.rows() == 0) {
        header = tokens(line.substr(line.find('#') + 1));
      }
      continue;
    }
    if (words[0] == "&") continue;  // .xvg set separator
    const bool last = i + 1 == file.lines.size();
    if (last && !file.complete) {
      throw RunTimeError("the last line (" + std::to_string(i + 1) + ") is incomplete: is the file truncated?", path);
    }
    const bool first = table.columns.empty();
    if (!add_row(table, words, i + 1)) {
      throw RunTimeError("line " + std::to_string(i + 1) + " is not a row of " + std::to_string(table.columns.size()) +
                             " numbers like the first",
                         path);
    }
    if (first) reserve_rows(table, file.lines.size() - i);
  }
  if (table.rows() == 0) throw RunTimeError("no rows of numbers", path);
  if (!legends.empty()) {
    legends.resize(table.columns.size());
    table.names = std::move(legends);
  } else if (header.size() == table.columns.size()) {
    for (std::string_view name : header) table.names.emplace_back(name);
  }
  return table;
}

std::size_t find_column(const Table& table, const std::string& column, const std::string& option) {
  const std::size_t count = table.columns.size();
  if (column.empty()) {
    if (count < 2) throw RunTimeError("\"" + table.path + "\" has no value column after the time", option);
    return 1;
  }
  std::int64_t number = 0;
  if (parse_integer(column, number)) {
    if (number < 2 || static_cast<std::size_t>(number) > count) {
      throw RunTimeError("column " + column + " of \"" + table.path + "\" is not a value column (2.." +
                             std::to_string(count) + "; 1 is the time)",
                         option);
    }
    return static_cast<std::size_t>(number) - 1;
  }
  for (std::size_t c = 1; c < table.names.size(); ++c) {
    if (table.names[c] == column) return c;
  }
  std::string known;
  for (std::size_t c = 1; c < table.names.size(); ++c) known += (known.empty() ? "" : ", ") + table.names[c];
  throw RunTimeError(
      "\"" + table.path + "\" has no column \"" + column + "\"" +
          (known.empty() ? std::string(" (its columns have no names; give a number)") : " (it has " + known + ")"),
      option);
}

std::vector<double> sample(const Table& table, std::size_t column, const std::vector<double>& times, double tolerance,
                           const std::string& time_unit) {
  const std::vector<double>& time = table.columns[0];
  std::vector<double> values;
  values.reserve(times.size());
  std::size_t row = 0;
  for (const double t : times) {
    while (row < time.size() && time[row] < t - tolerance) ++row;
    if (row == time.size() || std::fabs(time[row] - t) > tolerance) {
      const std::string at = time_unit + " " + shortest(t);
      if (row == time.size()) {
        throw RunTimeError("ends at " + time_unit + " " + shortest(time.back()) + ", before the snapshot at " + at +
                               ": is the file truncated, or from a shorter run (give the files of every part)?",
                           table.path_of_row(time.size() - 1));
      }
      std::string message = "has no row at " + at + ", an exchange";
      if (time.size() > 1) {
        message += ": its sampling interval (" + shortest(time[1] - time[0]) +
                   ") does not line up with the "
                   "exchange interval (write output at every exchange, or a divisor of its interval)";
      }
      throw RunTimeError(message, table.path_of_row(row));
    }
    const double value = table.columns[column][row];
    if (!std::isfinite(value)) {
      const std::string name = column < table.names.size() && !table.names[column].empty()
                                   ? "\"" + table.names[column] + "\""
                                   : "column " + std::to_string(column + 1);
      throw RunTimeError(line_text(table.line_of_row[row] - 1) + ": " + name + " is " + shortest(value) + " at " +
                             time_unit + " " + shortest(t) + ": the engine's run went wrong there",
                         table.path_of_row(row));
    }
    values.push_back(value);
  }
  return values;
}

}  // namespace vorpel::import::detail
