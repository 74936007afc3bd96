#pragma once
// run.json, the record `vorpel import` leaves beside the data files: what the run was (engine, units
// and kB, the ladder, sizes, exchanges, sources) and how its state bins were made. This is its one
// writer and reader; the file is JSON, so any tool may re-indent or reorder it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorpel/import/import.hpp"

namespace vorpel::import {

// The layout version written as "version"; a record without one is of version 1 (the first imports
// wrote none), any other number is refused.
inline constexpr std::int64_t record_version = 1;

// The units a record may name, as `vorpel --units` takes them.
inline constexpr std::string_view record_units[] = {"kcal/mol", "kJ/mol", "kT"};

struct RunRecord {
  std::string engine;
  std::string units;  // one of record_units
  double kb = 1.0;    // positive, in the units per kelvin
  std::vector<double> temperatures;
  std::vector<double> beta;
  std::optional<std::int64_t> walkers;  // absent only in a record not written by an import
  std::optional<std::int64_t> snapshots;
  std::string time_unit;
  double first_time = 0.0;
  double last_time = 0.0;
  std::string snapshot;
  // How psi_state.dat was made: each may be absent in a record (no --state at the import).
  std::optional<std::int32_t> state_bins;                // 1..2147483647
  std::optional<std::pair<double, double>> state_range;  // lo < hi, both finite
  std::optional<bool> state_periodic;
  std::optional<std::string> state_column;  // its column's name in the files it came from
  std::int64_t exchange_attempts = 0;
  std::vector<std::int64_t> accepted_swaps_by_pair;
  std::vector<std::string> undone;
  std::vector<std::pair<std::string, std::string>> sources;  // (role, path)
  // NPT runs: the target pressure of the exchanges' pV term (energies are U + pV) and its unit.
  std::optional<double> pressure;
  std::optional<std::string> pressure_unit;
  std::optional<std::int64_t> atoms;         // LAMMPS: the atom count
  std::vector<std::string> per_atom_scaled;  // series printed per atom and multiplied by it
};

// The record of an imported run whose inverse temperatures are beta_l.
RunRecord record_of(const Run& run, const std::vector<double>& beta_l);

// The JSON text of a record, indented, keys in a fixed order, ending with a line feed. Bytes that are
// not UTF-8 (in a path) become U+FFFD, so the document always parses.
std::string record_text(const RunRecord& record);

// Reads a record from its text. Every key is checked: its type (numbers, integers, strings), its range
// (kb > 0, state_bins >= 1, lo < hi), the version; unknown or repeated keys and anything that is not
// one JSON object are refused. "units" and "kb" are required, the rest may be absent. Failures throw
// textio::RunTimeError naming `source`.
RunRecord parse_record(std::string_view text, const std::string& source);

// The text of the file `path`: a regular file (through links) of at most max_record_bytes; a folder,
// a FIFO or a device is refused without being opened. read_record also parses it.
inline constexpr std::int64_t max_record_bytes = std::int64_t{64} << 20;
std::string read_record_text(const std::string& path);
RunRecord read_record(const std::string& path);

}  // namespace vorpel::import
