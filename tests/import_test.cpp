// The engines' importers on small recorded runs (testdata/lammps, testdata/gromacs): walkers and
// temperature indices against the engines' own logs, which side of a swap a snapshot is measured
// from the physics of the run, energies in the right scale, and every refusal of a broken run with
// nothing written. `vorpel import` through its binary, and its output through `vorpel --data`.

#include "vorpel/import/import.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lammps.hpp"
#include "program_run.hpp"
#include "table.hpp"
#include "test_files.hpp"
#include "textio/error.hpp"
#include "textio/npy.hpp"
#include "textio/render.hpp"
#include "vorpel/import/record.hpp"

namespace fs = std::filesystem;

namespace {

using vorpel::import::Request;
using ImportedRun = vorpel::import::Run;
using vorpel_test::ProgramRun;
using vorpel_test::read_text;
using vorpel_test::run_program;
using vorpel_test::Scratch;
using vorpel_test::write_text;

const fs::path lammps_dir = fs::path(VORPEL_TESTDATA_DIR) / "lammps";
const fs::path gromacs_dir = fs::path(VORPEL_TESTDATA_DIR) / "gromacs";
const fs::path engine_scripts = fs::path(VORPEL_SOURCE_DIR) / "tests" / "engines";

// The table temper writes to the master log, read here independently of the importer.
struct MasterTable {
  std::vector<long> steps;
  std::vector<std::vector<int>> rows;  // as printed: column p of row j
};

MasterTable master_table(const fs::path& log) {
  MasterTable table;
  std::istringstream in(read_text(log));
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("Step T0")) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    std::istringstream words(line);
    long step = 0;
    if (!(words >> step)) break;
    std::vector<int> row;
    for (int index = 0; words >> index;) row.push_back(index);
    table.steps.push_back(step);
    table.rows.push_back(row);
  }
  return table;
}

