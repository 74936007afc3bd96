/*
 * Reads a series file into a Table of columns, then finds and samples values in it. read_table
 * collects column names from legends or comments and hands the rows to add_row, while a file that
 * opens with the LAMMPS banner goes through the log reader instead. join_table appends a later
 * part of a run, find_column turns the user's text into an index, and sample picks the rows at
 * given times. Column 0 is the time. Stored columns are as long as line_of_row, and columns not
 * kept stay empty.
 */
#include "table.hpp"

#include <algorithm>
#include <cmath>

#include "lammps.hpp"
#include "textio/error.hpp"

namespace vorpel::import::detail {
namespace {

using textio::RunTimeError;

// `@ s3 legend "Pres-DC"`: the name of value column 3 (0-based), the table's column 4.
void read_legend(std::string_view line, std::vector<std::string>& names) {
  // The caller passes a line that starts with '@'. Lines of another form are ignored, since .xvg
  // files also use '@' for plot settings.
  const std::vector<std::string_view> words = tokens(line.substr(1));
  if (words.size() < 3 || words[1] != "legend" || words[0].size() < 2 || words[0][0] != 's') return;
  std::int64_t set = 0;
  if (!parse_integer(words[0].substr(1), set) || set < 0 || set > 100000) return;
  const std::size_t open = line.find('"');
  const std::size_t close = line.rfind('"');
  if (open == std::string_view::npos || close <= open) return;
  // Index 0 is the time, so set 0 goes to index 1; sets without a legend leave empty names. The
  // limit on `set` above bounds this resize.
  const std::size_t column = static_cast<std::size_t>(set) + 1;
  if (names.size() <= column) names.resize(column + 1);
  names[column] = std::string(line.substr(open + 1, close - open - 1));
}

}  // namespace

// `parts` holds first rows in rising order, so the last entry that starts at or before `row` wins.
// Rows before the first entry belong to `path`.
const std::string& Table::path_of_row(std::size_t row) const {
  const std::string* file = &path;
  for (const auto& [first, name] : parts) {
    if (row >= first) file = &name;
  }
  return *file;
}

void join_table(Table& table, const Table& next, double tolerance) {
  // Tested before anything changes. `kept` must agree too, or a column could be filled in one part
  // and empty in the other.
  if (next.columns.size() != table.columns.size() || next.names != table.names || next.per_atom != table.per_atom ||
      next.kept != table.kept) {
    throw RunTimeError("has other columns than " + table.path + ", which it continues", next.path);
  }
  // Rows later than the start of `next` give way to its own. Times 0, 10, 20, 30, 40 continued by
  // 20, 30, 40, 50 give keep = 3 and skip = 1: 0, 10, 20 stay, then 30, 40, 50 come from `next`.
  const double start = next.columns[0].front() + tolerance;
  std::size_t keep = 0;
  while (keep < table.rows() && table.columns[0][keep] <= start) ++keep;
  for (auto& column : table.columns) {
    if (!column.empty()) column.resize(keep);  // one not kept stays empty
  }
  table.line_of_row.resize(keep);
  std::erase_if(table.parts, [&](const auto& part) { return part.first >= keep; });
  // The row both hold is the earlier part's: written before that step's exchange (a LAMMPS restart
  // prints it again after the swap scaled the velocities).
  std::size_t skip = 0;
  while (keep > 0 && skip < next.rows() && next.columns[0][skip] <= table.columns[0][keep - 1] + tolerance) ++skip;
  table.parts.emplace_back(keep, next.path);
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    if (next.columns[c].empty()) continue;
    table.columns[c].insert(table.columns[c].end(), next.columns[c].begin() + static_cast<std::ptrdiff_t>(skip),
                            next.columns[c].end());
  }
  table.line_of_row.insert(table.line_of_row.end(), next.line_of_row.begin() + static_cast<std::ptrdiff_t>(skip),
                           next.line_of_row.end());
  // Row `first` of `next` lands at keep + first - skip: with keep = 100 and skip = 1, row 50
  // becomes row 149.
  for (const auto& [first, name] : next.parts) {
    if (first >= skip) table.parts.emplace_back(keep + first - skip, name);
  }
}

// Appends one row and returns true, or returns false with the row's values taken back. In a table
// without columns the line sets their number. Words in columns that are not kept must still be
// numbers, but are not stored.
bool add_row(Table& table, std::string_view line, std::size_t number) {
  const bool first = table.columns.empty();
  const char* at = line.data();
  const char* const end = at + line.size();
  std::size_t count = 0;  // the line's words
  bool numbers = true;
  for (;; ++count) {
    while (at != end && (*at == ' ' || *at == '\t')) ++at;
    if (at == end) break;
    const char* word = at;
    while (at != end && *at != ' ' && *at != '\t') ++at;
    if (!numbers) continue;  // a first row is still counted, for the message
    if (first) table.columns.emplace_back();
    const std::string_view text(word, static_cast<std::size_t>(at - word));
    const bool kept = count < table.columns.size() && (table.kept.empty() || table.kept[count]);
    double value = 0.0;
    if (count >= table.columns.size() || !(kept ? parse_real(text, value) : is_real(text))) {
      numbers = false;
      if (!first) break;
      continue;
    }
    if (kept) table.columns[count].push_back(value);
  }
  if (numbers && count == table.columns.size() && count > 0) {
    table.line_of_row.push_back(number);
    return true;
  }
  // A failed first row leaves one empty column per word, so that the caller's message can give the
  // count.
  if (first) {
    table.columns.assign(count, {});
  } else {
    for (auto& column : table.columns) {
      // line_of_row grows only with a complete row, so a column longer than it holds a value of
      // the failed one. For "5 6 x" in a table of three columns, the 5 and the 6 are removed.
      if (column.size() > table.line_of_row.size()) column.pop_back();
    }
  }
  return false;
}

