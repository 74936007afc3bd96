#pragma once
// What the tests of the `vorpel` program share: running its binary, small data folders, reading its
// JSON and the numbers of a text report.

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "closed_pipe.hpp"
#include "program_run.hpp"
#include "test_files.hpp"

#include "textio/error.hpp"
#include "textio/render.hpp"
#include "vorpel/cli/options.hpp"
#include "vorpel/cli/progress.hpp"
#include "vorpel/diagnostics.hpp"
#include "vorpel/report.hpp"
#include "vorpel/report/plot.hpp"

namespace fs = std::filesystem;

namespace cli_test {

using vorpel_test::ProgramRun;
using vorpel_test::read_text;
using vorpel_test::run_program;
using vorpel_test::Scratch;
using vorpel_test::write_text;

inline const fs::path bundled = fs::path(VORPEL_TESTDATA_DIR) / "by-replica";

inline std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

inline ProgramRun vorpel(const std::vector<std::string>& args, const fs::path& cwd = fs::temp_directory_path(),
                         const std::vector<std::string>& env = {}, const std::string& stdout_to = {},
                         int stdout_flags = O_WRONLY) {
  return run_program(VORPEL_CLI_PATH, args, cwd, env, stdout_to, stdout_flags);
}

// A small valid run in `dir`: L = 2 temperatures, K = 2 replicas, N = 50 snapshots, 3 state bins, one
// value per line so that a test can spoil exactly one item.
inline void write_small(const fs::path& dir) {
  fs::create_directories(dir);
  std::ostringstream energies, temps, states, observable;
  for (int j = 0; j < 100; ++j) {
    const int k = j % 2;
    const int n = j / 2;
    const bool swapped = (n / 5) % 2 == 1;
    const int l = (k == 0) != swapped ? 1 : 2;
    energies << 1.0 + (j * 37 % 100) * 0.05 + 2.0 * l << '\n';
    temps << l << '\n';
    states << (j * 7 % 3) + 1 << '\n';
    observable << (j % 7) * 0.5 << '\n';
  }
  write_text(dir / "beta.dat", "1.0\n0.5\n");
  write_text(dir / "energies.dat", energies.str());
  write_text(dir / "temp_index.dat", temps.str());
  write_text(dir / "psi_state.dat", states.str());
  write_text(dir / "end-to-end-dist.dat", observable.str());
}

// The end of the warning that names bins of few separate visits, after their counts.
constexpr const char* few_visits_tail =
    "): the estimator's own dF_i rest on a handful of crossings and may be several times too small, so each is "
    "raised to the least error its visits support, from their number and the spread of their weights at the target "
    "(the driver's report prints the estimator's own). Sample them more: a longer run, or temperatures at which "
    "walkers cross them more often";

// write_small's state indices replaced by two bins that every walker leaves at every snapshot: 50
// separate visits each, enough not to be flagged, for tests whose subject is not the few-visit bins.
inline void write_well_visited_states(const fs::path& dir) {
  std::string states;
  for (int j = 0; j < 100; ++j) states += std::to_string((j / 2) % 2 + 1) + "\n";
  write_text(dir / "psi_state.dat", states);
}

// ---- the program's JSON read by nlohmann-json, strictly: a repeated key is an error too ----

// A node of a parsed document, which it keeps alive: the small interface the tests read values by.
struct Json;
using JsonArray = std::vector<Json>;
struct Json {
  std::shared_ptr<const nlohmann::json> document;
  const nlohmann::json* node = nullptr;
  bool is_null() const { return node->is_null(); }
  double number() const { return node->get<double>(); }
  const std::string& string() const { return node->get_ref<const std::string&>(); }
  bool boolean() const { return node->get<bool>(); }
  JsonArray array() const {
    if (!node->is_array()) throw std::runtime_error("not an array: " + node->dump());
    JsonArray items;
    for (const nlohmann::json& item : *node) items.push_back({document, &item});
    return items;
  }
  Json operator[](const std::string& key) const {
    const auto it = node->find(key);
    if (it == node->end()) throw std::runtime_error("no key " + key);
    return {document, &*it};
  }
  Json operator[](std::size_t i) const { return {document, &node->at(i)}; }
};

inline Json parse_json(const std::string& text) {
  std::vector<std::set<std::string>> keys;
  const nlohmann::json::parser_callback_t distinct = [&](int, nlohmann::json::parse_event_t event,
                                                         nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::object_start) keys.emplace_back();
    if (event == nlohmann::json::parse_event_t::object_end) keys.pop_back();
    if (event == nlohmann::json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second) {
      throw std::runtime_error("JSON: duplicate key " + parsed.dump());
    }
    return true;
  };
  auto document = std::make_shared<const nlohmann::json>(nlohmann::json::parse(text, distinct));
  return {document, document.get()};
}

