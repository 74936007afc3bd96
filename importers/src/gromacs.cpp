/*
 * Turns the output of a GROMACS temperature replica-exchange run into a Run whose energies follow
 * walkers (configurations) instead of temperatures. The md.log text is parsed into parts, one per
 * mdrun, which are joined into one exchange history and compared between replicas. The ladder, the
 * pressure and the energies are then matched to that history, and the swaps are replayed to tell
 * which walker each replica held. The order matters: the energies are sampled at the exchange
 * times and need the ladder size and the pressure first. Input that does not fit together is
 * refused with a RunTimeError naming the file or option.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <exception>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>

// POSIX leaves the declaration of environ to the program; gmx_dump hands it to posix_spawnp so
// that gmx runs with this process's environment.
extern char** environ;

#include "lines.hpp"
#include "run.hpp"
#include "table.hpp"
#include "tasks.hpp"
#include "textio/error.hpp"
#include "vorpel/import/import.hpp"

namespace vorpel::import {
namespace {

using namespace detail;
using textio::RunTimeError;

// One attempted exchange, whether or not anything was swapped. from_d stays empty between the
// "Replica exchange at step" line and the line with its outcome; an attempt without swaps gets the
// identity 0, 1, 2, ...
struct Exchange {
  std::int64_t step = 0;
  double time = 0.0;
  std::vector<std::int32_t> from_d;  // after it replica d holds the configuration replica from_d[d] held
  std::size_t line = 0;              // 0-based line of "Replica exchange at step"
};

// One mdrun's replica exchange: an appended continuation adds another to the same md.log.
struct ReplexPart {
  std::size_t line = 0;        // 0-based line of its "Replica exchange in temperature" header
  std::vector<double> ladder;  // the ladder line, rounded to 0.1 K
  std::int64_t interval = 0;
  std::vector<Exchange> exchanges;
  bool decided = true;                   // the last exchange has its outcome
  // Starts as the identity in new_part and is updated at every outcome line, so that an "Order
  // After Exchange:" line can be checked against it. It restarts with each part; the walkers of
  // the whole run are followed separately in import_gromacs.
  std::vector<std::int32_t> order;       // the configuration (by replica at the part's start) in each replica
  bool finished = false;                 // its statistics at the end have been read
  std::optional<std::int64_t> attempts;  // the attempts they count (not with -nex)
};

// What one text tells of the run. read_md_log fills it from a log and guarantees at least one
// part; read_tpr fills only the settings from a run input and leaves parts empty, but guarantees
// ref_t.
struct ReplexLog {
  std::string path;
  std::optional<std::int32_t> simulation;  // "This is simulation X out of K"
  std::optional<double> ref_t;
  std::size_t ref_t_line = 0;
  std::string pcoupl = "No";
  std::size_t pcoupl_line = 0;
  std::array<std::array<double, 3>, 3> ref_p{};  // the reference pressure tensor (bar)
  std::vector<ReplexPart> parts;
};

// "Repl ex  0    1 x  2    3": the replicas in order of temperature, which mdrun requires to be their
// order, an x between two that swapped configurations.
std::vector<std::int32_t> read_swaps(const std::vector<std::string_view>& words, std::size_t k, std::size_t i,
                                     const std::string& path) {
  // Begins with everyone keeping their own configuration, and each x exchanges two neighbouring
  // entries. With k = 4, "Repl ex 0 1 x 2 3" gives from_d = 0, 2, 1, 3: replica 1 receives what
  // replica 2 held and the reverse.
  std::vector<std::int32_t> from_d(k);
  std::iota(from_d.begin(), from_d.end(), 0);
  std::size_t next = 0;  // the replica number expected next
  bool swap = false;
  std::optional<std::int32_t> last_swapped;
  const auto fail = [&] {
    return RunTimeError(line_text(i) + ": the exchanges do not form a permutation of the replicas 0.." +
                            std::to_string(k - 1) + " (each may swap with one neighbour)",
                        path);
  };
  // The first two words are "Repl" and "ex". An x only sets a flag, because the swap can be made
  // once the replica on its right has been read; an x before replica 0 or a second x in a row is
  // refused.
  for (std::size_t w = 2; w < words.size(); ++w) {
    if (words[w] == "x") {
      if (next == 0 || swap) throw fail();
      swap = true;
      continue;
    }
    std::int64_t replica = -1;
    if (next >= k || !parse_integer(words[w], replica) || replica != static_cast<std::int64_t>(next)) throw fail();
    if (swap) {
      const auto a = static_cast<std::int32_t>(next - 1);
      // Neighbouring swaps must be disjoint. In "0 x 1 x 2" the first swap leaves last_swapped =
      // 1, and the second has a = 1 as its left side, so the line is refused instead of being read
      // as a cycle of three.
      if (last_swapped && *last_swapped == a) throw fail();  // one replica in two swaps
      std::swap(from_d[static_cast<std::size_t>(a)], from_d[static_cast<std::size_t>(a) + 1]);
      last_swapped = a + 1;
      swap = false;
    }
    ++next;
  }
  // Catches a line that ends in an x and one that stops before replica k - 1; too many replicas
  // are already refused in the loop by next >= k.
  if (swap || next != k) throw fail();
  return from_d;
}

// "Accepted Exchanges:   2 3 0 1" (-nex): replica d receives the configuration of replica 2, 3, 0, 1.
std::vector<std::int32_t> read_permutation(const std::vector<std::string_view>& words, std::size_t first, std::size_t k,
                                           std::size_t i, const std::string& path) {
  std::vector<std::int32_t> values;
  std::vector<bool> seen(k, false);
  // Stops at the first word that is not a new replica number within 0..k-1. It need not report
  // why: the length checks after the loop fail both for too few values and for words left over, so
  // the whole rest of the line must be the permutation.
  for (std::size_t w = first; w < words.size(); ++w) {
    std::int64_t value = -1;
    if (!parse_integer(words[w], value) || value < 0 || value >= static_cast<std::int64_t>(k) ||
        seen[static_cast<std::size_t>(value)]) {
      break;
    }
    seen[static_cast<std::size_t>(value)] = true;
    values.push_back(static_cast<std::int32_t>(value));
  }
  if (values.size() != k || first + k != words.size()) {
    throw RunTimeError(line_text(i) + ": not a permutation of the replicas 0.." + std::to_string(k - 1), path);
  }
  return values;
}

RunTimeError no_ladder(const std::string& path) {
  return RunTimeError("has no \"Replica exchange in temperature\" ladder: is it the md.log of an mdrun -replex run?",
                      path);
}

// The settings lines of md.log's parameters that give the ensemble: ref-t, pcoupl, ref-p.
void read_parameter(const Lines& file, std::size_t i, const std::vector<std::string_view>& words, ReplexLog& log) {
  if (words[0] == "ref-t:") {
    double t = 0.0;
    if (words.size() < 2 || !parse_real(words[1], t) || !(t > 0.0)) {
      throw RunTimeError(line_text(i) + ": not a reference temperature", file.path);
    }
    // One temperature per replica is what the ladder and the weights assume, so every further
    // coupling group must repeat the first value. Exact comparison is enough because both numbers
    // are parsed from the same kind of text.
    for (std::size_t w = 2; w < words.size(); ++w) {
      double other = 0.0;
      if (!parse_real(words[w], other) || other != t) {
        throw RunTimeError(line_text(i) +
                               ": the temperature-coupling groups have different ref-t: replica "
                               "exchange in temperature needs one",
                           file.path);
      }
    }
    log.ref_t = t;
    log.ref_t_line = i;
  } else if (words[0] == "pcoupl" && words.size() == 3 && words[1] == "=") {
    log.pcoupl = std::string(words[2]);
    log.pcoupl_line = i;
  } else if (words[0] == "ref-p[" && words.size() == 5 && !words[1].empty()) {
    // "ref-p[    0]={ 1.00000e+00,  0.00000e+00,  0.00000e+00}"
    const auto r = static_cast<std::size_t>(words[1][0] - '0');
    // The row number is the first character of "0]={". A character below '0' wraps to a huge
    // unsigned value, so the single test r < 3 drops rows outside the tensor on both sides.
    for (std::size_t c = 0; c < 3 && r < 3; ++c) {
      std::string_view token = words[2 + c];
      while (!token.empty() && (token.back() == ',' || token.back() == '}')) token.remove_suffix(1);
      // A component that cannot be read becomes NaN, which equals nothing, so the isotropy test in
      // coupled_pressure refuses the tensor if pressure is coupled. Without coupling the value is
      // not looked at.
      if (!parse_real(token, log.ref_p[r][c])) log.ref_p[r][c] = NAN;
    }
  }
}

// One line of the replica exchange output of the part being read.
void read_exchange_line(const Lines& file, std::size_t i, const std::vector<std::string_view>& words,
                        ReplexPart& part) {
  const std::string_view line = file.lines[i];
  const std::size_t k = part.ladder.size();
  if (line.starts_with("Replica exchange interval:")) {
    if (words.size() != 4 || !parse_integer(words[3], part.interval) || part.interval <= 0) {
      throw RunTimeError(line_text(i) + ": no exchange interval", file.path);
    }
  } else if (line.starts_with("Replica exchange at step ")) {
    Exchange exchange;
    exchange.line = i;
    if (words.size() != 7 || !parse_integer(words[4], exchange.step) || !parse_real(words[6], exchange.time)) {
      throw RunTimeError(line_text(i) + ": not \"Replica exchange at step S time T\"", file.path);
    }
    // decided makes announcements and outcomes alternate. It turns false only when an exchange is
    // appended, so wherever it is false part.exchanges is not empty and back() may be used, here
    // in the outcome branch and in check_part.
    if (!part.decided) {
      throw RunTimeError(line_text(i) + ": the previous exchange has no \"Repl ex\" or \"Accepted Exchanges\" line",
                         file.path);
    }
    part.exchanges.push_back(exchange);
    part.decided = false;
  } else if ((words.size() >= 2 && words[0] == "Repl" && words[1] == "ex") || line.starts_with("Accepted Exchanges:")) {
    if (part.decided) throw RunTimeError(line_text(i) + ": an exchange's outcome outside an exchange", file.path);
    // A last line that was cut off is reported as truncation before it is parsed; otherwise the
    // user would be told that the exchanges form no permutation.
    if (i + 1 == file.lines.size() && !file.complete) {
      throw RunTimeError(line_text(i) + " is incomplete: is the log truncated?", file.path);
    }
    Exchange& exchange = part.exchanges.back();
    // The two outcome formats give the same from_d. "Accepted Exchanges:" is two words, so its
    // permutation starts at word 2; "Order After Exchange:" below is three words and starts at
    // word 3.
    exchange.from_d =
        words[0] == "Repl" ? read_swaps(words, k, i, file.path) : read_permutation(words, 2, k, i, file.path);
    std::vector<std::int32_t> order(k);
    // Composes the new exchange with those before it: replica d now has what replica from_d[d]
    // had. It needs a second vector, since writing in place would overwrite entries still to be
    // read. From order 1, 0, 2 and from_d 0, 2, 1 comes 1, 2, 0.
    for (std::size_t d = 0; d < k; ++d) order[d] = part.order[static_cast<std::size_t>(exchange.from_d[d])];
    part.order = std::move(order);
    part.decided = true;
  } else if (line.starts_with("Order After Exchange:")) {
    if (read_permutation(words, 3, k, i, file.path) != part.order) {
      throw RunTimeError(line_text(i) + ": the order does not follow from the accepted exchanges before it", file.path);
    }
  } else if (line.starts_with("Replica exchange statistics")) {
    part.finished = true;
  } else if (words.size() >= 3 && words[0] == "Repl" && words[2] == "attempts,") {
    std::int64_t count = 0;
    if (parse_integer(words[1], count)) part.attempts = count;
  }
}

// Starts a part at its header line i and reads the ladder from line i + 1. read_md_log still
// visits that line afterwards, which does no harm because its first word is a number and matches
// no setting. A header that ends the file leaves the ladder empty and is refused by the size test.
ReplexPart new_part(const Lines& file, std::size_t i) {
  const std::string_view line = file.lines[i];
  if (line != "Replica exchange in temperature") {
    throw RunTimeError(line_text(i) + ": \"" + std::string(line) +
                           "\": only exchanges in temperature alone are read (the weights of other ensembles "
                           "need more than the potential energy)",
                       file.path);
  }
  ReplexPart part;
  part.line = i;
  if (i + 1 < file.lines.size()) {
    for (std::string_view word : tokens(file.lines[i + 1])) {
      double t = 0.0;
      // Written as !(t > 0.0) rather than t <= 0.0 so that a NaN is refused too; the test for an
      // increasing ladder below is negated for the same reason.
      if (!parse_real(word, t) || !(t > 0.0))
        throw RunTimeError(line_text(i + 1) + ": not a list of temperatures", file.path);
      part.ladder.push_back(t);
    }
  }
  if (part.ladder.size() < 2)
    throw RunTimeError(line_text(i + 1) + ": the ladder has fewer than two temperatures", file.path);
  // mdrun refuses a ladder that does not increase with the replica index; "Repl ex" lines rely on it.
  for (std::size_t l = 1; l < part.ladder.size(); ++l) {
    if (!(part.ladder[l] > part.ladder[l - 1])) {
      throw RunTimeError(line_text(i + 1) + ": the ladder does not increase", file.path);
    }
  }
  part.order.resize(part.ladder.size());
  std::iota(part.order.begin(), part.order.end(), 0);
  return part;
}

// Checks what can be judged only once the whole log has been read. Just the last part must have
// its closing statistics, since an earlier mdrun may have been stopped and then continued in the
// same log.
void check_part(const ReplexPart& part, bool last, const std::string& path) {
  const std::string where = line_text(part.line) + ": the replica exchange from here";
  if (!part.decided) {
    throw RunTimeError(
        line_text(part.exchanges.back().line) + ": the last exchange has no \"Repl ex\" line: is the log truncated?",
        path);
  }
  if (last && !part.finished) {
    throw RunTimeError("has no replica exchange statistics at its end: is the log truncated, or the run unfinished?",
                       path);
  }
  if (part.attempts && *part.attempts != static_cast<std::int64_t>(part.exchanges.size())) {
    throw RunTimeError(where + " records " + std::to_string(part.exchanges.size()) +
                           " exchanges, but its statistics count " + std::to_string(*part.attempts) + " attempts",
                       path);
  }
  // Steps must advance by exactly the interval, so a lost exchange is noticed: with interval 500,
  // step 1500 straight after 500 is refused. This matters because the walkers are found by
  // replaying every swap, and one missing swap would mislabel all later snapshots.
  for (std::size_t e = 1; e < part.exchanges.size(); ++e) {
    if (part.exchanges[e].step != part.exchanges[e - 1].step + part.interval) {
      throw RunTimeError(line_text(part.exchanges[e].line) + ": the exchange at step " +
                             std::to_string(part.exchanges[e].step) + " is not one exchange interval (" +
                             std::to_string(part.interval) + ") after the last",
                         path);
    }
  }
}

ReplexLog read_md_log(const Lines& file) {
  ReplexLog log;
  log.path = file.path;
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    const std::string_view line = file.lines[i];
    tokens(line, words);
    if (words.empty()) continue;
    // This test must come before the one for "Repl", which the header also matches; a header taken
    // there would be handled as a line of the previous part, or as output without a ladder.
    if (line.starts_with("Replica exchange in ")) {
      log.parts.push_back(new_part(file, i));
    } else if (line.starts_with("This is simulation ") && words.size() >= 6) {
      std::int64_t index = -1;
      // The bound keeps the cast to 32 bits exact. A number outside it leaves the simulation
      // unset, and read_run then files the log under -1, not stated.
      if (parse_integer(words[3], index) && index >= 0 && index < 1 << 20)
        log.simulation = static_cast<std::int32_t>(index);
    } else if (line.starts_with("   ") && words.size() >= 2) {
      // Every indented line is offered to read_parameter, which ignores those it does not know. In
      // a log with several parts a later setting overwrites an earlier one, so the last values
      // stay.
      read_parameter(file, i, words, log);
    } else if (line.starts_with("Repl") || line.starts_with("Accepted Exchanges:") ||
               line.starts_with("Order After Exchange:")) {
      if (log.parts.empty()) {
        if (line.starts_with("Replica exchange at") || line.starts_with("Accepted") ||
            (words.size() > 1 && words[1] == "ex")) {
          throw no_ladder(file.path);
        }
        continue;  // "Repl  There are 4 replicas:" before the header
      }
      read_exchange_line(file, i, words, log.parts.back());
    }
  }
  if (log.parts.empty()) throw no_ladder(file.path);
  for (std::size_t j = 0; j < log.parts.size(); ++j) check_part(log.parts[j], j + 1 == log.parts.size(), file.path);
  return log;
}

// The text `gmx dump -s TPR` prints (its run parameters in md.log's layout), gmx from the PATH.
std::string gmx_dump(const std::string& tpr) {
  int out[2];
  if (::pipe(out) != 0) throw RunTimeError("cannot run gmx dump: no pipe", tpr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes its standard output into the pipe and drops its messages. It also closes its
  // copy of the read end, which belongs to the parent.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {"gmx", "-quiet", "dump", "-s", tpr.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "gmx", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[1 << 16];
  // Reads until end of file, which comes only because the parent has closed its own copy of the
  // write end. The pipe must be emptied before waitpid: a child blocked on a full pipe would not
  // exit, and the parent would wait for it without end. If the spawn failed, nothing is read.
  for (ssize_t got; spawned == 0 && (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  // The order of the tests matters: pid is valid only after a successful spawn, and status only
  // after waitpid has filled it. An exit by signal or with a nonzero code counts as failure,
  // whatever text was received.
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw RunTimeError("gmx dump -s failed on it (is GROMACS's gmx on the PATH, and is it a run input?)", tpr);
  }
  return text;
}

// A run input's parameters as md.log's would give them.
ReplexLog read_tpr(const std::string& tpr) {
  const Lines file = lines_of(tpr, gmx_dump(tpr));
  ReplexLog log;
  log.path = tpr;
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    const std::vector<std::string_view> words = tokens(file.lines[i]);
    if (file.lines[i].starts_with("   ") && words.size() >= 2) read_parameter(file, i, words, log);
  }
  if (!log.ref_t) throw RunTimeError("gmx dump shows no ref-t: is it the run input of a replica?", tpr);
  return log;
}

// The logs --log names: a name with %p stands for every replica's (as many as replica 0's ladder).
std::vector<ReplexLog> read_logs(const std::vector<std::string>& names, std::int32_t threads) {
  std::vector<ReplexLog> logs;
  for (const std::string& name : names) {
    if (name.find("%p") == std::string::npos) {
      logs.push_back(read_md_log(read_lines(name)));
      continue;
    }
    // Replica 0's log is read first and alone, as its ladder tells how many files %p stands for.
    // parts[0] exists because read_md_log refuses a log without a part.
    logs.push_back(read_md_log(read_lines(replica_files({name}, 1, "--log")[0])));
    const std::vector<std::string> files = replica_files({name}, logs.back().parts[0].ladder.size(), "--log");
    const std::size_t first = logs.size();
    // The vector gets its full size before the tasks start, so each one writes a slot of its own
    // and nothing is reallocated meanwhile. With four replicas and logs empty before, first is 1,
    // the size becomes 4, and p = 0..2 read files 1..3 into logs 1..3.
    logs.resize(first + files.size() - 1);
    for_each_index(files.size() - 1, threads,
                   [&](std::size_t p) { logs[first + p] = read_md_log(read_lines(files[p + 1])); });
  }
  return logs;
}

// Points into the ReplexLog objects held by the caller, which must neither move nor go while the
// parts are joined.
struct Placed {
  const ReplexPart* part;
  const std::string* path;
};

// The exchanges of one replica's logs, their parts in order of steps: a continuation from a
// checkpoint supersedes what the part before it logged after that checkpoint.
std::vector<Exchange> join_parts(std::vector<Placed> parts, Run& run) {
  // A part without exchanges sorts to the end through INT64_MAX. It is still checked for the same
  // ladder and interval, then skipped, so it cannot come between two parts that are compared by
  // their first step.
  const auto first_step = [](const Placed& p) {
    return p.part->exchanges.empty() ? INT64_MAX : p.part->exchanges.front().step;
  };
  std::stable_sort(parts.begin(), parts.end(),
                   [&](const Placed& a, const Placed& b) { return first_step(a) < first_step(b); });
  std::vector<Exchange> exchanges;
  const ReplexPart& lead = *parts[0].part;
  for (std::size_t j = 0; j < parts.size(); ++j) {
    const ReplexPart& part = *parts[j].part;
    const std::string& path = *parts[j].path;
    if (part.ladder != lead.ladder || part.interval != lead.interval) {
      throw RunTimeError(line_text(part.line) + ": this replica exchange has another ladder or interval than " +
                             *parts[0].path + " " + line_text(lead.line) + ": logs of another run?",
                         path);
    }
    if (part.exchanges.empty()) continue;
    const std::int64_t start = part.exchanges.front().step;
    if (j > 0 && start == first_step(parts[j - 1])) {
      throw RunTimeError(line_text(part.line) + ": a second replica exchange from step " + std::to_string(start) +
                             " (as in " + *parts[j - 1].path + " " + line_text(parts[j - 1].part->line) +
                             "): is the log concatenated twice, or given twice?",
                         path);
    }
    if (!exchanges.empty() && start <= exchanges.back().step) {
      run.undone.push_back("the exchanges logged from step " + std::to_string(start) + " to " +
                           std::to_string(exchanges.back().step) + " before the continuation in " + path + " " +
                           line_text(part.line) + " replaced by it (it restarts from a checkpoint at step " +
                           std::to_string(start) + ")");
      // Drops what the continuation logged again. With interval 100, a part with steps 100..500
      // and a continuation starting at 400 keep 100..300 of the first; the test below then finds
      // 300 + 100 = 400 and appends the second. Had the continuation started at 700, nothing would
      // be erased and the jump from 500 would be refused.
      std::erase_if(exchanges, [&](const Exchange& e) { return e.step >= start; });
    }
    if (!exchanges.empty() && start != exchanges.back().step + part.interval) {
      throw RunTimeError(line_text(part.exchanges.front().line) + ": the exchanges jump from step " +
                             std::to_string(exchanges.back().step) + " to step " + std::to_string(start) +
                             ": is a part of the continued run missing (give every md.log and md.partNNNN.log)?",
                         path);
    }
    // Parts can simply be appended because from_d relates replicas just before and just after one
    // exchange; it does not depend on where the part began.
    exchanges.insert(exchanges.end(), part.exchanges.begin(), part.exchanges.end());
  }
  if (exchanges.empty()) throw RunTimeError("the run made no exchange attempt", *parts[0].path);
  return exchanges;
}

// The run as all its logs agree on it. logs_d points into the vector given to read_run, which must
// therefore outlive this object.
struct ReplexRun {
  std::vector<double> ladder;  // rounded to 0.1 K
  std::vector<Exchange> exchanges;
  std::map<std::int32_t, std::vector<const ReplexLog*>> logs_d;  // by replica (-1: not stated)
};

// Every log's parts joined per replica; the replicas' logs must tell the same exchanges.
ReplexRun read_run(const std::vector<ReplexLog>& logs, Run& run) {
  ReplexRun replex;
  for (const ReplexLog& log : logs) replex.logs_d[log.simulation.value_or(-1)].push_back(&log);
  replex.ladder = logs[0].parts[0].ladder;
  const std::size_t k = replex.ladder.size();
  const bool one = replex.logs_d.size() == 1;
  // The map's keys are distinct and sorted, so k of them with 0 first and k - 1 last are exactly
  // 0..k-1. A single group is accepted as it is, even under -1, since every replica's log records
  // the exchanges of all.
  if (!one && (replex.logs_d.size() != k || replex.logs_d.begin()->first != 0 ||
               replex.logs_d.rbegin()->first != static_cast<std::int32_t>(k) - 1)) {
    std::string which;
    for (const auto& [d, group] : replex.logs_d) which += (which.empty() ? "" : ", ") + std::to_string(d);
    throw RunTimeError("gives the md.log of replicas " + which + " of the " + std::to_string(k) +
                           ": give one replica's logs, or every replica's (r%p/md.log)",
                       "--log");
  }
  const std::string* lead = nullptr;
  for (const auto& [d, group] : replex.logs_d) {
    std::vector<Placed> parts;
    for (const ReplexLog* log : group) {
      for (const ReplexPart& part : log->parts) parts.push_back({&part, &log->path});
    }
    // Notes about replaced exchanges are kept from the first replica only; the others would repeat
    // them, so theirs go to a Run that is thrown away.
    Run scratch;
    std::vector<Exchange> exchanges = join_parts(parts, lead ? scratch : run);
    if (!lead) {
      replex.exchanges = std::move(exchanges);
      lead = &group[0]->path;
      continue;
    }
    // Runs to the longer of the two lists, so a replica whose log has fewer or more exchanges is
    // refused as well as one that differs in a step or a swap.
    for (std::size_t e = 0; e < std::max(exchanges.size(), replex.exchanges.size()); ++e) {
      if (e >= exchanges.size() || e >= replex.exchanges.size() || exchanges[e].step != replex.exchanges[e].step ||
          exchanges[e].from_d != replex.exchanges[e].from_d) {
        throw RunTimeError("tells other exchanges than " + *lead + " (at step " +
                               std::to_string(e < exchanges.size() ? exchanges[e].step : replex.exchanges[e].step) +
                               "): logs of another run?",
                           group[0]->path);
      }
    }
  }
  return replex;
}

// The exact ladder: every replica's ref-t, which md.log's ladder line rounds to 0.1 K; or the given
// temperatures; or, from one replica's logs, the rounded line when it is exact for that replica.
std::vector<double> exact_ladder(const ReplexRun& replex, const Request& request, Run& run) {
  const std::vector<double>& rounded = replex.ladder;
  const std::size_t k = rounded.size();
  // Half of the last printed digit, plus a little for binary rounding: 310.27 fits a shown 310.3
  // (0.03 away), while 310.36 does not (0.06).
  const auto rounds_to = [](double t, double shown) { return std::fabs(t - shown) <= 0.05 + 1e-9; };
  if (!request.temperatures.empty()) {
    if (request.temperatures.size() != k) {
      throw RunTimeError("gives " + std::to_string(request.temperatures.size()) + " temperatures for the " +
                             std::to_string(k) + " of the run",
                         "--temperatures");
    }
    for (std::size_t l = 0; l < k; ++l) {
      if (!rounds_to(request.temperatures[l], rounded[l])) {
        throw RunTimeError("temperature " + std::to_string(l + 1) + " does not round to the run's " +
                               shortest(rounded[l]) + " K in " + replex.logs_d.begin()->second[0]->path,
                           "--temperatures");
      }
    }
    return request.temperatures;
  }
  std::vector<double> ladder = rounded;
  if (!request.tprs.empty()) {
    const std::vector<std::string> tprs = replica_files(request.tprs, k, "--tpr");
    for (std::size_t l = 0; l < k; ++l) {
      const ReplexLog tpr = read_tpr(tprs[l]);
      if (!rounds_to(*tpr.ref_t, rounded[l])) {
        throw RunTimeError("ref-t " + shortest(*tpr.ref_t) + " is not replica " + std::to_string(l) + "'s " +
                               shortest(rounded[l]) + " K of the ladder: the run input of another run?",
                           tprs[l]);
      }
      ladder[l] = *tpr.ref_t;
      run.sources.push_back({"run input of replica " + std::to_string(l), tprs[l]});
    }
    return ladder;
  }
  // Uses the first log of each stated replica. A log that states no simulation number cannot be
  // placed on the ladder, so its ref-t is passed over.
  for (const auto& [d, group] : replex.logs_d) {
    const ReplexLog& log = *group[0];
    if (!log.ref_t || d < 0) continue;
    const auto l = static_cast<std::size_t>(d);
    if (l >= k || !rounds_to(*log.ref_t, rounded[l])) {
      throw RunTimeError(line_text(log.ref_t_line) + ": ref-t " + shortest(*log.ref_t) + " is not replica " +
                             std::to_string(d) + "'s " + (l < k ? shortest(rounded[l]) : "") +
                             " K of the ladder: logs of another run?",
                         log.path);
    }
    // One replica's log gives an exact ref-t for that replica alone. If it differs from the
    // rounded value, the other entries must be taken as rounded too, with no way to restore them,
    // so the import stops. If it agrees, the line is used and the note below records that.
    if (replex.logs_d.size() == 1 && *log.ref_t != rounded[l]) {
      throw RunTimeError(line_text(log.ref_t_line) + ": the ladder line rounds this replica's ref-t " +
                             shortest(*log.ref_t) + " to " + shortest(rounded[l]) +
                             " K: give every replica's md.log (--log r%p/md.log) or run input (--tpr "
                             "r%p/topol.tpr) for the exact ladder, or --temperatures",
                         log.path);
    }
    ladder[l] = *log.ref_t;
  }
  if (replex.logs_d.size() == 1) {
    run.undone.push_back(
        "temperatures from md.log's ladder line, which rounds to 0.1 K (every replica's md.log "
        "gives the exact ref-t)");
  }
  return ladder;
}

// The pressure of the pV term the exchanges weigh when pressure is coupled: isotropic, one for all.
std::optional<double> coupled_pressure(const std::vector<ReplexLog>& logs) {
  // Stays empty when no log couples pressure, and import_gromacs then leaves the energies as plain
  // U. An empty result and a pressure of 0 bar thus differ: the latter still requires a Volume
  // column.
  std::optional<double> pressure;
  for (const ReplexLog& log : logs) {
    if (log.pcoupl != logs[0].pcoupl) {
      throw RunTimeError(line_text(log.pcoupl_line) + ": pcoupl = " + log.pcoupl + ", not " + logs[0].pcoupl +
                             " as in " + logs[0].path,
                         log.path);
    }
    if (log.pcoupl == "No") continue;
    const auto& p = log.ref_p;
    const bool isotropic = p[0][0] == p[1][1] && p[1][1] == p[2][2] && p[0][1] == 0.0 && p[0][2] == 0.0 &&
                           p[1][0] == 0.0 && p[1][2] == 0.0 && p[2][0] == 0.0 && p[2][1] == 0.0;
    if (!isotropic) {
      throw RunTimeError(line_text(log.pcoupl_line) + ": pcoupl = " + log.pcoupl +
                             " with a reference pressure that is not isotropic: only the pV term of one pressure "
                             "is read",
                         log.path);
    }
    if (pressure && *pressure != p[0][0]) {
      throw RunTimeError("ref-p " + shortest(p[0][0]) + " bar differs from " + logs[0].path +
                             "'s: exchanges in temperature alone need one pressure",
                         log.path);
    }
    pressure = p[0][0];
  }
  return pressure;
}

// Every replica's energies at the exchanges (run.time_n): the energy column, and under pressure
// coupling U + pV, as the exchanges weigh them.
std::string energy_column(const Request& request) {
  // The early read, the late read and the sampling all take the name from here, so the column
  // asked of the files is the one looked up later.
  return request.energy_column.empty() ? "Potential" : request.energy_column;
}

// The number of temperatures of the ladder line near the start of the first md.log, if it is there
// (else 0): read ahead of the log itself, for the replicas' files.
std::size_t ladder_ahead(const Request& request) {
  if (request.logs.empty()) return 0;
  const std::string path = replica_files({request.logs[0]}, 1, "--log")[0];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // Looks at the first MiB only. The result is a guess that starts the early read;
  // EnergiesAhead::take compares it with the real ladder size, so 0 or a wrong count costs time
  // and not correctness.
  std::string head(std::size_t{1} << 20, '\0');
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  const std::size_t at = head.find("\nReplica exchange in ");
  // 33 is the length of the header with the line feeds around it, so line is the start of the
  // ladder line. The shorter text is searched first so that a first header for another ensemble
  // gives 0 instead of being skipped. A ladder line cut by the end of the buffer also gives 0.
  if (at == std::string::npos || head.compare(at, 33, "\nReplica exchange in temperature\n") != 0) return 0;
  const std::size_t line = at + 33;
  const std::size_t end = head.find('\n', line);
  return end == std::string::npos ? 0 : tokens(std::string_view(head).substr(line, end - line)).size();
}

// The replicas' energy files of a run of one part, read on a thread of their own while md.log is read;
// take() gives them, or their refusal, where reading them in their turn would.
class EnergiesAhead {
 public:
  explicit EnergiesAhead(const Request& request) : k_(ladder_ahead(request)) {
    // Several names that all hold %p stand for several parts. Those are left to take(), which has
    // the time tolerance; it comes from the exchange times and is unknown here, where 0.0 is
    // passed.
    const bool parts = request.energies.size() > 1 &&
                       std::all_of(request.energies.begin(), request.energies.end(),
                                   [](const std::string& name) { return name.find("%p") != std::string::npos; });
    if (k_ < 2 || parts) return;
    // The thread uses this object and the request by reference, so neither may move or go while it
    // runs. An exception leaving the thread would end the program, so it is stored and thrown
    // again in take().
    thread_ = std::jthread([this, &request] {
      try {
        tables_ = replica_tables(request.energies, k_, "--energies", 0.0, request.threads,
                                 {energy_column(request), "Volume"});
      } catch (...) {
        fault_ = std::current_exception();
      }
    });
  }

  std::vector<Table> take(const Request& request, std::size_t k, double tolerance) {
    // join() is what makes tables_ and fault_ readable without a lock. The tables are moved out,
    // so they can be had once; a second call finds no joinable thread and reads the files again.
    // If k differs from the guess, the early result and any fault are ignored, and the destructor
    // waits for the thread.
    if (thread_.joinable() && k == k_) {
      thread_.join();
      if (fault_) std::rethrow_exception(fault_);
      return std::move(tables_);
    }
    return replica_tables(request.energies, k, "--energies", tolerance, request.threads,
                          {energy_column(request), "Volume"});
  }

 private:
  std::size_t k_;
  std::vector<Table> tables_;
  std::exception_ptr fault_;
  std::jthread thread_;  // last: joined before the tables go
};

// Returns one series per replica, at the exchange times. run.temperatures, run.pressure and
// run.time_n must be set before the call: they give the number of replicas, decide on the pV term
// and choose the frames.
std::vector<std::vector<double>> replica_energies(const Request& request, const std::string& pcoupl, double tolerance,
                                                  EnergiesAhead& ahead, Run& run) {
  std::vector<std::vector<double>> energy_d;
  const std::string column = energy_column(request);
  const std::size_t k = run.temperatures.size();
  const std::vector<Table> tables = ahead.take(request, k, tolerance);
  for (std::size_t d = 0; d < k; ++d) {
    const Table& table = tables[d];
    energy_d.push_back(sample(table, find_column(table, column, "--energy-column"), run.time_n, tolerance, "ps"));
    if (run.pressure) {
      const auto v = std::find(table.names.begin(), table.names.end(), "Volume");
      if (v == table.names.end()) {
        throw RunTimeError(
            "has no Volume column, which the pV term of the exchanges needs (the run couples "
            "pressure, pcoupl = " +
                pcoupl + "): select Volume in gmx energy too",
            table.path);
      }
      const std::vector<double> volume =
          sample(table, static_cast<std::size_t>(v - table.names.begin()), run.time_n, tolerance, "ps");
      for (std::size_t s = 0; s < volume.size(); ++s) {
        // The factor turns bar times nm^3 into kJ/mol, the unit of the energy column. Volume is
        // sampled at the same times as the energy, so both terms belong to the same frame.
        energy_d[d][s] += *run.pressure * volume[s] * kj_per_mol_per_bar_nm3;
      }
    }
    // Index 0 stands for the table's own path and the others for the files joined to it, hence
    // part - 1 and the inclusive bound.
    for (std::size_t part = 0; part <= table.parts.size(); ++part) {
      run.sources.push_back(
          {"energies of replica " + std::to_string(d), part == 0 ? table.path : table.parts[part - 1].second});
    }
  }
  return energy_d;
}

}  // namespace

// ahead is declared first so that the energy files are read while the logs are parsed. If a log is
// refused, that error is the one reported, after the destructor has joined the thread.
Run import_gromacs(const Request& request) {
  EnergiesAhead ahead(request);
  const std::vector<ReplexLog> logs = read_logs(request.logs, request.threads);
  Run run;
  run.engine = "gromacs";
  run.units = "kJ/mol";
  run.kb = kb_kj_per_mol;
  run.time_unit = "ps";
  for (const ReplexLog& log : logs) run.sources.push_back({"md.log", log.path});
  const ReplexRun replex = read_run(logs, run);
  const std::size_t k = replex.ladder.size();
  run.temperatures = exact_ladder(replex, request, run);
  run.pressure = coupled_pressure(logs);

  const std::int32_t kk = static_cast<std::int32_t>(k);
  const auto n = static_cast<std::int32_t>(replex.exchanges.size());
  for (const Exchange& exchange : replex.exchanges) run.time_n.push_back(exchange.time);
  // The mean spacing of the exchanges, or the first time itself if there is one exchange;
  // join_parts has made sure that n is at least 1. Ten exchanges from 2 to 20 ps give 18 / 9 = 2
  // ps, hence a tolerance of 0.002 ps for matching frames.
  const double interval_time = n > 1 ? (run.time_n.back() - run.time_n.front()) / (n - 1) : run.time_n.front();
  const double tolerance = 1e-3 * interval_time;

  // Snapshot n is every replica's energy frame at the n-th exchange step, written before that step's
  // swap: the configuration replica d has held since the previous exchange, at temperature d.
  const std::vector<std::vector<double>> energy_d = replica_energies(request, logs[0].pcoupl, tolerance, ahead, run);
  run.u_kn = Array2<double>(kk, n);
  run.l_kn = Array2<std::int32_t>(kk, n);
  Array2<std::int32_t> source_kn(kk, n);
  std::vector<std::int32_t> walker_d(k);  // the walker (0-based) each replica holds
  std::iota(walker_d.begin(), walker_d.end(), 0);
  run.accepted_l.assign(k - 1, 0);
  for (std::int32_t s = 1; s <= n; ++s) {
    // Recording comes before the swap is applied, since the frame was written before it. w and s
    // count from 1, as does the temperature index in l_kn, while source_kn keeps the replica
    // number from 0.
    for (std::size_t d = 0; d < k; ++d) {
      const std::int32_t w = walker_d[d] + 1;
      run.u_kn(w, s) = energy_d[d][static_cast<std::size_t>(s - 1)];
      run.l_kn(w, s) = static_cast<std::int32_t>(d) + 1;
      source_kn(w, s) = static_cast<std::int32_t>(d);
    }
    const std::vector<std::int32_t>& from_d = replex.exchanges[static_cast<std::size_t>(s - 1)].from_d;
    std::vector<std::int32_t> next(k);
    for (std::size_t d = 0; d < k; ++d) {
      // Replays the swap on the walkers. With three replicas, from_d = 1, 0, 2 turns walkers 0, 1,
      // 2 into 1, 0, 2, and then from_d = 0, 2, 1 gives 1, 2, 0: walker 0 has climbed to replica
      // 2.
      next[d] = walker_d[static_cast<std::size_t>(from_d[d])];
      // A swap of neighbours a and a + 1 shows in both their entries; looking only at the upper
      // one, d = a + 1 with from_d[d] = a, counts it once, under pair a.
      if (d > 0 && from_d[d] == static_cast<std::int32_t>(d) - 1) ++run.accepted_l[d - 1];
    }
    walker_d = std::move(next);
  }
  run.snapshot =
      "every replica's frame at each exchange step, written before that step's swap: a sample of the "
      "replica's temperature, assigned to the walker (configuration) it held since the previous exchange";
  run.undone.push_back("temperature-sorted replicas demultiplexed into walkers with the exchanges in md.log");
  if (run.pressure) {
    run.pressure_unit = "bar";
    run.undone.push_back("pcoupl = " + logs[0].pcoupl + ": energies are U + pV, ref-p " + shortest(*run.pressure) +
                         " bar times the Volume column (" + shortest(kj_per_mol_per_bar_nm3) +
                         " kJ/mol per bar nm^3), as in the exchanges");
  }
  run.attempts = n;
  finish_run(run, request, std::move(source_kn), tolerance);
  return run;
}

}  // namespace vorpel::import
