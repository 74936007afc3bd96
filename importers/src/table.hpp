#pragma once
// Series files as tables: a time (or step) column followed by value columns, from GROMACS .xvg files,
// LAMMPS logs (the thermo output of the temper run) and plain whitespace-separated columns.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lines.hpp"

namespace vorpel::import::detail {

// The columns a reader keeps the values of, as find_column takes them ("" for the first value column,
// a 1-based number or a name); the time or step is always kept. Empty: every column. The others are
// still read and checked as numbers.
using Wanted = std::vector<std::string>;

struct Table {
  std::string path;
  std::vector<std::string> names;                          // one per column when known, else empty
  std::vector<std::vector<double>> columns;                // columns[0] is the time or step; a
                                                           // column not kept stays empty
  std::vector<char> kept;                                  // per column (empty: every one)
  std::vector<std::size_t> line_of_row;                    // 1-based line number of every row, for messages
  std::int64_t per_atom = 0;                               // LAMMPS thermo_modify norm yes: the atom count, else 0
  std::vector<std::pair<std::size_t, std::string>> parts;  // joined files: (first row, path) of the later ones
  std::size_t rows() const { return columns.empty() ? 0 : columns[0].size(); }
  const std::string& path_of_row(std::size_t row) const;
};

// Appends the rows of `next`, a continuation of the same series from a checkpoint: rows of `table`
// after the first time of `next` (beyond `tolerance`) are superseded by it, and a row at the time both
// hold is kept from `table`.
void join_table(Table& table, const Table& next, double tolerance);

// Reads the rows of data lines (comment lines start with '#' or '@'), all with the same number of
// columns; names from .xvg legends or from the last comment line before the data when it names every
// column. A LAMMPS log gives the thermo table of its temper runs, `lammps_units` the units style when
// the log has no units line.
Table read_table(const std::string& path, const std::string& lammps_units = "", const Wanted& wanted = {});

// Makes the `count` columns of a table whose names are known (or not), keeping those wanted.
void start_columns(Table& table, std::size_t count, const Wanted& wanted);

// Appends the line's words as one row of numbers (false when a word is not a number or the count
// differs; a first row that is not one still sets the count to its words). `number` is its line.
bool add_row(Table& table, std::string_view line, std::size_t number);

// Room for `rows` rows in every column of a table whose first row is in (pages never filled cost
// nothing).
void reserve_rows(Table& table, std::size_t rows);

// 0-based index of `column` ("" = the first value column, a 1-based number, or a name); throws
// textio::RunTimeError naming `option` and listing the names when it is unknown.
std::size_t find_column(const Table& table, const std::string& column, const std::string& option);

// The values of `column` at `times` (increasing), matched within `tolerance`. A time with no row is
// the error "no row at ..." that says the sampling does not line up with the exchanges, or that the
// file ends early.
std::vector<double> sample(const Table& table, std::size_t column, const std::vector<double>& times, double tolerance,
                           const std::string& time_unit);

}  // namespace vorpel::import::detail