double correlation(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  const double mx = std::accumulate(x.begin(), x.end(), 0.0) / n;
  const double my = std::accumulate(y.begin(), y.end(), 0.0) / n;
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

ImportedRun import_lammps(const fs::path& dir, Request request = {}) {
  request.logs = {(dir / "log.lammps").string()};
  return vorpel::import::import_lammps(request);
}

Request gromacs_request(const fs::path& dir) {
  Request request;
  request.logs = {(dir / "r0" / "md.log").string()};
  for (int d = 0; d < 4; ++d) request.energies.push_back((dir / ("r" + std::to_string(d)) / "energy.xvg").string());
  return request;
}

// The accepted exchanges of each neighbour pair that GROMACS itself reports at the end of md.log; empty
// when the log has no such table.
std::vector<std::int32_t> reported_exchanges(const fs::path& md_log) {
  const std::string log = read_text(md_log);
  const std::size_t at = log.find("Repl  number of exchanges:");
  if (at == std::string::npos) return {};
  std::istringstream counts(log.substr(log.find('\n', log.find('\n', at) + 1) + 1));
  std::string repl;
  std::vector<std::int32_t> reported(3);
  counts >> repl >> reported[0] >> reported[1] >> reported[2];
  return reported;
}

// The walkers of the LAMMPS run are its partitions; the temperature index of snapshot n is the table
// row before that exchange, and the energy is PotEng times the 108 atoms (lj units print per atom).
TEST(LammpsImport, WalkersTemperaturesAndEnergiesOfTheRecordedRun) {
  const ImportedRun run = import_lammps(lammps_dir);
  const MasterTable table = master_table(lammps_dir / "log.lammps");
  ASSERT_EQ(table.rows.size(), 201u);
  ASSERT_EQ(run.u_kn.extent(1), 4);
  ASSERT_EQ(run.u_kn.extent(2), 200);
  EXPECT_EQ(run.units, "kT");
  EXPECT_EQ(run.kb, 1.0);
  EXPECT_EQ(run.temperatures, (std::vector<double>{0.80, 0.84, 0.88, 0.92}));
  EXPECT_EQ(run.time_n.front(), 1100.0);
  EXPECT_EQ(run.time_n.back(), 21000.0);

  std::vector<std::int32_t> accepted(3, 0);
  for (int n = 1; n <= 200; ++n) {
    for (int w = 1; w <= 4; ++w) {
      const int before = table.rows[n - 1][w - 1];
      ASSERT_EQ(run.l_kn(w, n), before + 1) << "walker " << w << " snapshot " << n;
      if (table.rows[n][w - 1] == before + 1) ++accepted[before];
    }
  }
  EXPECT_EQ(run.accepted_l, accepted);
  EXPECT_EQ(run.attempts, 200);

  // "    1100   0.84864719   -5.7366566 ..." in log.lammps.0, "   21000 ... -5.4430263" at the end.
  EXPECT_EQ(run.u_kn(1, 1), -5.7366566 * 108.0);
  EXPECT_EQ(run.u_kn(1, 200), -5.4430263 * 108.0);
  ASSERT_EQ(run.undone.size(), 1u);
  EXPECT_NE(run.undone[0].find("(108)"), std::string::npos);
}

// Correlations of the kinetic temperature each partition's thermo output shows `offset` steps after
// row j of temper's table with the ladder temperature that row `back` rows earlier gives it, under
// both readings of a row: column p the temperature index of partition p, or column l the partition
// at temperature l.
struct TemperCorrelations {
  double partition_reading_after = 0.0;  // offset 50, back 0
  double other_reading_after = 0.0;
  double row_before_at_exchange = 0.0;  // offset 0, back 1
  double row_after_at_exchange = 0.0;   // offset 0, back 0
};

TemperCorrelations temper_correlations(const fs::path& dir, const std::vector<double>& ladder) {
  const MasterTable table = master_table(dir / "log.lammps");
  std::vector<vorpel::import::detail::Table> thermo;
  for (std::size_t p = 0; p < ladder.size(); ++p) {
    const auto lines = vorpel::import::detail::read_lines((dir / ("log.lammps." + std::to_string(p))).string());
    thermo.push_back(vorpel::import::detail::read_temper_log(lines).runs.at(0).thermo);
  }
  const auto temperature_at = [&](std::size_t p, long step) {
    const auto& steps = thermo[p].columns[0];
    const auto at = std::find(steps.begin(), steps.end(), static_cast<double>(step));
    return at == steps.end() ? NAN : thermo[p].columns[1][static_cast<std::size_t>(at - steps.begin())];
  };
  const auto r = [&](long offset, std::size_t back, bool column_is_partition) {
    std::vector<double> ladder_t, measured;
    for (std::size_t j = back; j < table.rows.size(); ++j) {
      const std::vector<int>& row = table.rows[j - back];
      for (std::size_t p = 0; p < ladder.size(); ++p) {
        const double t = temperature_at(p, table.steps[j] + offset);
        if (std::isnan(t)) continue;
        const auto l = column_is_partition
                           ? static_cast<std::size_t>(row[p])
                           : static_cast<std::size_t>(std::find(row.begin(), row.end(), p) - row.begin());
        ladder_t.push_back(ladder[l]);
        measured.push_back(t);
      }
    }
    return correlation(ladder_t, measured);
  };
  return {r(50, 0, true), r(50, 0, false), r(0, 1, true), r(0, 0, true)};
}

// What the numbers in temper's table mean is not documented in Debian's LAMMPS, so it is measured:
// the kinetic temperature a partition shows 50 steps after an exchange follows the ladder temperature
// of "column p = temperature index of partition p after that exchange", and not the other reading.
// And the thermo row at the exchange step itself belongs to the temperature before the swap, which is
// why snapshot n takes the previous row.
void expect_temper_reading(const fs::path& dir) {
  const TemperCorrelations r = temper_correlations(dir, {0.80, 0.84, 0.88, 0.92});
  // Over six seeds of this run: 0.53-0.57 against 0.09-0.26, and 0.51-0.59 against 0.38-0.45.
  EXPECT_GT(r.partition_reading_after, 0.4);
  EXPECT_GT(r.partition_reading_after, r.other_reading_after + 0.15);
  EXPECT_GT(r.row_before_at_exchange, r.row_after_at_exchange + 0.05);
}

TEST(LammpsImport, TemperTableReadingIsMeasuredOnTheRun) { expect_temper_reading(lammps_dir); }

// GROMACS replicas stay at their temperature; walkers are the configurations they pass on.
TEST(GromacsImport, DemultiplexesTheRecordedRunWithItsExchanges) {
  const ImportedRun run = vorpel::import::import_gromacs(gromacs_request(gromacs_dir));
  ASSERT_EQ(run.u_kn.extent(1), 4);
  ASSERT_EQ(run.u_kn.extent(2), 49);
  EXPECT_EQ(run.units, "kJ/mol");
  EXPECT_EQ(run.kb, 0.00831446261815324);
  EXPECT_EQ(run.temperatures, (std::vector<double>{300.0, 310.0, 320.0, 330.0}));
  EXPECT_EQ(run.time_n.front(), 0.1);

  std::vector<vorpel::import::detail::Table> energies;
  for (int d = 0; d < 4; ++d) {
    energies.push_back(
        vorpel::import::detail::read_table((gromacs_dir / ("r" + std::to_string(d)) / "energy.xvg").string()));
  }
  for (int n = 1; n <= 49; ++n) {
    std::vector<int> seen(4, 0);
    for (int w = 1; w <= 4; ++w) {
      const int l = run.l_kn(w, n);
      ASSERT_GE(l, 1);
      ASSERT_LE(l, 4);
      ++seen[l - 1];
      if (n == 1) {
        EXPECT_EQ(l, w);  // every walker starts in its own replica
      }
      // The energy is the frame of replica l - 1 at the exchange time (0.1 ps per exchange, frames
      // every 0.02 ps: row 5n).
      EXPECT_EQ(run.u_kn(w, n), energies[l - 1].columns[1][static_cast<std::size_t>(5 * n)]);
    }
    ASSERT_EQ(seen, std::vector<int>(4, 1)) << "snapshot " << n;
  }
  // The exchange counts GROMACS itself reports at the end of md.log.
  EXPECT_EQ(run.accepted_l, reported_exchanges(gromacs_dir / "r0" / "md.log"));
  EXPECT_EQ(run.attempts, 49);
}

// Which side of a swap the frame at an exchange step is, measured: a configuration's potential energy
// changes little in one 0.02 ps frame. Following the walkers as imported (the frame at the exchange
// in the old replica, the next frame in the new one) the energy jumps less than staying in the
// replica across the swap; had the frame at the exchange step been written after the swap, the
// reverse would hold for the frame before it. Frames every 0.02 ps, exchanges every 0.1 ps.
void expect_continuous_walkers(const fs::path& dir) {
  const ImportedRun run = vorpel::import::import_gromacs(gromacs_request(dir));
  std::vector<std::vector<double>> e_d;
  for (int d = 0; d < 4; ++d) {
    e_d.push_back(
        vorpel::import::detail::read_table((dir / ("r" + std::to_string(d)) / "energy.xvg").string()).columns[1]);
  }
  double follow = 0.0, stay = 0.0, follow_before = 0.0, stay_before = 0.0;
  int swaps = 0;
  for (int n = 1; n < run.u_kn.extent(2); ++n) {
    for (int w = 1; w <= 4; ++w) {
      const int from = run.l_kn(w, n) - 1;
      const int to = run.l_kn(w, n + 1) - 1;
      if (from == to) continue;
      const auto frame = static_cast<std::size_t>(5 * n);  // the exchange at 0.1 n ps
      follow += std::fabs(e_d[to][frame + 1] - e_d[from][frame]);
      stay += std::fabs(e_d[from][frame + 1] - e_d[from][frame]);
      follow_before += std::fabs(e_d[to][frame] - e_d[from][frame - 1]);
      stay_before += std::fabs(e_d[from][frame] - e_d[from][frame - 1]);
      ++swaps;
    }
  }
  // Over seven exchange seeds of this run: follow/stay 0.44-0.71, and 1.26-2.40 the frame before.
  ASSERT_GT(swaps, 20);
  EXPECT_LT(follow, 0.9 * stay);
  EXPECT_GT(follow_before, 1.1 * stay_before);
}

TEST(GromacsImport, WalkersAreContinuousAcrossSwaps) { expect_continuous_walkers(gromacs_dir); }

// A scratch copy of a recorded run that a case may spoil.
struct Spoiled {
  std::string name;
  std::function<void(const fs::path&)> spoil;
  std::string file;     // the file the error names, relative to the copy ("" for an option)
  std::string message;  // a part of the message
};

void replace_text(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

void replace_in(const fs::path& path, const std::string& from, const std::string& to) {
  std::string text = read_text(path);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  write_text(path, text);
}

void replace_all(const fs::path& path, const std::string& from, const std::string& to) {
  std::string text = read_text(path);
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  write_text(path, text);
}

void cut_after(const fs::path& path, const std::string& marker) {
  const std::string text = read_text(path);
  const std::size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << marker;
  write_text(path, text.substr(0, at + marker.size()));
}

// Drops every line containing `text`.
void drop_lines(const fs::path& path, const std::string& text) {
  std::istringstream in(read_text(path));
  std::string kept, line;
  while (std::getline(in, line)) {
    if (line.find(text) == std::string::npos) kept += line + "\n";
  }
  write_text(path, kept);
}

void expect_refused(const Spoiled& c, const fs::path& source, const std::function<ImportedRun(const fs::path&)>& run) {
  SCOPED_TRACE(c.name);
  Scratch scratch("import-" + c.name);
  const fs::path copy = scratch / "run";
  fs::copy(source, copy, fs::copy_options::recursive);
  c.spoil(copy);
  try {
    run(copy);
    ADD_FAILURE() << "accepted";
  } catch (const textio::RunTimeError& error) {
    EXPECT_EQ(error.path(), c.file.empty() || c.file.starts_with("--") ? c.file : (copy / c.file).string());
    EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
  }
}

TEST(LammpsImport, RefusesBrokenRuns) {
  const std::vector<Spoiled> cases = {
      {"truncated-table", [](const fs::path& d) { cut_after(d / "log.lammps", "\n20000 "); }, "log.lammps",
       "is incomplete"},
      {"table-short", [](const fs::path& d) { cut_after(d / "log.lammps", "\n1300 0 1 3 2\n"); }, "log.lammps",
       "holds 3 of the 200 exchange attempts"},
      {"not-master-log",
       [](const fs::path& d) {
         fs::copy_file(d / "log.lammps.0", d / "log.lammps", fs::copy_options::overwrite_existing);
       },
       "log.lammps", "give the master log"},
      {"partition-missing", [](const fs::path& d) { fs::remove(d / "log.lammps.2"); }, "log.lammps.2",
       "the log of partition 2 is missing"},
      {"not-a-permutation",
       [](const fs::path& d) { replace_in(d / "log.lammps", "\n1300 0 1 3 2\n", "\n1300 0 1 3 3\n"); }, "log.lammps",
       "(step 1300) is not a permutation of 0..3"},
      {"partition-truncated", [](const fs::path& d) { cut_after(d / "log.lammps.1", "\n   15000 "); }, "log.lammps.1",
       "no \"Loop time\""},
      {"thermo-misses-an-exchange", [](const fs::path& d) { drop_lines(d / "log.lammps.3", "   12000   "); },
       "log.lammps.3", "has no row at step 12000"},
      {"other-run",
       [](const fs::path& d) {
         replace_in(d / "log.lammps.1", "temper          20000 100 0.84", "temper          10000 100 0.84");
       },
       "log.lammps.1", "differs from partition 0's"},
      {"units",
       [](const fs::path& d) {
         for (int p = 0; p < 4; ++p)
           replace_in(d / ("log.lammps." + std::to_string(p)), "\nunits           lj", "\nunits           cgs");
       },
       "log.lammps.0", "units cgs are not read"},
      {"nan", [](const fs::path& d) { replace_in(d / "log.lammps.0", "-5.7366566", "nan"); }, "log.lammps.0",
       "line 98: \"PotEng\" is nan at step 1100"},
      {"partition-log-twice",
       [](const fs::path& d) {
         write_text(d / "log.lammps.2", read_text(d / "log.lammps.2") + read_text(d / "log.lammps.2"));
       },
       "log.lammps.2", "a second \"LAMMPS (\" header: is it two logs concatenated?"},
      {"master-log-twice",
       [](const fs::path& d) {
         write_text(d / "log.lammps", read_text(d / "log.lammps") + read_text(d / "log.lammps"));
       },
       "log.lammps", "a second \"LAMMPS (\" header"},
      {"temper-grem", [](const fs::path& d) { replace_all(d / "log.lammps.1", "\ntemper ", "\ntemper/grem "); },
       "log.lammps.1", "temper/grem is not read"},
  };
  for (const Spoiled& c : cases) expect_refused(c, lammps_dir, [](const fs::path& d) { return import_lammps(d); });

  // A column that thermo_modify norm may or may not have divided by the atom count.
  Request request;
  request.energy_column = "Press";
  try {
    import_lammps(lammps_dir, request);
    ADD_FAILURE() << "accepted a normalised column of unknown kind";
  } catch (const textio::RunTimeError& error) {
    EXPECT_NE(error.message().find("thermo_modify norm no"), std::string::npos) << error.message();
  }
}

TEST(GromacsImport, RefusesBrokenRuns) {
  const std::vector<Spoiled> cases = {
      {"truncated-log",
       [](const fs::path& d) { cut_after(d / "r0/md.log", "Replica exchange at step 1500 time 3.00000\n"); },
       "r0/md.log", "the last exchange has no \"Repl ex\" line: is the log truncated?"},
      {"unfinished", [](const fs::path& d) { cut_after(d / "r0/md.log", "Repl pr   .06       .04\n"); }, "r0/md.log",
       "has no replica exchange statistics at its end"},
      {"not-a-permutation",
       [](const fs::path& d) { replace_in(d / "r0/md.log", "Repl ex  0    1    2 x  3", "Repl ex  0    1 x  2 x  3"); },
       "r0/md.log", "do not form a permutation"},
      // Found by fuzzing: a fifth replica swapped beyond the ladder.
      {"beyond-the-ladder",
       [](const fs::path& d) {
         replace_in(d / "r0/md.log", "Repl ex  0    1    2 x  3", "Repl ex  0    1    2    3 x  4");
       },
       "r0/md.log", "do not form a permutation"},
      {"ladder-down",
       [](const fs::path& d) { replace_in(d / "r0/md.log", " 300.0 310.0 320.0 330.0", " 300.0 310.0 340.0 330.0"); },
       "r0/md.log", "the ladder does not increase"},
      {"no-ladder", [](const fs::path& d) { replace_in(d / "r0/md.log", "Replica exchange in temperature\n", "\n"); },
       "r0/md.log", "has no \"Replica exchange in temperature\""},
      {"missed-exchange",
       [](const fs::path& d) {
         replace_in(d / "r0/md.log", "exchange at step 1000 time", "exchange at step 1010 time");
       },
       "r0/md.log", "not one exchange interval"},
      {"energies-cut", [](const fs::path& d) { cut_after(d / "r2/energy.xvg", "\n    3.000000  "); }, "r2/energy.xvg",
       "is incomplete"},
      {"energies-short",
       [](const fs::path& d) {
         cut_after(d / "r2/energy.xvg", "\n    3.000000  -7768.603516  314.372742  -546.324280\n");
       },
       "r2/energy.xvg", "ends at ps 3, before the snapshot at ps 3.1"},
      {"sampling-off-the-exchanges", [](const fs::path& d) { drop_lines(d / "r1/energy.xvg", "0.100000  "); },
       "r1/energy.xvg", "has no row at ps 0.1, an exchange: its sampling interval"},
      {"wrong-column",
       [](const fs::path& d) { replace_in(d / "r3/energy.xvg", "legend \"Potential\"", "legend \"LJ (SR)\""); },
       "--energy-column", "has no column \"Potential\" (it has LJ (SR), Temperature, Pressure)"},
      {"energy-nan", [](const fs::path& d) { replace_in(d / "r1/energy.xvg", "-6959.845703", "-nan"); },
       "r1/energy.xvg", "line 32: \"Potential\" is -nan at ps 0.1"},
      {"log-twice",
       [](const fs::path& d) { write_text(d / "r0/md.log", read_text(d / "r0/md.log") + read_text(d / "r0/md.log")); },
       "r0/md.log", "a second replica exchange from step 50"},
  };
  for (const Spoiled& c : cases) {
    expect_refused(c, gromacs_dir,
                   [](const fs::path& d) { return vorpel::import::import_gromacs(gromacs_request(d)); });
  }

  Request request = gromacs_request(gromacs_dir);
  request.energies.pop_back();
  try {
    vorpel::import::import_gromacs(request);
    ADD_FAILURE() << "accepted three energy files for four replicas";
  } catch (const textio::RunTimeError& error) {
    EXPECT_EQ(error.path(), "--energies");
    EXPECT_NE(error.message().find("gives 3 files for 4 replicas"), std::string::npos) << error.message();
  }
}

// Observables and states come from the engine's own output or from separate series files, one per
// replica, demultiplexed like the energies; the state is binned and kept as read.
TEST(GromacsImport, ObservableAndStateFollowTheWalkers) {
  Request request = gromacs_request(gromacs_dir);
  request.observable = vorpel::import::parse_series_source(
      {(gromacs_dir / "r%p" / "energy.xvg").string() + ":Temperature"}, "--observable");
  request.state =
      vorpel::import::parse_series_source({(gromacs_dir / "r%p" / "energy.xvg").string() + ":4"}, "--state");
  request.binning = vorpel::import::StateBinning{-6000.0, 6000.0, 12, false};
  const ImportedRun run = vorpel::import::import_gromacs(request);
  const auto pressure = vorpel::import::detail::read_table((gromacs_dir / "r2" / "energy.xvg").string()).columns[3];
  for (int n = 1; n <= 49; ++n) {
    for (int w = 1; w <= 4; ++w) {
      if (run.l_kn(w, n) != 3) continue;
      EXPECT_EQ((*run.x_kn)(w, n), pressure[static_cast<std::size_t>(5 * n)]);
      EXPECT_EQ((*run.psi_kn)(w, n), vorpel::import::state_bin(*request.binning, (*run.x_kn)(w, n)));
    }
  }
  ASSERT_TRUE(run.a_kn);
  EXPECT_GT((*run.a_kn)(1, 49), 250.0);  // a kinetic temperature in kelvin, not an energy

  request.binning = vorpel::import::StateBinning{-100.0, 100.0, 4, false};
  try {
    vorpel::import::import_gromacs(request);
    ADD_FAILURE() << "binned a value outside the range";
  } catch (const textio::RunTimeError& error) {
    EXPECT_NE(error.message().find("lies outside --state-range -100:100 (widen the range"), std::string::npos)
        << error.message();
  }
}

// An mdrun continued with -cpi appends a second replica exchange section to md.log (testdata/gromacs/
// appended: 300, 307.25, 314.5, 322.125 K, stopped at 1 ps and continued to 2 ps): both are read as one
// run, every swap in its "Repl ex" lines counted once. From this one replica's log the ladder is its
// line, rounded to 0.1 K, and said so.
TEST(GromacsImport, AppendedContinuationIsOneRun) {
  const fs::path dir = gromacs_dir / "appended";
  Request request;
  request.logs = {(dir / "md.log").string()};
  request.energies = {(dir / "energy%p.xvg").string()};
  const ImportedRun run = vorpel::import::import_gromacs(request);
  ASSERT_EQ(run.u_kn.extent(2), 19);
  EXPECT_EQ(run.temperatures, (std::vector<double>{300.0, 307.2, 314.5, 322.1}));
  EXPECT_TRUE(std::any_of(run.undone.begin(), run.undone.end(),
                          [](const std::string& u) { return u.find("rounds to 0.1 K") != std::string::npos; }));
  std::istringstream log(read_text(dir / "md.log"));
  std::vector<std::int32_t> swaps(3, 0);
  int headers = 0;
  for (std::string line; std::getline(log, line);) {
    headers += line == "Replica exchange in temperature";
    if (!line.starts_with("Repl ex")) continue;
    for (std::size_t at = line.find(" x "); at != std::string::npos; at = line.find(" x ", at + 1)) {
      ++swaps[static_cast<std::size_t>(line[at - 1] - '0')];
    }
  }
  EXPECT_EQ(headers, 2);
  EXPECT_EQ(run.accepted_l, swaps);
  std::vector<vorpel::import::detail::Table> energies;
  for (int d = 0; d < 4; ++d) {
    energies.push_back(vorpel::import::detail::read_table((dir / ("energy" + std::to_string(d) + ".xvg")).string()));
  }
  for (int n = 1; n <= 19; ++n) {
    for (int w = 1; w <= 4; ++w) {
      const int l = run.l_kn(w, n);
      ASSERT_EQ(run.u_kn(w, n), energies[static_cast<std::size_t>(l - 1)].columns[1][static_cast<std::size_t>(5 * n)]);
    }
  }

  // The continuation's first exchange lost: its walkers cannot be followed.
  Scratch scratch("import-appended-gap");
  fs::copy(dir, scratch / "run", fs::copy_options::recursive);
  replace_in(scratch / "run/md.log",
             "Replica exchange at step 500 time 1.00000\nRepl ex  0    1 x  2    3\nRepl pr        1.0     \n\n", "");
  replace_in(scratch / "run/md.log", "Repl  10 attempts, 5 odd, 5 even", "Repl  9 attempts, 5 odd, 4 even");
  request.logs = {(scratch / "run/md.log").string()};
  try {
    vorpel::import::import_gromacs(request);
    ADD_FAILURE() << "joined parts with an exchange missing";
  } catch (const textio::RunTimeError& error) {
    EXPECT_EQ(error.path(), (scratch / "run/md.log").string());
    EXPECT_NE(error.message().find(": the exchanges jump from step 450 to step 550: is a part of the continued run "
                                   "missing"),
              std::string::npos)
        << error.message();
  }
}

// The files of an import, by name.
std::map<std::string, std::string> files_of(const ImportedRun& run, vorpel::import::FileFormat format,
                                            std::int32_t threads) {
  std::map<std::string, std::string> files;
  for (auto& [name, content] : vorpel::import::render_files(run, format, threads)) files[name] = std::move(content);
  return files;
}

// Per-replica files are read, and the text files written, on several threads: the run and every byte
// of its files are those of one thread, for the engines' runs with an observable and a state.
TEST(ImportThreads, SameFilesForEveryThreadCount) {
  using vorpel::import::FileFormat;
  Request lammps;
  lammps.logs = {(lammps_dir / "log.lammps").string()};
  lammps.observable =
      vorpel::import::parse_series_source({(lammps_dir / "log.lammps.%p").string() + ":Press"}, "--observable");
  Request gromacs = gromacs_request(gromacs_dir);
  gromacs.state =
      vorpel::import::parse_series_source({(gromacs_dir / "r%p" / "energy.xvg").string() + ":4"}, "--state");
  gromacs.binning = vorpel::import::StateBinning{-6000.0, 6000.0, 12, false};
  const std::vector<std::pair<std::string, std::function<ImportedRun(const Request&)>>> engines = {
      {"lammps", [&](const Request& r) { return vorpel::import::import_lammps(r); }},
      {"gromacs", [&](const Request& r) { return vorpel::import::import_gromacs(r); }}};
  for (const auto& [name, import] : engines) {
    SCOPED_TRACE(name);
    Request request = name == "lammps" ? lammps : gromacs;
    request.threads = 1;
    const ImportedRun one = import(request);
    const auto text = files_of(one, FileFormat::text, 1);
    const auto npy = files_of(one, FileFormat::npy, 1);
    for (const std::int32_t threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      request.threads = threads;
      const ImportedRun many = import(request);
      EXPECT_EQ(many.sources, one.sources);
      EXPECT_EQ(files_of(many, FileFormat::text, threads), text);
      EXPECT_EQ(files_of(many, FileFormat::npy, threads), npy);
    }
  }
}

// Long text files are written in blocks of snapshots on several threads and joined in order: the
// bytes are every snapshot's line of walker values, in free format, from first to last.
TEST(ImportThreads, TextFilesJoinTheirBlocksInOrder) {
  ImportedRun run = import_lammps(lammps_dir);
  const std::int32_t k = 5, n = 60000;  // several blocks of lines
  run.u_kn = vorpel::Array2<double>(k, n);
  run.l_kn = vorpel::Array2<std::int32_t>(k, n);
  std::mt19937_64 random(7);
  for (std::int32_t s = 1; s <= n; ++s) {
    for (std::int32_t w = 1; w <= k; ++w) {
      const double bits_value = std::bit_cast<double>(random());
      run.u_kn(w, s) = s % 7 == 0 && std::isfinite(bits_value) ? bits_value : -6.0 + 1e-3 * s + w;
      run.l_kn(w, s) = (s + w) % k + 1 - (s % 11 == 0 ? 2147483647 : 0);
    }
  }
  run.l_kn(1, 1) = -2147483647 - 1;
  std::string energies, indices;
  for (std::int32_t s = 1; s <= n; ++s) {
    for (std::int32_t w = 1; w <= k; ++w) {
      const char end = w < k ? ' ' : '\n';
      energies += textio::free_real(run.u_kn(w, s)) + end;
      indices += std::to_string(run.l_kn(w, s)) + end;
    }
  }
  for (const std::int32_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const auto files = files_of(run, vorpel::import::FileFormat::text, threads);
    EXPECT_TRUE(files.at("energies.dat") == energies);
    EXPECT_TRUE(files.at("temp_index.dat") == indices);
  }
}

// Two broken partitions, or replicas, or a broken master log or md.log with them: the refusal is the
// one that reading the files in order meets first, whichever thread finishes first.
TEST(ImportThreads, RefusalIsTheFirstInOrder) {
  Scratch scratch("import-threads-refusal");
  fs::copy(lammps_dir, scratch / "lammps", fs::copy_options::recursive);
  fs::copy(gromacs_dir, scratch / "gromacs", fs::copy_options::recursive);
  cut_after(scratch / "lammps/log.lammps.1", "\n   15000 ");
  fs::remove(scratch / "lammps/log.lammps.3");
  fs::copy(scratch / "lammps", scratch / "master", fs::copy_options::recursive);
  replace_in(scratch / "master/log.lammps", "\n1300 0 1 3 2\n", "\n1300 0 1 3 3\n");
  replace_in(scratch / "gromacs/r1/energy.xvg", "    0.020000  ", "    0.020000  x");
  write_text(scratch / "gromacs/r2/energy.xvg", "");
  fs::copy(scratch / "gromacs", scratch / "md", fs::copy_options::recursive);
  cut_after(scratch / "md/r0/md.log", "Replica exchange at step 1500 time 3.00000\n");
  for (const std::int32_t threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    try {
      Request request;
      request.threads = threads;
      import_lammps(scratch / "lammps", request);
      ADD_FAILURE() << "accepted";
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.path(), (scratch / "lammps/log.lammps.1").string());
      EXPECT_NE(error.message().find("no \"Loop time\""), std::string::npos) << error.message();
    }
    try {
      Request request;
      request.threads = threads;
      import_lammps(scratch / "master", request);
      ADD_FAILURE() << "accepted";
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.path(), (scratch / "master/log.lammps").string());
      EXPECT_NE(error.message().find("is not a permutation"), std::string::npos) << error.message();
    }
    try {
      Request request = gromacs_request(scratch / "gromacs");
      request.threads = threads;
      vorpel::import::import_gromacs(request);
      ADD_FAILURE() << "accepted";
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.path(), (scratch / "gromacs/r1/energy.xvg").string());
      EXPECT_NE(error.message().find("is not a row of 4 numbers"), std::string::npos) << error.message();
    }
    try {
      Request request = gromacs_request(scratch / "md");
      request.threads = threads;
      vorpel::import::import_gromacs(request);
      ADD_FAILURE() << "accepted";
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.path(), (scratch / "md/r0/md.log").string());
      EXPECT_NE(error.message().find("is the log truncated?"), std::string::npos) << error.message();
    }
  }
}