void reserve_rows(Table& table, std::size_t rows) {
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    if (table.kept.empty() || table.kept[c]) table.columns[c].reserve(rows);
  }
  table.line_of_row.reserve(rows);
}

// An empty `kept` means that all columns are stored. Otherwise the time is kept in any case, and
// `wanted` is read as in find_column: empty text is the second column, a number counts from 1,
// other text is a name. Entries that match nothing are passed over here; find_column reports them.
void start_columns(Table& table, std::size_t count, const Wanted& wanted) {
  table.columns.resize(count);
  if (wanted.empty() || count == 0) return;
  table.kept.assign(count, 0);
  table.kept[0] = 1;
  for (const std::string& column : wanted) {
    std::int64_t number = 0;
    if (column.empty()) {
      if (count > 1) table.kept[1] = 1;
    } else if (parse_integer(column, number)) {
      if (number >= 1 && static_cast<std::size_t>(number) <= count)
        table.kept[static_cast<std::size_t>(number) - 1] = 1;
    } else {
      for (std::size_t c = 0; c < std::min(count, table.names.size()); ++c) {
        if (table.names[c] == column) table.kept[c] = 1;
      }
    }
  }
}

namespace {

// A file's column names: its .xvg legends, else a header comment that names every column.
std::vector<std::string> names_of(std::vector<std::string> legends, const std::vector<std::string_view>& header,
                                  std::size_t count) {
  std::vector<std::string> names;
  // Legends win over the header and are cut, or filled with empty names, to `count`. A header with
  // another number of words is taken as ordinary text and gives no names.
  if (!legends.empty()) {
    legends.resize(count);
    return legends;
  }
  if (header.size() == count) {
    for (std::string_view name : header) names.emplace_back(name);
  }
  return names;
}

}  // namespace

Table read_table(const std::string& path, const std::string& lammps_units, const Wanted& wanted) {
  const Lines file = read_lines(path);
  if (!file.lines.empty() && file.lines.front().starts_with("LAMMPS (")) {
    return joined_thermo(read_temper_log(file, wanted), lammps_units);
  }

  Table table;
  table.path = path;
  std::vector<std::string> legends;
  std::vector<std::string_view> header;
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    const std::string_view line = file.lines[i];
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    const std::string_view rest = line.substr(start);
    if (rest[0] == '@') {
      read_legend(rest, legends);
      continue;
    }
    if (rest[0] == '#') {
      if (table.rows() == 0) header = tokens(rest.substr(1));
      continue;
    }
    if (rest[0] == '&' && (rest.size() == 1 || rest[1] == ' ' || rest[1] == '\t')) continue;  // .xvg set separator
    // A cut row could still parse, with 12.5 read as 12, so an incomplete last row is refused
    // before it is stored.
    const bool last = i + 1 == file.lines.size();
    if (last && !file.complete) {
      throw RunTimeError("the last line (" + std::to_string(i + 1) + ") is incomplete: is the file truncated?", path);
    }
    const bool first = table.columns.empty();
    if (first && !wanted.empty()) {
      // `wanted` may refer to names, so these must be settled before the first row is stored.
      const std::size_t count = tokens(line).size();
      table.names = names_of(legends, header, count);
      start_columns(table, count, wanted);
    }
    if (!add_row(table, line, i + 1)) {
      throw RunTimeError("line " + std::to_string(i + 1) + " is not a row of " + std::to_string(table.columns.size()) +
                             " numbers like the first",
                         path);
    }
    if (first) reserve_rows(table, file.lines.size() - i);
  }
  if (table.rows() == 0) throw RunTimeError("no rows of numbers", path);
  // Worked out again now that all legends are seen. The reread below passes no `wanted`, so it
  // cannot repeat itself.
  const std::vector<std::string> names = names_of(std::move(legends), header, table.columns.size());
  // Legends after the first row rename the columns that were kept: read them all.
  if (!wanted.empty() && names != table.names) return read_table(path, lammps_units);
  table.names = names;
  return table;
}

// Returns a 0-based index, never that of the time: "2" gives 1, as does empty text. Text that
// reads as an integer counts as a number even if a column bears that name.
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
  // `row` only moves forward, so the table's times and `times` must both rise. With rows at 0, 5,
  // 10, 15, 20, the times 10 and 20 take rows 2 and 4.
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
    // `column` must be one that was kept, as the others hold no values. Only the sampled rows are
    // tested for infinity and NaN.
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
