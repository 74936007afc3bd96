/*
 * Turns the md.log of a GROMACS temperature replica exchange run and the replicas' energy tables
 * into a Run whose arrays are indexed by walker. The log is parsed first and gives the ladder and
 * the swaps of each exchange. The energies are then sampled at the exchange times, and the swaps
 * are replayed in order to find which walker each replica held. finish_run comes last because it
 * trims the finished arrays and adds the optional series to them.
 */
#include <cmath>
#include <optional>
#include <utility>

#include "lines.hpp"
#include "run.hpp"
#include "table.hpp"
#include "textio/error.hpp"
#include "vorpel/import/import.hpp"

namespace vorpel::import {
namespace {

using namespace detail;
using textio::RunTimeError;

// Filled in two steps: the "Replica exchange at step" line creates it, and the "Repl ex" line
// after it supplies the pairs. An attempt in which nothing swapped has empty pairs but is still
// decided, so emptiness alone does not show that the line is missing.
struct Exchange {
  std::int64_t step = 0;
  double time = 0.0;
  std::vector<std::int32_t> pairs;  // a swaps with a + 1 (0-based replicas)
  bool decided = false;             // its "Repl ex" line has been read
};

// As returned by read_md_log, it has at least two strictly increasing temperatures and at least
// one exchange, all decided and spaced by interval. import_gromacs relies on this and does not
// check again.
struct ReplexLog {
  std::vector<double> temperatures;
  std::size_t ladder_line = 0;  // 0-based line of the ladder's values
  std::int64_t interval = 0;
  std::vector<Exchange> exchanges;
};

// "Repl ex  0    1 x  2    3": the replicas in order of temperature, which mdrun requires to be their
// order, an x between two that swapped configurations.
std::vector<std::int32_t> read_swaps(const std::vector<std::string_view>& words, std::size_t k, std::size_t i,
                                     const std::string& path) {
  std::vector<std::int32_t> pairs;
  std::size_t next = 0;  // the replica number expected next
  bool swap = false;
  std::optional<std::int32_t> last_swapped;
  const auto fail = [&] {
    return RunTimeError(line_text(i) + ": the exchanges do not form a permutation of the replicas 0.." +
                            std::to_string(k - 1) + " (each may swap with one neighbour)",
                        path);
  };
  // Words 0 and 1 are "Repl" and "ex". For "Repl ex 0 1 x 2 3" with k = 4, the x is met while next
  // is 2, so reading the 2 stores pair 1 (replicas 1 and 2), and the loop ends with next = 4.
  for (std::size_t w = 2; w < words.size(); ++w) {
    if (words[w] == "x") {
      // An x needs a replica on its left and must not follow another x.
      if (next == 0 || swap) throw fail();
      swap = true;
      continue;
    }
    std::int64_t replica = -1;
    // Comparing with next rules out gaps, repeats and disorder. Numbers beyond k - 1 pass here and
    // are caught after the loop, where next is then larger than k.
    if (!parse_integer(words[w], replica) || replica != static_cast<std::int64_t>(next)) throw fail();
    if (swap) {
      const auto a = static_cast<std::int32_t>(next - 1);
      // In "0 x 1 x 2" the first swap leaves last_swapped = 1 and the second has a = 1, so replica
      // 1 would move twice. Refusing this keeps the pairs disjoint, and they can be applied in any
      // order.
      if (last_swapped && *last_swapped == a) throw fail();  // one replica in two swaps
      pairs.push_back(a);
      last_swapped = a + 1;
      swap = false;
    }
    ++next;
  }
  // Catches an x with nothing after it and a line with too few or too many replicas.
  if (swap || next != k) throw fail();
  return pairs;
}

// Serves two cases: a "Repl ex" line met before any ladder, and a log that ends without one.
RunTimeError no_ladder(const std::string& path) {
  return RunTimeError("has no \"Replica exchange in temperature\" ladder: is it the md.log of an mdrun -replex run?",
                      path);
}

// Sorts the lines in one pass by how they begin, then checks what only the whole log can show: a
// rising ladder, a decided last exchange, the attempt count and even spacing.
ReplexLog read_md_log(const Lines& file) {
  ReplexLog log;
  // Stays empty until the statistics line is seen, which tells a log that was cut short from a run
  // that made zero attempts.
  std::optional<std::int64_t> attempts;
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    const std::string_view line = file.lines[i];
    const std::vector<std::string_view> words = tokens(line);
    if (words.empty()) continue;
    if (line.starts_with("Replica exchange in ")) {
      // The whole line must match, so a heading that goes on after "temperature" is refused too.
      if (line != "Replica exchange in temperature") {
        throw RunTimeError(line_text(i) + ": \"" + std::string(line) +
                               "\": only exchanges in temperature alone are read (the weights of other ensembles "
                               "need more than the potential energy)",
                           file.path);
      }
      // Kept so that messages can name this line and import_gromacs can quote the temperatures as
      // printed.
      log.ladder_line = i + 1;
      if (i + 1 < file.lines.size()) {
        for (std::string_view word : tokens(file.lines[i + 1])) {
          double t = 0.0;
          // Written as !(t > 0.0) so that a NaN, which parse_real accepts, is refused as well.
          if (!parse_real(word, t) || !(t > 0.0)) {
            throw RunTimeError(line_text(i + 1) + ": not a list of temperatures", file.path);
          }
          log.temperatures.push_back(t);
        }
      }
    } else if (line.starts_with("Replica exchange interval:")) {
      if (words.size() != 4 || !parse_integer(words[3], log.interval) || log.interval <= 0) {
        throw RunTimeError(line_text(i) + ": no exchange interval", file.path);
      }
    } else if (line.starts_with("Replica exchange at step ")) {
      Exchange exchange;
      if (words.size() != 7 || !parse_integer(words[4], exchange.step) || !parse_real(words[6], exchange.time)) {
        throw RunTimeError(line_text(i) + ": not \"Replica exchange at step S time T\"", file.path);
      }
      // Without this check, an attempt that lost its "Repl ex" line would look like one without
      // swaps, and every later walker assignment could be wrong.
      if (!log.exchanges.empty() && !log.exchanges.back().decided) {
        throw RunTimeError(line_text(i) + ": the previous exchange has no \"Repl ex\" line", file.path);
      }
      log.exchanges.push_back(exchange);
    } else if (words.size() >= 2 && words[0] == "Repl" && words[1] == "ex") {
      if (log.exchanges.empty() || log.exchanges.back().decided) {
        throw RunTimeError(line_text(i) + ": a \"Repl ex\" line outside an exchange", file.path);
      }
      // read_swaps needs the number of replicas, so the ladder has to come before the first "Repl
      // ex" line.
      if (log.temperatures.empty()) throw no_ladder(file.path);
      // A last line without a line end may have been cut inside a number, so it is refused even if
      // it would parse.
      if (i + 1 == file.lines.size() && !file.complete) {
        throw RunTimeError(line_text(i) + " is incomplete: is the log truncated?", file.path);
      }
      Exchange& exchange = log.exchanges.back();
      exchange.pairs = read_swaps(words, log.temperatures.size(), i, file.path);
      exchange.decided = true;
    } else if (words.size() >= 3 && words[0] == "Repl" && words[2] == "attempts,") {
      // In "Repl 4 attempts, ..." the count is word 1. If several such lines occur, the last one
      // counts.
      std::int64_t count = 0;
      if (parse_integer(words[1], count)) attempts = count;
    }
  }
  if (log.temperatures.empty()) throw no_ladder(file.path);
  if (log.temperatures.size() < 2) throw RunTimeError("the ladder has fewer than two temperatures", file.path);
  // mdrun refuses a ladder that does not increase with the replica index; "Repl ex" lines rely on it.
  for (std::size_t l = 1; l < log.temperatures.size(); ++l) {
    if (!(log.temperatures[l] > log.temperatures[l - 1])) {
      throw RunTimeError(line_text(log.ladder_line) + ": the ladder does not increase", file.path);
    }
  }
  // Only the last exchange can still be undecided here, since each new heading checks the one
  // before it.
  if (!log.exchanges.empty() && !log.exchanges.back().decided) {
    throw RunTimeError("the last exchange has no \"Repl ex\" line: is the log truncated?", file.path);
  }
  if (!attempts) {
    throw RunTimeError("has no replica exchange statistics at its end: is the log truncated, or the run unfinished?",
                       file.path);
  }
  if (*attempts != static_cast<std::int64_t>(log.exchanges.size())) {
    throw RunTimeError("records " + std::to_string(log.exchanges.size()) + " exchanges, but its statistics count " +
                           std::to_string(*attempts) + " attempts: is it the log of an appended or restarted run?",
                       file.path);
  }
  if (log.exchanges.empty()) throw RunTimeError("the run made no exchange attempt", file.path);
  // With an interval of 500, steps 500, 1000, 2000 fail at 2000: a missing attempt would break the
  // chain of swaps.
  for (std::size_t e = 1; e < log.exchanges.size(); ++e) {
    if (log.exchanges[e].step != log.exchanges[e - 1].step + log.interval) {
      throw RunTimeError("the exchange at step " + std::to_string(log.exchanges[e].step) +
                             " is not one exchange interval (" + std::to_string(log.interval) + ") after the last",
                         file.path);
    }
  }
  return log;
}

}  // namespace