TEST(StateBins, EqualWidthsWrappedWhenPeriodic) {
  const vorpel::import::StateBinning angle{-180.0, 180.0, 36, true};
  const vorpel::import::StateBinning line{0.0, 1.0, 4, false};
  const struct {
    const vorpel::import::StateBinning* binning;
    double x;
    std::int32_t bin;
  } cases[] = {
      {&angle, -180.0, 1},   {&angle, -170.0, 2},   {&angle, 179.9, 36},
      {&angle, 180.0, 1},    {&angle, 190.0, 2},    {&angle, -190.0, 36},
      {&angle, 540.0, 1},    {&angle, -1e-300, 19}, {&angle, std::nextafter(-180.0, -200.0), 36},
      {&line, 0.0, 1},       {&line, 0.25, 2},      {&line, 1.0, 4},
      {&line, 1.0000001, 0}, {&line, -0.1, 0},      {&line, NAN, 0},
      {&angle, INFINITY, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorpel::import::state_bin(*c.binning, c.x), c.bin) << c.x;
  }
  const std::vector<double> x = {0.1, 0.9, 1.5, -0.2};
  std::vector<std::int32_t> bins(x.size());
  EXPECT_EQ(vorpel::bin_coordinates(line, x, bins), 2u);  // the first outside
  EXPECT_EQ(bins, (std::vector<std::int32_t>{1, 4, 0, 0}));
  EXPECT_EQ(vorpel::bin_coordinates(line, std::span(x).first(2), bins), 2u);  // none outside: the size
}

TEST(SeriesTables, ColumnsByNameOrNumber) {
  Scratch scratch("import-tables");
  write_text(scratch / "dihedral.dat",
             "# Time-averaged data for fix phi\n# TimeStep c_phi c_psi\n100 -60.5 120\n200 -58 121\n");
  const auto table = vorpel::import::detail::read_table((scratch / "dihedral.dat").string());
  EXPECT_EQ(vorpel::import::detail::find_column(table, "c_psi", "--state"), 2u);
  EXPECT_EQ(vorpel::import::detail::find_column(table, "", "--state"), 1u);
  EXPECT_EQ(vorpel::import::detail::find_column(table, "3", "--state"), 2u);
  EXPECT_THROW(vorpel::import::detail::find_column(table, "1", "--state"), textio::RunTimeError);
  EXPECT_THROW(vorpel::import::detail::find_column(table, "4", "--state"), textio::RunTimeError);
  EXPECT_EQ(vorpel::import::detail::sample(table, 1, {200.0}, 0.5, "step"), std::vector<double>{-58.0});

  const auto source = vorpel::import::parse_series_source({"runs:a/phi.%p.dat", "x.dat:c_phi"}, "--state");
  EXPECT_EQ(source.files, (std::vector<std::string>{"runs:a/phi.%p.dat", "x.dat"}));
  EXPECT_EQ(source.column, "c_phi");
  EXPECT_THROW(vorpel::import::parse_series_source({"a.dat:2", "b.dat:3"}, "--state"), textio::RunTimeError);
}

// Files are read whole into buffers a thread keeps for its next file (of a MiB and more mapped, less
// from the heap): files below and above that size, one after another on one thread, larger ones after
// smaller and a cut last line, each gives exactly its own lines.
TEST(SeriesTables, FilesOfEverySizeReadWhole) {
  Scratch scratch("import-sizes");
  const struct {
    std::size_t rows;
    bool cut;  // the last line without its line end
  } cases[] = {{40000, false}, {150000, false}, {90000, true}, {150001, true}, {10, false}, {200000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + (c.cut ? " rows, cut" : " rows"));
    std::string text;
    for (std::size_t i = 0; i < c.rows; ++i) text += std::to_string(i) + " " + std::to_string(i % 997) + ".25\n";
    if (c.cut) text.pop_back();
    write_text(scratch / "series.dat", text);
    const auto file = vorpel::import::detail::read_lines((scratch / "series.dat").string());
    EXPECT_EQ(file.complete, !c.cut);
    ASSERT_EQ(file.lines.size(), c.rows);
    std::string back;
    for (const std::string_view line : file.lines) (back += line) += '\n';
    if (c.cut) back.pop_back();
    EXPECT_TRUE(back == text);
  }
}