// A double as the free-format report prints it ("12.5", "123.", "1.E+7", "+Inf", "NaN").
inline double report_real(std::string_view text) {
  if (text == "+Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size())
    throw std::runtime_error("not a report real: " + std::string(text));
  return value;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A JSON real against a report real: the same bits, with JSON null standing for a non-finite value.
inline void expect_same_value(const Json& json, double reported, const std::string& what) {
  SCOPED_TRACE(what);
  if (!std::isfinite(reported)) {
    EXPECT_TRUE(json.is_null());
    return;
  }
  ASSERT_FALSE(json.is_null());
  EXPECT_EQ(bits(json.number()), bits(reported));
}

// The report's numbers per target block: A and dA, and the F_i and dF_i fields of the table.
struct ReportBlock {
  double A = 0.0;
  double dA = 0.0;
  std::vector<std::string> f_fields, df_fields;
};
struct ReportNumbers {
  std::vector<double> f_l;
  std::vector<ReportBlock> blocks;
};

inline ReportNumbers numbers_of(const std::string& report) {
  ReportNumbers numbers;
  const std::vector<std::string> lines = lines_of(report);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == " f_l = " && i + 1 < lines.size()) {
      for (const std::string& word : words_of(lines[i + 1])) numbers.f_l.push_back(report_real(word));
    }
    if (lines[i] == " Computing expectation and uncertainty of an observable...") {
      const std::vector<std::string> w = words_of(lines.at(i + 1));  // A = <A> , dA = <dA>
      numbers.blocks.emplace_back();
      numbers.blocks.back().A = report_real(w.at(2));
      numbers.blocks.back().dA = report_real(w.at(6));
    }
    if (lines[i] == "     bin     F_i    dF_i") {
      for (std::size_t r = i + 1; r < lines.size() && lines[r].size() == 24 && lines[r][0] == ' '; ++r) {
        numbers.blocks.back().f_fields.push_back(lines[r].substr(8, 8));
        numbers.blocks.back().df_fields.push_back(lines[r].substr(16, 8));
      }
    }
  }
  return numbers;
}

// ---- options ----

inline std::vector<vorpel::cli::Target> targets_of(std::vector<std::string_view> args) {
  return vorpel::cli::parse_options(args).targets;
}

// A report without the lines that only a command line the driver could not have made prints (the run's
// health, the errors of the free energies, the thermodynamics of each target): what remains is the
// driver's.
inline std::string without_thermo(const std::string& report) {
  std::string out;
  bool skip_next = false;
  bool in_health = false;
  for (const std::string& line : lines_of(report)) {
    if (line == " Run health, from the temperature indices and energies:") in_health = true;
    if (in_health) {
      in_health = !line.starts_with(" Suggested discard: ");
      continue;
    }
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (line == " df_l = " || line == " Effective independent visits per state bin:" ||
        line == " Separate visits (entries over all walkers) per state bin:" ||
        line == " dF_i relative to the lowest bin = ") {
      skip_next = true;
      continue;
    }
    if (line.starts_with(" <U> = ") || line.starts_with(" Cv/kB = ") || line.starts_with(" f - f_1 = ") ||
        line.starts_with(" WARNING: state bins with fewer than ") || line.starts_with(" their dF_i rest on ")) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

// A CSV table: its header and rows of exactly as many cells, each row keyed by the header.
struct CsvTableRead {
  std::vector<std::string> header;
  std::vector<std::map<std::string, std::string>> rows;
};

inline CsvTableRead parse_csv(const std::string& text) {
  CsvTableRead table;
  const auto cells_of = [](const std::string& line) {
    std::vector<std::string> cells;
    std::size_t from = 0;
    while (true) {
      const std::size_t comma = line.find(',', from);
      cells.push_back(line.substr(from, comma - from));
      if (comma == std::string::npos) return cells;
      from = comma + 1;
    }
  };
  const std::vector<std::string> lines = lines_of(text);
  if (lines.empty()) throw std::runtime_error("CSV: no header");
  table.header = cells_of(lines[0]);
  for (std::size_t r = 1; r < lines.size(); ++r) {
    const std::vector<std::string> cells = cells_of(lines[r]);
    if (cells.size() != table.header.size()) throw std::runtime_error("CSV: ragged row " + lines[r]);
    std::map<std::string, std::string>& row = table.rows.emplace_back();
    for (std::size_t c = 0; c < cells.size(); ++c) row[table.header[c]] = cells[c];
  }
  return table;
}

// A CSV cell against a JSON value: the same bits; JSON null is a non-finite cell (inf, nan).
inline void expect_same_cell(const std::string& cell, const Json& json, const std::string& what) {
  SCOPED_TRACE(what);
  if (json.is_null()) {
    EXPECT_TRUE(cell == "inf" || cell == "-inf" || cell == "nan") << cell;
    return;
  }
  EXPECT_EQ(bits(report_real(cell)), bits(json.number()));
}

}  // namespace cli_test