// Replica d stays at temperature d while configurations move between replicas, so a walker's
// series has to be put together from several energy files. Walkers, snapshots and the indices in
// l_kn count from 1; replicas, pairs and the values in source_kn count from 0.
Run import_gromacs(const Request& request) {
  const Lines md_log = read_lines(request.log);
  const ReplexLog log = read_md_log(md_log);
  const std::size_t k = log.temperatures.size();
  Run run;
  run.engine = "gromacs";
  run.units = "kJ/mol";
  run.kb = kb_kj_per_mol;
  run.time_unit = "ps";
  run.temperatures = log.temperatures;
  if (!request.temperatures.empty()) {
    // md.log prints the ladder to 0.1 K; exact values may be given, and must round to it.
    if (request.temperatures.size() != k) {
      throw RunTimeError("gives " + std::to_string(request.temperatures.size()) + " temperatures for the " +
                             std::to_string(k) + " of the run",
                         "--temperatures");
    }
    for (std::size_t l = 0; l < k; ++l) {
      // For a printed 300.0, a given 300.04 passes and 300.06 fails. The 1e-9 absorbs rounding
      // error when the difference is just 0.05, and the negated test also refuses a NaN.
      if (!(std::fabs(request.temperatures[l] - log.temperatures[l]) <= 0.05 + 1e-9)) {
        throw RunTimeError("temperature " + std::to_string(l + 1) + " does not round to the run's " +
                               std::string(tokens(md_log.lines[log.ladder_line])[l]) + " K in " + request.log,
                           "--temperatures");
      }
    }
    run.temperatures = request.temperatures;
  }
  run.sources.push_back({"md.log", request.log});
  const std::vector<std::string> energies = replica_files(request.energies, k, "--energies");

  const std::int32_t kk = static_cast<std::int32_t>(k);
  const auto n = static_cast<std::int32_t>(log.exchanges.size());
  for (const Exchange& exchange : log.exchanges) run.time_n.push_back(exchange.time);
  // Times 1, 2 and 3 ps give (3 - 1) / 2 = 1 ps and a tolerance of 0.001 ps. A single exchange has
  // no spacing, so its own time is used.
  const double interval_time = n > 1 ? (run.time_n.back() - run.time_n.front()) / (n - 1) : run.time_n.front();
  const double tolerance = 1e-3 * interval_time;

  // Snapshot n is every replica's energy frame at the n-th exchange step, written before that step's
  // swap: the configuration replica d has held since the previous exchange, at temperature d.
  std::vector<std::vector<double>> energy_d;
  const std::string column = request.energy_column.empty() ? "Potential" : request.energy_column;
  for (std::size_t d = 0; d < k; ++d) {
    const Table table = read_table(energies[d]);
    energy_d.push_back(sample(table, find_column(table, column, "--energy-column"), run.time_n, tolerance, "ps"));
    run.sources.push_back({"energies of replica " + std::to_string(d), energies[d]});
  }

  run.u_kn = Array2<double>(kk, n);
  run.l_kn = Array2<std::int32_t>(kk, n);
  // The replica whose files hold walker w's value at snapshot s; finish_run uses it to rearrange
  // the other series in the same way.
  Array2<std::int32_t> source_kn(kk, n);
  // Starts as the identity and stays a permutation, because it is changed only by swapping two
  // entries. Each snapshot therefore fills every walker once.
  std::vector<std::int32_t> walker_d(k);  // the walker (0-based) each replica holds
  for (std::size_t d = 0; d < k; ++d) walker_d[d] = static_cast<std::int32_t>(d);
  run.accepted_l.assign(k - 1, 0);
  // The arrays are filled before the swap is applied, because the frame precedes it. If pair 0
  // swaps at s = 1, snapshot 1 is unaffected, and at s = 2 walker 1 takes its energy from replica
  // 1 with temperature index 2. Reversing the two steps would shift every assignment by one
  // exchange.
  for (std::int32_t s = 1; s <= n; ++s) {
    for (std::size_t d = 0; d < k; ++d) {
      const std::int32_t w = walker_d[d] + 1;
      run.u_kn(w, s) = energy_d[d][static_cast<std::size_t>(s - 1)];
      run.l_kn(w, s) = static_cast<std::int32_t>(d) + 1;
      source_kn(w, s) = static_cast<std::int32_t>(d);
    }
    for (const std::int32_t a : log.exchanges[static_cast<std::size_t>(s - 1)].pairs) {
      std::swap(walker_d[static_cast<std::size_t>(a)], walker_d[static_cast<std::size_t>(a) + 1]);
      ++run.accepted_l[static_cast<std::size_t>(a)];
    }
  }
  run.snapshot =
      "every replica's frame at each exchange step, written before that step's swap: a sample of the "
      "replica's temperature, assigned to the walker (configuration) it held since the previous exchange";
  run.undone.push_back("temperature-sorted replicas demultiplexed into walkers with the exchanges in md.log");
  run.attempts = n;
  finish_run(run, request, std::move(source_kn), tolerance);
  return run;
}

}  // namespace vorpel::import