// A reader keeps the values of the columns it is asked for (and the time), by name or number, and
// still refuses a row with a word that is not a number in any column. Legends that come after the
// first row name the columns only then: the table keeps them all.
TEST(SeriesTables, OnlyWantedColumnsKept) {
  Scratch scratch("import-kept");
  const std::string xvg = "@ s0 legend \"Potential\"\n@ s1 legend \"Pressure\"\n0 -5 1.5\n1 -6 2.5\n";
  write_text(scratch / "energy.xvg", xvg);
  write_text(scratch / "late.xvg", "0 -5 1.5\n@ s0 legend \"Potential\"\n@ s1 legend \"Pressure\"\n1 -6 2.5\n");
  const struct {
    const char* file;
    vorpel::import::detail::Wanted wanted;
    std::vector<std::size_t> sizes;  // of every column
  } cases[] = {
      {"energy.xvg", {"Pressure"}, {2, 0, 2}}, {"energy.xvg", {"2"}, {2, 2, 0}},
      {"energy.xvg", {""}, {2, 2, 0}},         {"energy.xvg", {"Potential", "Volume"}, {2, 2, 0}},
      {"energy.xvg", {}, {2, 2, 2}},           {"late.xvg", {"Pressure"}, {2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.wanted.empty() ? "all" : c.wanted[0]));
    const auto table = vorpel::import::detail::read_table((scratch / c.file).string(), "", c.wanted);
    std::vector<std::size_t> sizes;
    for (const auto& column : table.columns) sizes.push_back(column.size());
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(table.names, (std::vector<std::string>{"", "Potential", "Pressure"}));
  }
  write_text(scratch / "energy.xvg", xvg + "2 -7 x\n");
  try {
    vorpel::import::detail::read_table((scratch / "energy.xvg").string(), "", {"Potential"});
    ADD_FAILURE() << "accepted a word that is not a number in a column not kept";
  } catch (const textio::RunTimeError& error) {
    EXPECT_NE(error.message().find("line 5 is not a row of 3 numbers"), std::string::npos) << error.message();
  }
}

// Columns not kept are only checked: the check takes exactly the words the parser takes, on a table
// of edge cases and on random words of number characters.
TEST(SeriesTables, NumberCheckAgreesWithTheParser) {
  const auto agree = [](const std::string& word) {
    double value = 0.0;
    EXPECT_EQ(vorpel::import::detail::is_real(word), vorpel::import::detail::parse_real(word, value)) << word;
  };
  for (const char* word : {"5",
                           "-5",
                           "+5",
                           "+-5",
                           "-+5",
                           "++5",
                           "5.",
                           ".5",
                           "-.5",
                           "+.5",
                           ".",
                           "-",
                           "+",
                           "",
                           "-6.1422035",
                           "1e5",
                           "1E+05",
                           "1e-5",
                           "1e",
                           "1e+",
                           "1.5e-3x",
                           "e5",
                           "1e249",
                           "1e250",
                           "1e-249",
                           "1e400",
                           "1e-400",
                           "1e0249",
                           "0x1p3",
                           "inf",
                           "-Infinity",
                           "nan",
                           "nan(1)",
                           "1..5",
                           "1.5.",
                           "5-3",
                           "0.000000000000000000000000000001e-249",
                           "123456789012345678901234567890e249",
                           "1234567890123456789012345678901e249",
                           "1,5",
                           "1_5"}) {
    agree(word);
  }
  std::mt19937_64 random(11);
  const std::string alphabet = "0123456789.eE+-";
  for (int i = 0; i < 200000; ++i) {
    std::string word(random() % 8 + 1, ' ');
    for (char& c : word) c = alphabet[random() % alphabet.size()];
    agree(word);
  }
}

// Short decimals are converted without std::from_chars: the same bits (and the same refusals) as it,
// on the edges of that path (19 digits, 2^53, powers of ten of ±22) and on random decimals.
TEST(SeriesTables, ShortDecimalsReadAsFromChars) {
  const auto same = [](const std::string& word) {
    double ours = 0.0, theirs = 0.0;
    const auto result = std::from_chars(word.data(), word.data() + word.size(), theirs);
    const bool taken = result.ec == std::errc() && result.ptr == word.data() + word.size();
    ASSERT_EQ(vorpel::import::detail::parse_real(word, ours), taken) << word;
    if (taken) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(ours), std::bit_cast<std::uint64_t>(theirs)) << word;
    }
  };
  for (const char* word : {"0",
                           "-0",
                           "-0.0",
                           "0.000",
                           "9007199254740992",
                           "9007199254740993",
                           "900719925474099.3",
                           "1234567890123456789",
                           "12345678901234567890",
                           "1e22",
                           "1e23",
                           "1e-22",
                           "1e-23",
                           "4.9e-324",
                           "1.7976931348623157e308",
                           "-6.1422035",
                           "1.5e-3",
                           "1e",
                           "1e-",
                           "1e0001",
                           ".5",
                           "5.",
                           "-",
                           ".",
                           "0.1",
                           "0.3",
                           "2.2250738585072014e-308",
                           "123.456e-20",
                           "1E+05"}) {
    same(word);
  }
  std::mt19937_64 random(13);
  for (int i = 0; i < 200000; ++i) {
    std::string word = random() % 2 ? "-" : "";
    const int before = static_cast<int>(random() % 10), after = static_cast<int>(random() % 12);
    for (int d = 0; d < before; ++d) word += static_cast<char>('0' + random() % 10);
    if (after > 0 || random() % 2) word += '.';
    for (int d = 0; d < after; ++d) word += static_cast<char>('0' + random() % 10);
    if (random() % 3 == 0) word += "e" + std::to_string(static_cast<int>(random() % 61) - 30);
    same(word);
  }
}

// The units style decides the energy unit, kB and whether thermo output is per atom; an explicit
// thermo_modify norm after the last thermo_style wins. The recorded run with its logs edited.
TEST(LammpsImport, UnitsAndNormalisationFromTheLogs) {
  const double pe = -5.7366566;  // PotEng of partition 0 at step 1100, as printed
  const struct {
    std::string name;
    std::string units;
    std::string thermo_modify;  // added after thermo_style
    std::string expected_units;
    double kb;
    double u;
  } cases[] = {
      {"lj", "lj", "", "kT", 1.0, pe * 108.0},
      {"lj-norm-no", "lj", "thermo_modify   norm no", "kT", 1.0, pe},
      {"real", "real", "", "kcal/mol", 0.0019872042586408316, pe},
      {"real-norm-yes", "real", "thermo_modify   lost ignore norm yes", "kcal/mol", 0.0019872042586408316, pe * 108.0},
      {"metal", "metal", "", "kJ/mol", 0.00831446261815324, pe * 96.48533212331002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch("import-units-" + c.name);
    fs::copy(lammps_dir, scratch / "run", fs::copy_options::recursive);
    for (int p = 0; p < 4; ++p) {
      const fs::path log = scratch / "run" / ("log.lammps." + std::to_string(p));
      replace_in(log, "\nunits           lj\n", "\nunits           " + c.units + "\n");
      if (!c.thermo_modify.empty()) {
        replace_in(log, "\nthermo          50\n", "\n" + c.thermo_modify + "\nthermo          50\n");
      }
    }
    const ImportedRun run = import_lammps(scratch / "run");
    EXPECT_EQ(run.units, c.expected_units);
    EXPECT_EQ(run.kb, c.kb);
    EXPECT_EQ(run.u_kn(1, 1), c.u);
  }
}

// --from leaves the equilibration out: the later snapshots keep their walkers, indices and energies.
TEST(LammpsImport, FromLeavesOutTheEarlySnapshots) {
  const ImportedRun whole = import_lammps(lammps_dir);
  Request request;
  request.from = 5000.0;
  const ImportedRun later = import_lammps(lammps_dir, request);
  ASSERT_EQ(later.u_kn.extent(2), 161);  // steps 5000, 5100, ..., 21000
  EXPECT_EQ(later.time_n.front(), 5000.0);
  for (int n = 1; n <= 161; ++n) {
    for (int w = 1; w <= 4; ++w) {
      ASSERT_EQ(later.u_kn(w, n), whole.u_kn(w, n + 39));
      ASSERT_EQ(later.l_kn(w, n), whole.l_kn(w, n + 39));
    }
  }
  EXPECT_EQ(later.accepted_l, whole.accepted_l);
  request.from = 21001.0;
  EXPECT_THROW(import_lammps(lammps_dir, request), textio::RunTimeError);
}

// Adds `by` to the step of every table and thermo row of a log (lines whose first word is an integer
// followed by more numbers), as if the run had started later.
void shift_steps(const fs::path& path, long by) {
  std::istringstream in(read_text(path));
  std::string out, line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    long step = 0;
    std::string rest;
    const std::size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos && std::isdigit(static_cast<unsigned char>(line[first])) && words >> step &&
        std::getline(words, rest) && !rest.empty() && line.find("atoms") == std::string::npos) {
      line = line.substr(0, first) + std::to_string(step + by) + rest;
    }
    out += line + "\n";
  }
  write_text(path, out);
}

const fs::path chain_dir = lammps_dir / "chain";

Request chain_request(const fs::path& dir, const std::vector<std::string>& parts) {
  Request request;
  for (const std::string& part : parts) request.logs.push_back((dir / part / "log.lammps").string());
  request.units = "lj";
  return request;
}

// The recorded restart chain (part 2 from read_restart, no units line, temper's ${idx}): one run of
// both parts' snapshots, each with its own table's temperatures.
TEST(LammpsImport, RestartChainJoinsItsParts) {
  const ImportedRun run = vorpel::import::import_lammps(chain_request(chain_dir, {"first", "second"}));
  const MasterTable first = master_table(chain_dir / "first/log.lammps");
  const MasterTable second = master_table(chain_dir / "second/log.lammps");
  ASSERT_EQ(run.u_kn.extent(2), 20);
  EXPECT_EQ(run.time_n.front(), 300.0);
  EXPECT_EQ(run.time_n.back(), 2200.0);
  EXPECT_EQ(run.attempts, 20);
  for (int n = 1; n <= 20; ++n) {
    const auto& row =
        n <= 10 ? first.rows[static_cast<std::size_t>(n - 1)] : second.rows[static_cast<std::size_t>(n - 11)];
    for (int w = 1; w <= 4; ++w) ASSERT_EQ(run.l_kn(w, n), row[static_cast<std::size_t>(w - 1)] + 1) << n;
  }
  // "    1200   0.82177356   -5.5433238 ..." in second/log.lammps.1 (per atom: 108 atoms)
  EXPECT_EQ(run.u_kn(2, 10), -5.5433238 * 108.0);
  EXPECT_EQ(run.units, "kT");

  // An observable from both parts' logs, one %p name each: at the restart step the first part's row,
  // printed before that step's swap ("1200 0.78442021 -5.5433238 -4.3775882 1.3378479"), not the
  // second's, printed after the swap scaled the velocities ("1200 0.82177356 ... 1.3690896").
  Request observed = chain_request(chain_dir, {"first", "second"});
  observed.observable = vorpel::import::parse_series_source(
      {(chain_dir / "first/log.lammps.%p").string() + ":Press", (chain_dir / "second/log.lammps.%p").string()},
      "--observable");
  const ImportedRun with = vorpel::import::import_lammps(observed);
  EXPECT_EQ((*with.a_kn)(2, 10), 1.3378479);
  EXPECT_EQ((*with.a_kn)(2, 11), 1.1812913);  // step 1300, the second part
}

TEST(LammpsImport, RefusesChainsThatDoNotJoin) {
  const struct {
    std::string name;
    std::vector<std::string> parts;
    std::function<void(const fs::path&)> spoil;
    std::string units;
    std::string file;
    std::string message;
  } cases[] = {
      {"out-of-order",
       {"second", "first"},
       [](const fs::path&) {},
       "lj",
       "first/log.lammps",
       "line 3: the temperature table starts at step 200, before the one before it ends (step 2200)"},
      {"given-twice",
       {"first", "first"},
       [](const fs::path&) {},
       "lj",
       "first/log.lammps",
       "is the log concatenated twice, or are the logs out of order?"},
      {"no-units",
       {"first", "second"},
       [](const fs::path&) {},
       "",
       "second/log.lammps.0",
       "line 30: no units line before the temper run (a run from read_restart takes the restart file's)"},
      {"other-units",
       {"first", "second"},
       [](const fs::path&) {},
       "real",
       "first/log.lammps.0",
       "the temper run is in units lj, not --units real"},
      {"other-restart",
       {"first", "second"},
       [](const fs::path& d) { replace_in(d / "second/log.lammps.1", "   -5.5433238 ", "   -5.6 "); },
       "lj",
       "second/log.lammps.1",
       "partition 1's temper run starts at step 1200 with PotEng -5.6, where its run before ended with -5.5433238"},
      {"part-missing",
       {"first", "second"},
       [](const fs::path& d) {
         for (const std::string name : {"log.lammps", "log.lammps.0", "log.lammps.1", "log.lammps.2", "log.lammps.3"}) {
           shift_steps(d / "second" / name, 1000);
         }
       },
       "lj",
       "second/log.lammps",
       "line 3: the temperature table starts at step 2200, after the log before it ends (step 1200): is a part of "
       "the restart chain missing?"},
      {"other-ladder",
       {"first", "second"},
       [](const fs::path& d) { replace_all(d / "second/log.lammps.3", "1000 100 0.92 1", "1000 100 0.95 1"); },
       "lj",
       "second/log.lammps.3",
       "this temper run gives partition 3 T = 0.95, the chain's first run T = 0.92"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch("import-chain-" + c.name);
    fs::copy(chain_dir, scratch / "run", fs::copy_options::recursive);
    c.spoil(scratch / "run");
    Request request = chain_request(scratch / "run", c.parts);
    request.units = c.units;
    try {
      vorpel::import::import_lammps(request);
      ADD_FAILURE() << "accepted";
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.path(), (scratch / "run" / c.file).string());
      EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
    }
  }

  // A second part that forgot temper's index argument starts the partitions at their own
  // temperatures: the run is sound, and says so.
  Scratch scratch("import-chain-no-index");
  fs::copy(chain_dir, scratch / "run", fs::copy_options::recursive);
  replace_in(scratch / "run/second/log.lammps", "\n1200 0 2 3 1\n", "\n1200 0 1 2 3\n");
  const ImportedRun run = vorpel::import::import_lammps(chain_request(scratch / "run", {"first", "second"}));
  EXPECT_TRUE(std::any_of(run.undone.begin(), run.undone.end(), [](const std::string& u) {
    return u.find("starts the partitions at other temperatures than the run before ended with") != std::string::npos;
  }));
}

// Under thermo_modify norm yes (the lj default) an extensive observable is made total like PotEng, an
// intensive one is kept, and a compute's column, which may be either, is refused.
TEST(LammpsImport, PerAtomObservablesMadeTotalLikeTheEnergies) {
  const auto observed = [](const fs::path& dir, const std::string& column) {
    Request request;
    request.observable =
        vorpel::import::parse_series_source({(dir / "log.lammps.%p").string() + ":" + column}, "--observable");
    return import_lammps(dir, request);
  };
  const ImportedRun total = observed(lammps_dir, "TotEng");
  EXPECT_EQ((*total.a_kn)(1, 1), -4.4754726 * 108.0);  // step 1100 of log.lammps.0
  EXPECT_EQ(total.per_atom_scaled, (std::vector<std::string>{"energies", "observable"}));
  const ImportedRun temperature = observed(lammps_dir, "Temp");
  EXPECT_EQ((*temperature.a_kn)(1, 1), 0.84864719);
  EXPECT_EQ(temperature.per_atom_scaled, std::vector<std::string>{"energies"});

  Scratch scratch("import-compute-column");
  fs::copy(lammps_dir, scratch / "run", fs::copy_options::recursive);
  for (int p = 0; p < 4; ++p) replace_all(scratch / "run" / ("log.lammps." + std::to_string(p)), " Press ", " c_mine ");
  try {
    observed(scratch / "run", "c_mine");
    ADD_FAILURE() << "took a compute's column as it was";
  } catch (const textio::RunTimeError& error) {
    EXPECT_NE(error.message().find("column \"c_mine\" may or may not be"), std::string::npos) << error.message();
  }
}

// The program: a recorded run imported, then analysed from the folder with the units of run.json.
class ImportProgram : public ::testing::Test {
 protected:
  ProgramRun vorpel(const std::vector<std::string>& args) {
    return run_program(VORPEL_CLI_PATH, args, scratch_.root());
  }
  Scratch scratch_{"import-program"};
};

TEST_F(ImportProgram, LammpsRunImportedAndAnalysed) {
  const ProgramRun imported =
      vorpel({"import", "lammps", "--log", (lammps_dir / "log.lammps").string(), "--out", "lj", "--state",
              (lammps_dir / "log.lammps.%p").string() + ":Press", "--state-range", "-3:7", "--state-bins", "10"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.out.find("accepted swaps per neighbouring pair: 1-2: "), std::string::npos) << imported.out;
  for (const char* name : {"beta.dat", "energies.dat", "temp_index.dat", "state.dat", "psi_state.dat", "run.json"}) {
    EXPECT_TRUE(fs::exists(scratch_ / "lj" / name)) << name;
  }
  EXPECT_EQ(read_text(scratch_ / "lj" / "beta.dat"),
            "1.25\n1.1904761904761905\n1.1363636363636365\n1.0869565217391304\n");
  const vorpel::import::RunRecord record = vorpel::import::read_record((scratch_ / "lj" / "run.json").string());
  EXPECT_EQ(record.units, "kT");
  EXPECT_EQ(record.kb, 1.0);
  EXPECT_EQ(record.state_bins, 10);

  // The run's reduced units and state bins reach the analysis: T* = 0.8 is beta 1.25, the first
  // temperature.
  const ProgramRun analysed = vorpel({"--data", "lj", "--target-temperature", "0.8", "--format", "json"});
  ASSERT_EQ(analysed.status, 0) << analysed.err;
  // A correct run: no warning but the true one that 200 snapshots of four walkers enter the pressure's
  // outer bins a handful of times.
  EXPECT_EQ(analysed.err,
            "vorpel: warning: state bins 3 4 7 were entered fewer than 50 times over all walkers (separate visits: 1 "
            "48 5): the estimator's own dF_i rest on a handful of crossings and may be several times too small, so "
            "each is raised to the least error its visits support, from their number and the spread of their weights "
            "at the target (the driver's report prints the estimator's own). Sample them more: a longer run, or "
            "temperatures at which walkers cross them more often\n");
  EXPECT_NE(analysed.out.find("\"units\": \"kT\""), std::string::npos) << analysed.out;
  EXPECT_NE(analysed.out.find("\"target_beta\": 1.25"), std::string::npos) << analysed.out;
  EXPECT_NE(analysed.out.find("\"state_bins\": 10}"), std::string::npos) << analysed.out;  // the import's bins

  // Imported again without a state: the earlier state files go, or they would be read with the new run.
  const ProgramRun again = vorpel({"import", "lammps", "--log", (lammps_dir / "log.lammps").string(), "--out", "lj"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(fs::exists(scratch_ / "lj" / "psi_state.dat"));
  EXPECT_FALSE(fs::exists(scratch_ / "lj" / "state.dat"));
}

// run.json's units reach `vorpel --data` unless the command line names units or kB; a record with
// units the program does not know is an error naming it, not a silent kcal/mol.
TEST_F(ImportProgram, RunRecordGivesTheUnits) {
  const ProgramRun imported = vorpel({"import", "gromacs", "--log", (gromacs_dir / "r0/md.log").string(), "--energies",
                                      (gromacs_dir / "r%p/energy.xvg").string(), "--out", "water"});
  ASSERT_EQ(imported.status, 0) << imported.err;

  const ProgramRun physical = vorpel({"--data", "water", "--target-temperature", "300", "--format", "json"});
  ASSERT_EQ(physical.status, 0) << physical.err;
  EXPECT_EQ(physical.err, "");  // a correct run: no warning
  EXPECT_NE(physical.out.find("\"warnings\": []"), std::string::npos) << physical.out;
  EXPECT_NE(physical.out.find("\"units\": \"kJ/mol\""), std::string::npos) << physical.out;
  EXPECT_NE(physical.out.find("\"kb\": 0.00831446261815324"), std::string::npos) << physical.out;

  const ProgramRun overridden =
      vorpel({"--data", "water", "--units", "kcal/mol", "--target-temperature", "300", "--format", "json"});
  ASSERT_EQ(overridden.status, 0) << overridden.err;
  EXPECT_NE(overridden.out.find("\"units\": \"kcal/mol\""), std::string::npos) << overridden.out;
  // Field by field: --kb alone keeps the record's units, and the report says where each came from.
  const ProgramRun kb = vorpel({"--data", "water", "--kb", "0.01", "--target-temperature", "300", "--format", "json"});
  ASSERT_EQ(kb.status, 0) << kb.err;
  EXPECT_NE(kb.out.find("\"units\": \"kJ/mol\""), std::string::npos) << kb.out;
  EXPECT_NE(kb.out.find("\"kb\": 0.01,"), std::string::npos) << kb.out;
  const struct {
    std::vector<std::string> given;
    std::string line;
  } origins[] = {
      {{}, " Energies in kJ/mol, kB =  0.00831446261815324 kJ/(mol K) (units from water/run.json)\n"},
      {{"--kb", "0.01"}, " Energies in kJ/mol, kB =  0.01 kJ/(mol K) (units from water/run.json, --kb)\n"},
      {{"--units", "kcal/mol"}, " Energies in kcal/mol, kB =  0.0019872042586408316 kcal/(mol K)\n"},
  };
  for (const auto& o : origins) {
    std::vector<std::string> args = {"--data", "water", "--target-temperature", "300", "-q"};
    args.insert(args.end(), o.given.begin(), o.given.end());
    const ProgramRun text = vorpel(args);
    EXPECT_EQ(text.out.substr(0, text.out.find('\n') + 1), o.line) << text.err;
  }

  replace_in(scratch_ / "water" / "run.json", "\"units\": \"kJ/mol\"", "\"units\": \"eV\"");
  const ProgramRun unknown = vorpel({"--data", "water", "--target-temperature", "300"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("water/run.json: \"units\" is \"eV\", not kcal/mol, kJ/mol or kT (give --units)"),
            std::string::npos)
      << unknown.err;
}

// run.json is JSON: re-indented, reordered or with CRLF line ends it gives the same analysis; every
// field is checked (type, integer, range, version, unknown or repeated keys), and a record that is no
// regular file is refused, never silently passed over.
TEST_F(ImportProgram, RunRecordIsReadAsJsonAndChecked) {
  ASSERT_EQ(vorpel({"import", "lammps", "--log", (lammps_dir / "log.lammps").string(), "--out", "lj", "--state",
                    (lammps_dir / "log.lammps.%p").string() + ":Press", "--state-range", "-3:7", "--state-bins", "10"})
                .status,
            0);
  const fs::path path = scratch_ / "lj" / "run.json";
  const std::string original = read_text(path);
  const std::vector<std::string> analyse = {"--data", "lj", "--target-temperature", "0.8", "--format", "json"};
  const ProgramRun expected = vorpel(analyse);
  ASSERT_EQ(expected.status, 0) << expected.err;

  const std::string python =
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "json.dump(dict(reversed(list(d.items()))), open(sys.argv[1], \"w\"), indent=7)' ";
  const std::vector<std::string> rewrites = {"python3 -m json.tool --indent 5 run.json > re && mv re run.json",
                                             python + "run.json", "sed -i 's/$/\\r/' run.json"};
  for (const std::string& rewrite : rewrites) {
    write_text(path, original);
    ASSERT_EQ(std::system(("cd " + (scratch_ / "lj").string() + " && " + rewrite).c_str()), 0) << rewrite;
    ASSERT_NE(read_text(path), original) << rewrite;
    const ProgramRun rewritten = vorpel(analyse);
    EXPECT_EQ(rewritten.status, 0) << rewrite << rewritten.err;
    EXPECT_EQ(rewritten.out, expected.out) << rewrite;
  }

  struct Case {
    std::string from, to, message;
  };
  const std::vector<Case> cases = {
      {"\"state_bins\": 10", "\"state_bins\": 12.7", "\"state_bins\" is 12.7, not an integer from 1 to 2147483647"},
      {"\"state_bins\": 10", "\"state_bins\": 10.0", "\"state_bins\" is 10.0, not an integer from 1 to 2147483647"},
      {"\"state_bins\": 10", "\"state_bins\": \"10\"", "\"state_bins\" is \"10\", not an integer"},
      {"\"state_bins\": 10", "\"state_bins\": 0", "\"state_bins\" is 0, not an integer from 1"},
      {"\"state_bins\": 10", "\"state_bins\": 99999999999999999999", "\"state_bins\" is 1e+20, not an integer"},
      {"\"kb\": 1.0", "\"kb\": -1", "\"kb\" is -1, not a positive number"},
      {"\"kb\": 1.0", "\"kb\": 1e400", "is not a JSON document: number overflow parsing '1e400'"},
      {"\"kb\": 1.0", "\"kb\": null", "\"kb\" is null, not a positive number"},
      {"\"kb\": 1.0,", "", "has no \"kb\""},
      {"\"version\": 1", "\"version\": 2", "is a run record of version 2; this vorpel reads version 1"},
      {"\"engine\"", "\"colour\": 1, \"engine\"", "has an unknown key \"colour\" (a run record holds version, "},
      {"\"engine\"", "\"units\": \"kT\", \"engine\"", "the key \"units\" appears twice in one object"},
      {"\"state_range\": [\n    -3.0,\n    7.0\n  ]", "\"state_range\": [7, -3]",
       "\"state_range\" is [7,-3], not [lo, hi] with lo < hi"},
      {"\"walkers\": 4", "\"walkers\": 4.5", "\"walkers\" is 4.5, not an integer"},
      {"\"sources\": [", "\"sources\": [7, ", "\"sources\" is [7,"},
      {"{", "[{", "is not a JSON document: parse error"},
      {"}\n", "}\n{}\n", "is not a JSON document: parse error"},
      {"\"engine\": \"lammps\"", "\"engine\": \"\xff\"", "is not a JSON document: parse error"},
      {"{", std::string("\0\x01\x02", 3), "holds a NUL byte at offset 0: binary data, not JSON text"},
      {"\"engine\"", "\"engine\": \"x\", \"units\": \"kJ/mol\", \"kb\": 1}\n\xde\xad\"engine\"",
       "is not a JSON document: parse error"},
  };
  for (const Case& c : cases) {
    std::string text = original;
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    write_text(path, text.replace(at, c.from.size(), c.to));
    const ProgramRun refused = vorpel(analyse);
    EXPECT_EQ(refused.status, 2) << c.to;
    EXPECT_NE(refused.err.find("lj/run.json: " + c.message), std::string::npos) << c.to << "\n" << refused.err;
  }
  write_text(path, "[1, 2]");
  EXPECT_NE(vorpel(analyse).err.find("run.json: holds [1,2], not the object of a run record"), std::string::npos);

  // No regular file: refused before it is opened (a FIFO would wait for a writer).
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_NE(vorpel(analyse).err.find("lj/run.json: is a folder, not a run record"), std::string::npos);
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  const ProgramRun fifo = vorpel(analyse);
  EXPECT_EQ(fifo.status, 2);
  EXPECT_NE(fifo.err.find("lj/run.json: is no regular file, not a run record"), std::string::npos) << fifo.err;
}

// The writer and the reader agree on every field, and text that is no UTF-8 (a path) still gives a
// document that parses.
TEST(RunRecord, WrittenAndReadBack) {
  vorpel::import::RunRecord record;
  record.engine = "gromacs";
  record.units = "kJ/mol";
  record.kb = 0.00831446261815324;
  record.temperatures = {300.15, 310.2};
  record.beta = {0.4, 0.1 + 0.2};
  record.walkers = 2;
  record.snapshots = 2147483647;  // enough to fill the most state bins a record can hold
  record.time_unit = "ps";
  record.first_time = -0.5;
  record.last_time = 3.25;
  record.snapshot = "before the swap";
  record.state_bins = 2147483647;
  record.state_range = std::pair{-1e-300, 1e300};
  record.state_periodic = true;
  record.state_column = "c_psi";
  record.exchange_attempts = 5000000000;
  record.accepted_swaps_by_pair = {3};
  record.undone = {"line \"1\"\n\t"};
  record.sources = {{"log", "r0/md.log"}, {"energies", "caf\xe9/\xff.xvg"}};
  const std::string text = vorpel::import::record_text(record);
  const vorpel::import::RunRecord back = vorpel::import::parse_record(text, "run.json");
  EXPECT_EQ(back.engine, record.engine);
  EXPECT_EQ(back.kb, record.kb);
  EXPECT_EQ(back.temperatures, record.temperatures);
  EXPECT_EQ(back.beta, record.beta);
  EXPECT_EQ(back.first_time, record.first_time);
  EXPECT_EQ(back.state_bins, record.state_bins);
  EXPECT_EQ(back.state_range, record.state_range);
  EXPECT_EQ(back.state_periodic, record.state_periodic);
  EXPECT_EQ(back.state_column, record.state_column);
  EXPECT_EQ(back.exchange_attempts, record.exchange_attempts);
  EXPECT_EQ(back.undone, record.undone);
  EXPECT_EQ(back.sources[0], record.sources[0]);
  EXPECT_EQ(back.sources[1].second, "caf\ufffd/\ufffd.xvg");
}

// The same run as NumPy arrays: the same analysis, bit for bit; the arrays read back to the run's
// values; a text import in the folder before is replaced, not left beside (two forms of one input).
TEST_F(ImportProgram, NumpyArraysGiveTheSameAnalysis) {
  const std::vector<std::string> run = {"import",        "lammps",
                                        "--log",         (lammps_dir / "log.lammps").string(),
                                        "--state",       (lammps_dir / "log.lammps.%p").string() + ":Press",
                                        "--state-range", "-4:8",
                                        "--state-bins",  "12",
                                        "--out",         "lj"};
  ASSERT_EQ(vorpel(run).status, 0);
  const auto analysis = [&] {
    const ProgramRun analysed = vorpel({"--data", "lj", "--target-temperature", "0.86", "--format", "json"});
    EXPECT_EQ(analysed.status, 0) << analysed.err;
    return analysed.out.substr(analysed.out.find("\"sizes\""));
  };
  const std::string text = analysis();
  std::vector<std::string> npy = run;
  npy.insert(npy.end(), {"--format", "npy"});
  const ProgramRun written = vorpel(npy);
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_FALSE(fs::exists(scratch_ / "lj" / "energies.dat"));
  EXPECT_EQ(analysis(), text);

  const ImportedRun imported = import_lammps(lammps_dir);
  const auto energies = textio::read_npy_file<double>((scratch_ / "lj" / "energies.npy").string());
  const auto indices = textio::read_npy_file<std::int32_t>((scratch_ / "lj" / "temp_index.npy").string());
  ASSERT_EQ(energies.rows, 4);
  ASSERT_EQ(energies.values.size(), imported.u_kn.size());
  ASSERT_EQ(indices.values.size(), imported.l_kn.size());
  for (std::size_t i = 0; i < imported.u_kn.size(); ++i) {
    ASSERT_EQ(energies.values.data()[i], imported.u_kn.data()[i]) << i;
    ASSERT_EQ(indices.values.data()[i], imported.l_kn.data()[i]) << i;
  }
}

// The column an import binned into states names the state axis of the plot and the HTML report's
// table (run.json's state_column), unless --state-label names it; another coordinate does not take it.
TEST_F(ImportProgram, TheImportedStateColumnNamesTheStateAxis) {
  ASSERT_EQ(vorpel({"import", "lammps", "--log", (lammps_dir / "log.lammps").string(), "--out", "lj", "--state",
                    (lammps_dir / "log.lammps.%p").string() + ":Press", "--state-range", "-4:8", "--state-bins", "12"})
                .status,
            0);
  EXPECT_NE(read_text(scratch_ / "lj" / "run.json").find("\"state_column\": \"Press\""), std::string::npos);
  const auto axis = [&](std::vector<std::string> options) {
    options.insert(options.end(), {"--target-temperature", "0.86", "--plot", "pmf.svg", "--report", "run.html"});
    const ProgramRun run = vorpel(options);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string svg = read_text(scratch_ / "pmf.svg");
    const std::size_t at = svg.find("class=\"axis-x\"");
    const std::size_t text = svg.find('>', at) + 1;
    const std::string html = read_text(scratch_ / "run.html");
    const std::size_t head = html.find("<th>bin</th><th>");
    EXPECT_NE(head, std::string::npos);
    return std::pair{svg.substr(text, svg.find('<', text) - text),
                     html.substr(head + 16, html.find("</th>", head + 16) - head - 16)};
  };
  using Names = std::pair<std::string, std::string>;  // the plot's axis, the table's column
  EXPECT_EQ(axis({"--data", "lj"}), Names("Press", "Press"));
  EXPECT_EQ(axis({"--data", "lj", "--state-label", "p_xx"}), Names("p_xx", "p_xx"));
  EXPECT_EQ(axis({"--data", "lj", "--coordinate", "lj/state.dat", "--state-range", "-4:8", "--state-bins", "12"}),
            Names("state coordinate", "coordinate"));
}

// `vorpel --coordinate` bins a coordinate with the importer's bins: the state the import kept as read
// (state.dat) gives the analysis of the bins it wrote (psi_state.dat), byte for byte but the source and
// the JSON's note that the bins were made from a coordinate;
// a value outside the bins is an error by its item, and the options that give the bins come together.
TEST_F(ImportProgram, CoordinateBinnedAsTheImportBinsItsState) {
  ASSERT_EQ(vorpel({"import", "lammps", "--log", (lammps_dir / "log.lammps").string(), "--out", "lj", "--state",
                    (lammps_dir / "log.lammps.%p").string() + ":Press", "--state-range", "-3:7", "--state-bins", "10"})
                .status,
            0);
  const ProgramRun imported = vorpel({"--data", "lj", "--target-temperature", "0.8", "--format", "json"});
  const ProgramRun binned = vorpel({"--data", "lj", "--coordinate", "lj/state.dat", "--state-range", "-3:7",
                                    "--state-bins", "10", "--target-temperature", "0.8", "--format", "json"});
  ASSERT_EQ(binned.status, 0) << binned.err;
  std::string expected = imported.out;
  replace_text(expected, "\"state_index\": \"lj/psi_state.dat\"", "\"state_index\": \"lj/state.dat\"");
  replace_text(expected, "\"coordinate\": false", "\"coordinate\": true");
  EXPECT_EQ(binned.out, expected);
  // Bins the import wrapped (run.json's state_periodic) are periodic in the analysis's JSON too.
  ASSERT_EQ(vorpel({"import", "lammps", "--log", (lammps_dir / "log.lammps").string(), "--out", "ljp", "--state",
                    (lammps_dir / "log.lammps.%p").string() + ":Press", "--state-range", "-3:7", "--state-bins", "10",
                    "--periodic"})
                .status,
            0);
  const ProgramRun wrapped = vorpel({"--data", "ljp", "--target-temperature", "0.8", "--format", "json"});
  const ProgramRun wrapping =
      vorpel({"--data", "ljp", "--coordinate", "ljp/state.dat", "--state-range", "-3:7", "--state-bins", "10",
              "--periodic", "--target-temperature", "0.8", "--format", "json"});
  ASSERT_EQ(wrapping.status, 0) << wrapping.err;
  expected = wrapped.out;
  EXPECT_NE(expected.find("\"periodic\": true"), std::string::npos);
  replace_text(expected, "\"state_index\": \"ljp/psi_state.dat\"", "\"state_index\": \"ljp/state.dat\"");
  replace_text(expected, "\"coordinate\": false", "\"coordinate\": true");
  EXPECT_EQ(wrapping.out, expected);
  // The text report says what it read and how it binned it; --periodic, that values outside wrap.
  const ProgramRun text = vorpel({"--data", "lj", "--coordinate", "lj/state.dat", "--state-range", "-3:7",
                                  "--state-bins", "10", "--periodic", "--target-temperature", "0.8"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find("Reading state indices"), std::string::npos);
  EXPECT_NE(text.out.find(" Reading the coordinate from lj/state.dat...\n Binning it into 10 state bins over -3:7, "
                          "wrapping values outside into the range (--periodic)...\n"),
            std::string::npos)
      << text.out;

  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--coordinate", "lj/state.dat", "--state-range", "0.5:7", "--state-bins", "10"},
       "lj/state.dat: value 0.27174271 of item 1 lies outside the range 0.5:7 (give a wider range, or --periodic"},
      {{"--coordinate", "lj/state.dat", "--state-bins", "10"},
       "--coordinate: needs --state-range LO:HI and --state-bins"},
      {{"--coordinate", "lj/state.dat", "--state-range", "-3:7", "--state-bins", "10", "--state-index",
        "lj/psi_state.dat"},
       "--coordinate: contradicts --state-index"},
      {{"--periodic"}, "--periodic: has no use without --coordinate FILE or --coordinates X,Y"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--data", "lj", "--target-temperature", "0.8"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = vorpel(args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST_F(ImportProgram, FailuresWriteNothing) {
  Scratch broken("import-broken-run");
  fs::copy(lammps_dir, broken.root() / "run", fs::copy_options::recursive);
  fs::remove(broken / "run/log.lammps.3");
  const ProgramRun missing =
      vorpel({"import", "lammps", "--log", (broken / "run/log.lammps").string(), "--out", "new"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("log.lammps.3: the log of partition 3 is missing"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(scratch_ / "new"));
  fs::rename(broken / "run/log.lammps.2", broken / "run/part-2.log");
  for (const char* p : {"0", "1"})
    fs::rename(broken / ("run/log.lammps." + std::string(p)), broken / ("run/part-" + std::string(p) + ".log"));
  fs::copy_file(lammps_dir / "log.lammps.3", broken / "run/part-3.log");
  const ProgramRun named = vorpel({"import", "lammps", "--log", (broken / "run/log.lammps").string(),
                                   "--partition-logs", (broken / "run/part-%p.log").string(), "--out", "new"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(read_text(scratch_ / "new" / "temp_index.dat").substr(0, 16), "1 2 3 4\n1 2 4 3\n");
  fs::remove_all(scratch_ / "new");

  // Someone's folder is not taken over, and an input is never replaced.
  fs::create_directories(scratch_ / "mine");
  write_text(scratch_ / "mine" / "notes.txt", "keep\n");
  const ProgramRun occupied =
      vorpel({"import", "lammps", "--log", (lammps_dir / "log.lammps").string(), "--out", "mine"});
  EXPECT_EQ(occupied.status, 2);
  EXPECT_NE(occupied.err.find("neither empty nor an earlier import"), std::string::npos) << occupied.err;

  const ProgramRun first = vorpel({"import", "lammps", "--log", (lammps_dir / "log.lammps").string(), "--out", "lj"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string energies = read_text(scratch_ / "lj" / "energies.dat");
  const ProgramRun over = vorpel({"import", "lammps", "--log", (lammps_dir / "log.lammps").string(), "--out", "lj",
                                  "--observable", "lj/energies.dat:2"});
  EXPECT_EQ(over.status, 2);
  EXPECT_EQ(read_text(scratch_ / "lj" / "energies.dat"), energies);

  const struct {
    std::vector<std::string> args;
    std::string message;
  } usage[] = {
      {{"import", "namd", "--log", "x"}, "\"namd\" is not an engine vorpel imports"},
      {{"import", "lammps", "--out", "x"}, "--log: no log given"},
      {{"import", "gromacs", "--log", "md.log", "--out", "x"}, "--energies: no energy files given"},
      {{"import", "lammps", "--log", "l", "--out", "x", "--energies", "a"}, "unknown option of vorpel import lammps"},
      {{"import", "lammps", "--log", "l", "--out", "x", "--obsevable", "a"},
       "--obsevable: unknown option of vorpel import lammps; did you mean --observable? (see vorpel import --help)"},
      {{"import", "lammps", "--log", "l", "--out", "x", "--state", "s"}, "--state-range: needed with --state"},
      {{"import", "lammps", "--log", "l", "--out", "x", "--state", "s", "--state-range", "5:1", "--state-bins", "3"},
       "\"5:1\" is not LO:HI with LO < HI"},
      {{"import", "lammps", "--log", "l", "--out", "x", "--periodic"}, "bin a --state series"},
  };
  for (const auto& c : usage) {
    const ProgramRun run = vorpel(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// The help in both spellings the program takes, before or after the engine.
TEST_F(ImportProgram, HelpAsTheProgramTakesIt) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"import"},
                                                                                    {"import", "-h"},
                                                                                    {"import", "--help"},
                                                                                    {"import", "lammps", "-h"},
                                                                                    {"import", "gromacs", "--help"}}) {
    const ProgramRun run = vorpel(args);
    EXPECT_EQ(run.status, 0) << args.back();
    EXPECT_TRUE(run.out.starts_with("Usage: vorpel import lammps")) << args.back() << run.out;
  }
}

// Tiny real runs of the installed engines (seconds each), skipped when an engine is not installed.
// The scripts exit 77 then; CI installs lammps, gromacs and openmpi-bin, so they run there.
// One engine run at a time across the test processes: each takes 4 MPI ranks, which spin while they
// wait, and several at once on a shared machine slow each other down many times over.
bool make_run(const std::string& script, const fs::path& dir, const std::string& mode = "plain") {
  const int lock = ::open((fs::temp_directory_path() / "vorpel-engine-runs.lock").c_str(), O_RDWR | O_CREAT, 0666);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  const ProgramRun made =
      run_program("/bin/bash", {(engine_scripts / script).string(), dir.string(), mode}, dir.parent_path());
  if (lock >= 0) ::close(lock);
  if (made.status == 77) return false;
  EXPECT_EQ(made.status, 0) << made.out << made.err;
  return made.status == 0;
}

ProgramRun analyse(const fs::path& log_dir, const std::vector<std::string>& import_args, const std::string& target) {
  std::vector<std::string> args = {"import"};
  args.insert(args.end(), import_args.begin(), import_args.end());
  args.insert(args.end(), {"--out", "imported"});
  const ProgramRun imported = run_program(VORPEL_CLI_PATH, args, log_dir);
  EXPECT_EQ(imported.status, 0) << imported.err;
  return run_program(VORPEL_CLI_PATH, {"--data", "imported", "--target-temperature", target, "--plot", "pmf.svg"},
                     log_dir);
}

TEST(EngineRuns, LammpsTemperImportedAndAnalysed) {
  Scratch scratch("import-lammps-run");
  const fs::path dir = scratch / "run";
  if (!make_run("lammps_temper.sh", dir)) {
    if (!HasFailure()) GTEST_SKIP() << "lmp or mpirun not installed";
    return;
  }
  const ImportedRun run = import_lammps(dir);
  const MasterTable table = master_table(dir / "log.lammps");
  ASSERT_EQ(run.u_kn.extent(2) + 1, static_cast<std::int32_t>(table.rows.size()));
  for (int n = 1; n <= run.u_kn.extent(2); ++n) {
    for (int w = 1; w <= 4; ++w) ASSERT_EQ(run.l_kn(w, n), table.rows[n - 1][w - 1] + 1);
  }
  EXPECT_GT(std::accumulate(run.accepted_l.begin(), run.accepted_l.end(), 0), 30);  // swaps happen
  // Total energies of 108 atoms: the per-atom PotEng of a dense LJ liquid is near -5.5.
  EXPECT_LT(run.u_kn(1, 1), -108.0 * 4.0);
  EXPECT_GT(run.u_kn(1, 1), -108.0 * 7.0);
  expect_temper_reading(dir);

  const ProgramRun analysed = analyse(dir,
                                      {"lammps", "--log", "log.lammps", "--state", "log.lammps.%p:Press",
                                       "--state-range", "-4:8", "--state-bins", "12"},
                                      "0.8");
  EXPECT_EQ(analysed.status, 0) << analysed.err;
  EXPECT_NE(analysed.out.find(" f_l = "), std::string::npos) << analysed.out;
  EXPECT_NE(analysed.out.find("     bin     F_i    dF_i"), std::string::npos) << analysed.out;
}

TEST(EngineRuns, GromacsReplexImportedAndAnalysed) {
  Scratch scratch("import-gromacs-run");
  const fs::path dir = scratch / "run";
  if (!make_run("gromacs_replex.sh", dir)) {
    if (!HasFailure()) GTEST_SKIP() << "gmx, gmx_mpi or mpirun not installed";
    return;
  }
  const ImportedRun run = vorpel::import::import_gromacs(gromacs_request(dir));
  ASSERT_EQ(run.u_kn.extent(2), 49);
  EXPECT_EQ(run.accepted_l, reported_exchanges(dir / "r0" / "md.log"));
  // kJ/mol for 176 SPC/E waters: about -41 kJ/mol per molecule near 300 K.
  for (int w = 1; w <= 4; ++w) {
    EXPECT_LT(run.u_kn(w, 49) / 176.0, -36.0);
    EXPECT_GT(run.u_kn(w, 49) / 176.0, -48.0);
  }
  expect_continuous_walkers(dir);

  const ProgramRun analysed = analyse(
      dir,
      {"gromacs", "--log", "r0/md.log", "--energies", "r0/energy.xvg", "r1/energy.xvg", "r2/energy.xvg",
       "r3/energy.xvg", "--state", "r%p/energy.xvg:Pressure", "--state-range", "-6000:6000", "--state-bins", "12"},
      "300");
  EXPECT_EQ(analysed.status, 0) << analysed.err;
  EXPECT_NE(analysed.out.find(" f_l = "), std::string::npos) << analysed.out;
}

#define MAKE_RUN_OR_SKIP(script, dir, mode)                                    \
  if (!make_run(script, dir, mode)) {                                          \
    if (!HasFailure()) GTEST_SKIP() << "an engine or mpirun is not installed"; \
    return;                                                                    \
  }

void expect_same_run(const ImportedRun& a, const ImportedRun& b) {
  ASSERT_EQ(a.u_kn.extent(1), b.u_kn.extent(1));
  ASSERT_EQ(a.u_kn.extent(2), b.u_kn.extent(2));
  for (std::size_t i = 0; i < a.u_kn.size(); ++i) {
    ASSERT_EQ(a.u_kn.data()[i], b.u_kn.data()[i]) << i;
    ASSERT_EQ(a.l_kn.data()[i], b.l_kn.data()[i]) << i;
  }
  EXPECT_EQ(a.time_n, b.time_n);
  EXPECT_EQ(a.accepted_l, b.accepted_l);
  EXPECT_EQ(a.temperatures, b.temperatures);
}

// The potential energy and volume in a partition log's thermo line at `step` (the first, or the
// last), as printed ("step temp pe etotal press vol").
std::string configuration_at(const fs::path& log, long step, bool last) {
  std::istringstream in(read_text(log));
  std::string line, found;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, temp, pe, etotal, press, vol;
    if (words >> first >> temp >> pe >> etotal >> press >> vol && first == std::to_string(step)) {
      found = pe + " " + vol;
      if (!last) break;
    }
  }
  return found;
}

// A restart chain (write_restart, read_restart without a units line, temper's ${idx}) is the run of
// one process with two temper commands, bit for bit; each part's temperatures are its master table's;
// every partition's configuration continues (its thermo line at the restart step is the same in both
// parts) and the second part starts from the first's last assignment of temperatures.
TEST(EngineRuns, LammpsRestartChainIsTheRunInOneProcess) {
  Scratch scratch("import-lammps-chain");
  const fs::path dir = scratch / "run";
  MAKE_RUN_OR_SKIP("lammps_temper.sh", dir, "chain");
  Request chained;
  chained.logs = {(dir / "part1/log.lammps").string(), (dir / "part2/log.lammps").string()};
  try {
    vorpel::import::import_lammps(chained);
    ADD_FAILURE() << "assumed the units of a run from read_restart";
  } catch (const textio::RunTimeError& error) {
    EXPECT_EQ(error.path(), (dir / "part2/log.lammps.0").string());
    EXPECT_NE(error.message().find("give --units lj, real or metal"), std::string::npos) << error.message();
  }
  chained.units = "lj";
  const ImportedRun chain = vorpel::import::import_lammps(chained);
  const ImportedRun one = import_lammps(dir / "one");
  expect_same_run(chain, one);

  const MasterTable first = master_table(dir / "part1/log.lammps");
  const MasterTable second = master_table(dir / "part2/log.lammps");
  ASSERT_EQ(chain.u_kn.extent(2), 40);
  EXPECT_EQ(second.rows.front(), first.rows.back());  // ${idx}
  for (int n = 1; n <= 40; ++n) {
    const auto& row =
        n <= 20 ? first.rows[static_cast<std::size_t>(n - 1)] : second.rows[static_cast<std::size_t>(n - 21)];
    for (int w = 1; w <= 4; ++w) ASSERT_EQ(chain.l_kn(w, n), row[static_cast<std::size_t>(w - 1)] + 1) << n;
  }
  for (int p = 0; p < 4; ++p) {
    const std::string name = "log.lammps." + std::to_string(p);
    const std::string ended = configuration_at(dir / "part1" / name, first.steps.back(), true);
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(configuration_at(dir / "part2" / name, second.steps.front(), false), ended);
  }
  for (const std::string& undone : chain.undone) EXPECT_EQ(undone.find("other temperatures"), std::string::npos);
}

// temper/npt exchanges by U + P V: the importer's energies give the Boltzmann factor temper/npt
// prints for every swap attempt ("SWAP 0 & 3: yes = 1,Ts = 0 1, PEs = ..., Bz = ..., vol = ..."),
// and the potential energy alone does not.
TEST(EngineRuns, LammpsTemperNptWeighsTheVolume) {
  Scratch scratch("import-lammps-npt");
  const fs::path dir = scratch / "run";
  MAKE_RUN_OR_SKIP("lammps_temper.sh", dir, "npt");
  const ImportedRun run = import_lammps(dir);
  ASSERT_TRUE(run.pressure);
  EXPECT_EQ(*run.pressure, 2.0);
  std::istringstream screen(read_text(dir / "mpirun.out"));
  std::string line;
  int matched = 0, volume_matters = 0;
  while (std::getline(screen, line)) {
    int p1 = 0, p2 = 0, yes = 0, t1 = 0, t2 = 0;
    double pe1 = 0, pe2 = 0, bz = 0, ebz = 0, v1 = 0, v2 = 0;
    if (std::sscanf(line.c_str(), "SWAP %d & %d: yes = %d,Ts = %d %d, PEs = %lf %lf, Bz = %lf %lf, vol = %lf %lf", &p1,
                    &p2, &yes, &t1, &t2, &pe1, &pe2, &bz, &ebz, &v1, &v2) != 11) {
      continue;
    }
    const double dbeta =
        1.0 / run.temperatures[static_cast<std::size_t>(t1)] - 1.0 / run.temperatures[static_cast<std::size_t>(t2)];
    for (int n = 1; n <= run.u_kn.extent(2); ++n) {
      const double u1 = run.u_kn(p1 + 1, n), u2 = run.u_kn(p2 + 1, n);
      if (run.l_kn(p1 + 1, n) != t1 + 1 || run.l_kn(p2 + 1, n) != t2 + 1) continue;
      const double pv1 = 2.0 * v1, pv2 = 2.0 * v2;
      if (std::fabs(u1 - pv1 - pe1) > 1e-3 * std::fabs(pe1) || std::fabs(u2 - pv2 - pe2) > 1e-3 * std::fabs(pe2))
        continue;
      EXPECT_NEAR((u1 - u2) * dbeta, bz, 2e-4 * std::max(1.0, std::fabs(bz))) << line;
      if (std::fabs((pe1 - pe2) * dbeta - bz) > 1e-2) ++volume_matters;
      ++matched;
      break;
    }
  }
  EXPECT_GT(matched, 30);
  EXPECT_GT(volume_matters, 10);

  for (int p = 0; p < 4; ++p) replace_all(dir / ("log.lammps." + std::to_string(p)), " Volume", " Vol");
  try {
    import_lammps(dir);
    ADD_FAILURE() << "read temper/npt without its volumes";
  } catch (const textio::RunTimeError& error) {
    EXPECT_NE(error.message().find("temper/npt exchanges by the enthalpy U + P V, and the thermo output has no Volume"),
              std::string::npos)
        << error.message();
  }
}

Request gromacs_run(const fs::path& dir, const std::vector<std::string>& logs,
                    const std::vector<std::string>& energies) {
  Request request;
  for (const std::string& log : logs) request.logs.push_back((dir / log).string());
  for (const std::string& energy : energies) request.energies.push_back((dir / energy).string());
  return request;
}

// mdrun stopped and continued with -cpi, appending or in part files, is the uninterrupted run bit for
// bit; GROMACS's demux reads the appended log to the same temperatures. Every replica's md.log (or
// run input) gives the exact ladder; one replica's md.log gives it when its own ref-t is exact, and is
// refused when md.log's rounded ladder line hides its ref-t.
TEST(EngineRuns, GromacsContinuationsAreTheUninterruptedRun) {
  Scratch scratch("import-gromacs-continued");
  const fs::path dir = scratch / "run";
  MAKE_RUN_OR_SKIP("gromacs_replex.sh", dir, "continued");
  const ImportedRun whole =
      vorpel::import::import_gromacs(gromacs_run(dir / "whole", {"r%p/md.log"}, {"r%p/energy.xvg"}));
  EXPECT_EQ(whole.temperatures, (std::vector<double>{300.0, 307.25, 314.5, 322.125}));
  ASSERT_EQ(whole.u_kn.extent(2), 19);
  const ImportedRun appended =
      vorpel::import::import_gromacs(gromacs_run(dir / "append", {"r%p/md.log"}, {"r%p/energy.xvg"}));
  expect_same_run(appended, whole);
  const ImportedRun parts = vorpel::import::import_gromacs(gromacs_run(
      dir / "noappend", {"r%p/md.log", "r%p/md.part0002.log"}, {"r%p/energy.xvg", "r%p/energy.part0002.xvg"}));
  expect_same_run(parts, whole);

  const ImportedRun one =
      vorpel::import::import_gromacs(gromacs_run(dir / "append", {"r0/md.log"}, {"r%p/energy.xvg"}));
  EXPECT_EQ(one.temperatures, (std::vector<double>{300.0, 307.2, 314.5, 322.1}));
  EXPECT_TRUE(std::any_of(one.undone.begin(), one.undone.end(),
                          [](const std::string& u) { return u.find("rounds to 0.1 K") != std::string::npos; }));
  Request with_inputs = gromacs_run(dir / "append", {"r1/md.log"}, {"r%p/energy.xvg"});
  with_inputs.tprs = {(dir / "append/r%p/topol.tpr").string()};  // gmx dump shows their ref-t
  EXPECT_EQ(vorpel::import::import_gromacs(with_inputs).temperatures, whole.temperatures);
  try {
    vorpel::import::import_gromacs(gromacs_run(dir / "append", {"r1/md.log"}, {"r%p/energy.xvg"}));
    ADD_FAILURE() << "took the rounded ladder";
  } catch (const textio::RunTimeError& error) {
    EXPECT_NE(error.message().find("rounds this replica's ref-t 307.25 to 307.2 K"), std::string::npos)
        << error.message();
  }

  if (!fs::exists("/usr/bin/demux")) return;
  const ProgramRun demux = run_program("/usr/bin/demux", {"r0/md.log"}, dir / "append");
  ASSERT_EQ(demux.status, 0) << demux.err;
  std::istringstream temps(read_text(dir / "append/replica_temp.xvg"));
  std::string line;
  for (int row = 0; std::getline(temps, line) && row < 19; ++row) {
    std::istringstream words(line);
    double time = 0.0;
    words >> time;
    for (int w = 1; w <= 4; ++w) {
      int l = -1;
      words >> l;
      ASSERT_EQ(appended.l_kn(w, row + 1), l + 1) << "walker " << w << " at " << time;
    }
  }
}

// -nex: the walkers follow GROMACS's own "Order After Exchange" (the configuration, by its first
// replica, each replica holds after the exchange), read here on its own, and stay continuous; the run
// stopped and continued with -cpi is the uninterrupted one bit for bit.
TEST(EngineRuns, GromacsManyExchangesFollowTheOrderAfterExchange) {
  Scratch scratch("import-gromacs-nex");
  const fs::path dir = scratch / "run";
  MAKE_RUN_OR_SKIP("gromacs_replex.sh", dir, "nex");
  const ImportedRun run = vorpel::import::import_gromacs(gromacs_run(dir, {"r%p/md.log"}, {"r%p/energy.xvg"}));
  std::istringstream log(read_text(dir / "r0/md.log"));
  std::string line;
  int n = 0;
  while (std::getline(log, line)) {
    if (!line.starts_with("Order After Exchange:") || ++n >= run.u_kn.extent(2)) continue;
    std::istringstream words(line.substr(21));
    for (int d = 1; d <= 4; ++d) {
      int walker = -1;
      words >> walker;
      ASSERT_EQ(run.l_kn(walker + 1, n + 1), d) << line;
    }
  }
  EXPECT_EQ(n, 19);
  expect_continuous_walkers(dir);
  // Continued with -cpi, whose "Order After Exchange" starts again from the replicas' order.
  expect_same_run(vorpel::import::import_gromacs(gromacs_run(dir / "continued", {"r%p/md.log"}, {"r%p/energy.xvg"})),
                  run);
}

// Pressure coupling: the energies are U + pV with the frame's Volume, p = ref-p in kJ/mol per nm^3;
// mdrun's printed exchange terms ("Repl 0 <-> 1  dE_term = ...", "dpV = ... d = ...") follow: dE_term
// from U, dpV from the volumes after that step's pressure coupling (the walkers' next frames).
TEST(EngineRuns, GromacsNptWeighsTheVolume) {
  Scratch scratch("import-gromacs-npt");
  const fs::path dir = scratch / "run";
  MAKE_RUN_OR_SKIP("gromacs_replex.sh", dir, "npt");
  const ImportedRun run = vorpel::import::import_gromacs(gromacs_run(dir, {"r%p/md.log"}, {"r%p/energy.xvg"}));
  ASSERT_TRUE(run.pressure);
  EXPECT_EQ(*run.pressure, 1000.0);
  const double pv = 1000.0 * 1e5 * 1e-27 * 6.02214076e23 / 1000.0;  // kJ/mol per nm^3 at 1000 bar
  std::vector<std::vector<std::vector<double>>> xvg;                // replica, row, column
  for (int d = 0; d < 4; ++d) {
    std::istringstream in(read_text(dir / ("r" + std::to_string(d)) / "energy.xvg"));
    std::vector<std::vector<double>> rows;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#' || line[0] == '@') continue;
      std::istringstream words(line);
      std::vector<double> row(3);
      words >> row[0] >> row[1] >> row[2];
      rows.push_back(row);
    }
    xvg.push_back(rows);
  }
  std::istringstream log(read_text(dir / "r0/md.log"));
  std::string line;
  int n = 0, checked = 0;
  double de_term = 0.0;
  int a = 0, b = 0;
  while (std::getline(log, line)) {
    if (line.starts_with("Replica exchange at step")) ++n;
    if (std::sscanf(line.c_str(), "Repl %d <-> %d dE_term = %lf", &a, &b, &de_term) == 3) continue;
    double dpv = 0.0, d = 0.0;
    if (std::sscanf(line.c_str(), " dpV = %lf d = %lf", &dpv, &d) != 2 || n >= run.u_kn.extent(2)) continue;
    int wa = 0, wb = 0;
    for (int w = 1; w <= 4; ++w) {
      if (run.l_kn(w, n) == a + 1) wa = w;
      if (run.l_kn(w, n) == b + 1) wb = w;
    }
    const auto frame = static_cast<std::size_t>(5 * n);  // 0.1 ps per exchange, frames every 0.02 ps
    const auto& row_a = xvg[static_cast<std::size_t>(a)][frame];
    const auto& row_b = xvg[static_cast<std::size_t>(b)][frame];
    EXPECT_NEAR(run.u_kn(wa, n), row_a[1] + pv * row_a[2], 1e-9 * std::fabs(row_a[1]));
    EXPECT_NEAR(run.u_kn(wb, n), row_b[1] + pv * row_b[2], 1e-9 * std::fabs(row_b[1]));
    const double dbeta = 1.0 / (run.kb * run.temperatures[static_cast<std::size_t>(a)]) -
                         1.0 / (run.kb * run.temperatures[static_cast<std::size_t>(b)]);
    EXPECT_NEAR(dbeta * (row_b[1] - row_a[1]), de_term, 1e-3 * std::fabs(de_term) + 1e-4) << line;
    const auto next_volume = [&](int w) { return xvg[static_cast<std::size_t>(run.l_kn(w, n + 1) - 1)][frame + 1][2]; };
    EXPECT_NEAR(dbeta * pv * (next_volume(wb) - next_volume(wa)), dpv, 1e-3 * std::fabs(dpv) + 1e-5) << line;
    ++checked;
  }
  EXPECT_GE(checked, 9);

  for (int d = 0; d < 4; ++d)
    replace_in(dir / ("r" + std::to_string(d)) / "energy.xvg", "legend \"Volume\"", "legend \"V\"");
  try {
    vorpel::import::import_gromacs(gromacs_run(dir, {"r%p/md.log"}, {"r%p/energy.xvg"}));
    ADD_FAILURE() << "read a pressure-coupled run without its volumes";
  } catch (const textio::RunTimeError& error) {
    EXPECT_NE(error.message().find("has no Volume column, which the pV term"), std::string::npos) << error.message();
  }
}

}  // namespace
