/*
 * Turns the per-replica series files of a run into arrays by walker, and a finished Run into
 * output files and a summary text. finish_run cuts the snapshots before the requested start, then
 * reads the observable and the state through gather, which loads a table per replica, samples it
 * at run.time_n and reorders the values by walker; the state values are then binned. The cut has
 * to come first, because the sampling uses the shortened time_n. render_files and summary only
 * read the Run.
 */
#include "run.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

#include "lammps.hpp"
#include "table.hpp"
#include "tasks.hpp"
#include "textio/error.hpp"
#include "textio/render.hpp"
#include "vorpel/import/record.hpp"

namespace vorpel::import {
namespace {

using detail::shortest;
using textio::RunTimeError;

}  // namespace

namespace detail {

namespace {

// The search resumes behind the inserted digits. "rep%p/md%p.xvg" with p = 3 gives "rep3/md3.xvg".
std::string with_replica(std::string name, std::size_t p) {
  const std::string number = std::to_string(p);
  for (std::size_t at = name.find("%p"); at != std::string::npos; at = name.find("%p", at)) {
    name.replace(at, 2, number);
    at += number.size();
  }
  return name;
}

bool names_replicas(const std::string& name) { return name.find("%p") != std::string::npos; }

}  // namespace

// A single name with %p expands to k names numbered from 0. Otherwise exactly k names are needed,
// none with %p, so a list that mixes both kinds is refused.
std::vector<std::string> replica_files(const std::vector<std::string>& names, std::size_t k,
                                       const std::string& option) {
  if (names.size() == 1 && names_replicas(names[0])) {
    std::vector<std::string> files;
    for (std::size_t p = 0; p < k; ++p) files.push_back(with_replica(names[0], p));
    return files;
  }
  if (names.size() != k || std::any_of(names.begin(), names.end(), names_replicas)) {
    throw RunTimeError("gives " + std::to_string(names.size()) + " files for " + std::to_string(k) +
                           " replicas (one per replica in the engine's order, or names with %p, one per part of a "
                           "continued run)",
                       option);
  }
  return names;
}

std::vector<Table> replica_tables(const std::vector<std::string>& names, std::size_t k, const std::string& option,
                                  double tolerance, std::int32_t threads, const Wanted& wanted,
                                  const std::string& lammps_units) {
  // parts[i][p] is the file of part i for replica p. Without several %p names there is one part,
  // and replica_files decides whether the names fit. The body for replica p writes only tables[p],
  // so the order in which threads finish does not matter.
  std::vector<std::vector<std::string>> parts;  // the files of every part
  if (names.size() > 1 && std::all_of(names.begin(), names.end(), names_replicas)) {
    for (const std::string& name : names) parts.push_back(replica_files({name}, k, option));
  } else {
    parts.push_back(replica_files(names, k, option));
  }
  std::vector<Table> tables(k);
  for_each_index(k, threads, [&](std::size_t p) {
    std::vector<Table> pieces;
    for (const auto& files : parts) pieces.push_back(read_table(files[p], lammps_units, wanted));
    // Sorting by first time lets the parts be named in any order, and join_table needs a piece
    // that does not start before those already joined. Parts with equal starts stay in the order
    // given.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Table& a, const Table& b) { return a.columns[0].front() < b.columns[0].front(); });
    for (std::size_t i = 1; i < pieces.size(); ++i) join_table(pieces[0], pieces[i], tolerance);
    tables[p] = std::move(pieces[0]);
  });
  return tables;
}

}  // namespace detail

namespace {

// The values of a column of a LAMMPS log, made total when thermo_modify norm yes printed them per
// atom (as the energies are); true when they were.
bool per_atom_made_total(const detail::Table& table, std::size_t column, std::vector<double>& values) {
  if (table.per_atom == 0) return false;
  const std::string& name = table.names[column];
  // No value means the name does not tell whether the column grows with the atom count, and a
  // guess could be wrong by that factor, so it throws. False leaves the values alone. True
  // multiplies them: with per_atom = 1000, -2.5 becomes -2500.
  const std::optional<bool> extensive = detail::extensive_column(name);
  if (!extensive) {
    throw RunTimeError("thermo output is divided by the atom count (thermo_modify norm yes), and column \"" + name +
                           "\" may or may not be: rerun with thermo_modify norm no, or write it to a file of its "
                           "own (fix ave/time)",
                       table.path);
  }
  if (!*extensive) return false;
  for (double& value : values) value *= static_cast<double>(table.per_atom);
  return true;
}

// The walkers' values of one column of the replicas' series files, and the column's name (that of the
// first file).
Array2<double> gather(Run& run, const SeriesSource& source, const Array2<std::int32_t>& source_kn, double tolerance,
                      const Request& request, const std::string& option, std::vector<std::string>& paths,
                      std::string& name) {
  const std::int32_t k = source_kn.extent(1);
  const std::int32_t n = source_kn.extent(2);
  // Indexed by replica file, then by 0-based snapshot. sample throws when a snapshot has no row,
  // so a vector that gets here has one value per entry of run.time_n.
  std::vector<std::vector<double>> values_p;
  std::optional<std::string> scaled;  // what was made total, and by which count
  paths.clear();
  for (const detail::Table& table : detail::replica_tables(source.files, static_cast<std::size_t>(k), option, tolerance,
                                                           request.threads, {source.column}, request.units)) {
    paths.push_back(table.path);
    const std::size_t column = detail::find_column(table, source.column, option);
    if (paths.size() == 1 && column < table.names.size()) name = table.names[column];
    values_p.push_back(detail::sample(table, column, run.time_n, tolerance, run.time_unit));
    if (per_atom_made_total(table, column, values_p.back())) {
      scaled = table.names[column] + ") multiplied by the atom count (" + std::to_string(table.per_atom) + ")";
    }
  }
  // `scaled` already closes the parenthesis opened before the column name, so the note reads "the
  // state (Volume) multiplied by the atom count (1000), as the energies". The role is the option
  // without its two dashes.
  if (scaled) {
    const std::string role = option.substr(2);
    run.per_atom_scaled.push_back(role);
    run.undone.push_back("thermo_modify norm yes: the " + role + " (" + *scaled + ", as the energies");
  }
  Array2<double> x_kn(k, n);
  for (std::int32_t s = 1; s <= n; ++s) {
    for (std::int32_t w = 1; w <= k; ++w) {
      // source_kn tells which file held walker w at snapshot s: if source_kn(2, 5) is 0, walker
      // 2's fifth value is values_p[0][4].
      x_kn(w, s) = values_p[static_cast<std::size_t>(source_kn(w, s))][static_cast<std::size_t>(s - 1)];
    }
  }
  return x_kn;
}

std::string time_text(const Run& run, std::int32_t s) {
  return run.time_unit + " " + shortest(run.time_n[static_cast<std::size_t>(s - 1)]);
}

}  // namespace

// One column serves all files: it may be given with just some of them, but two different ones
// throw. If none is given it stays empty, which find_column takes as the first column after the
// time.
SeriesSource parse_series_source(const std::vector<std::string>& values, const std::string& option) {
  if (values.empty()) throw RunTimeError("needs FILE[:COLUMN]", option);
  SeriesSource source;
  for (const std::string& value : values) {
    // The column follows the last colon, unless that colon is part of the path (a folder name).
    const std::size_t colon = value.rfind(':');
    std::string file = value;
    // A slash behind the last colon makes that colon part of the path: "T:300/md.xvg" is a file as
    // a whole, while "T:300/md.xvg:Pres" gives the column Pres.
    if (colon != std::string::npos && value.find('/', colon) == std::string::npos) {
      file = value.substr(0, colon);
      const std::string column = value.substr(colon + 1);
      if (column.empty()) throw RunTimeError("\"" + value + "\" names no column after the colon", option);
      if (!source.column.empty() && column != source.column) {
        throw RunTimeError(
            "names columns " + source.column + " and " + column + "; every replica's file gives the same", option);
      }
      source.column = column;
    }
    if (file.empty()) throw RunTimeError("\"" + value + "\" names no file", option);
    source.files.push_back(std::move(file));
  }
  return source;
}

namespace detail {

void finish_run(Run& run, const Request& request, Array2<std::int32_t> source_kn, double tolerance) {
  if (request.from) {
    // The tolerance keeps a snapshot whose time rounding left just under --from. With times 0, 10,
    // 20, 30 and --from 15, first is 2 and n is 2, so old snapshot 3 becomes snapshot 1. If no
    // time qualifies, n is 0 and the request is refused.
    const auto first = static_cast<std::int32_t>(
        std::find_if(run.time_n.begin(), run.time_n.end(), [&](double t) { return t >= *request.from - tolerance; }) -
        run.time_n.begin());
    const std::int32_t n = run.u_kn.extent(2) - first;
    if (n == 0) {
      throw RunTimeError("leaves out every snapshot (the last is at " + time_text(run, run.u_kn.extent(2)) + ")",
                         "--from");
    }
    Array2<double> u_kn(run.u_kn.extent(1), n);
    Array2<std::int32_t> l_kn(u_kn.extent(1), n), kept_kn(u_kn.extent(1), n);
    for (std::int32_t s = 1; s <= n; ++s) {
      for (std::int32_t w = 1; w <= u_kn.extent(1); ++w) {
        u_kn(w, s) = run.u_kn(w, first + s);
        l_kn(w, s) = run.l_kn(w, first + s);
        kept_kn(w, s) = source_kn(w, first + s);
      }
    }
    if (first > 0) {
      run.undone.push_back("the " + std::to_string(first) + " snapshots before " + run.time_unit + " " +
                           shortest(*request.from) + " left out (--from)");
    }
    // These arrays, source_kn and time_n must be cut together: gather pairs source_kn(w, s) with
    // time_n[s - 1], and a mismatch would take values from the wrong replica or time.
    run.u_kn = std::move(u_kn);
    run.l_kn = std::move(l_kn);
    source_kn = std::move(kept_kn);
    run.time_n.erase(run.time_n.begin(), run.time_n.begin() + first);
  }

  std::vector<std::string> paths;
  if (request.observable) {
    std::string name;
    run.a_kn = gather(run, *request.observable, source_kn, tolerance, request, "--observable", paths, name);
    for (const std::string& path : paths) run.sources.push_back({"observable", path});
  }
  if (!request.state) return;
  // The caller must set binning whenever state is set.
  const StateBinning& binning = *request.binning;
  // gather clears `paths` and refills it with the state files, from which the error below picks
  // the one to name.
  run.x_kn = gather(run, *request.state, source_kn, tolerance, request, "--state", paths, run.state_column);
  for (const std::string& path : paths) run.sources.push_back({"state", path});
  Array2<std::int32_t> psi_kn(source_kn.extent(1), source_kn.extent(2));
  const std::size_t outside =
      bin_coordinates(binning, {run.x_kn->data(), run.x_kn->size()}, {psi_kn.data(), psi_kn.size()});
  // An index below the size marks a value outside the range, counted in storage order with the
  // walkers running fastest. With 4 walkers, index 9 is walker 9 % 4 + 1 = 2 at snapshot 9 / 4 + 1
  // = 3.
  if (outside < psi_kn.size()) {
    const auto w = static_cast<std::int32_t>(outside % static_cast<std::size_t>(psi_kn.extent(1))) + 1;
    const auto s = static_cast<std::int32_t>(outside / static_cast<std::size_t>(psi_kn.extent(1))) + 1;
    const double x = (*run.x_kn)(w, s);
    const std::string& path = paths[static_cast<std::size_t>(source_kn(w, s))];
    throw RunTimeError("the state value " + shortest(x) + " at " + time_text(run, s) + " lies outside " +
                           "--state-range " + shortest(binning.lo) + ":" + shortest(binning.hi) +
                           (std::isfinite(x) ? " (widen the range, or add --periodic for an angle)" : ""),
                       path);
  }
  run.psi_kn = std::move(psi_kn);
  run.binning = binning;
}

}  // namespace detail

namespace {

// One line per snapshot with its walkers' values, blank-separated. Blocks of snapshots are written
// apart, on `threads` threads, and joined in order: the same bytes for every count.
template <class T, class Write>
std::string render_kn(const Array2<T>& x_kn, std::size_t most, Write write, std::int32_t threads) {
  // `write` must produce at most `most` characters and return the position behind the last one,
  // because the buffers are sized by that, plus one byte for the blank or line feed.
  const auto k = static_cast<std::size_t>(x_kn.extent(1));
  const auto n = static_cast<std::size_t>(x_kn.extent(2));
  // Blocks of 64 KB at most: from the allocator's heap, not mapped and unmapped one by one.
  const std::size_t rows = std::max<std::size_t>(1, (std::size_t{1} << 16) / (k * (most + 1)));
  struct Block {
    std::unique_ptr<char[]> text;  // not cleared: only the written part is used
    std::size_t size = 0;
  };
  std::vector<Block> blocks((n + rows - 1) / rows);
  detail::for_each_index(blocks.size(), threads, [&](std::size_t b) {
    const std::size_t first = b * rows;
    const std::size_t last = std::min(n, first + rows);
    blocks[b].text.reset(new char[(last - first) * k * (most + 1)]);
    char* at = blocks[b].text.get();
    const T* x = x_kn.data() + first * k;
    for (std::size_t s = first; s < last; ++s, x += k) {
      for (std::size_t w = 0; w < k; ++w) {
        at = write(at, x[w]);
        *at++ = w + 1 < k ? ' ' : '\n';
      }
    }
    blocks[b].size = static_cast<std::size_t>(at - blocks[b].text.get());
  });
  // Values differ in length, so the total is known only after all blocks are written. Summing
  // first allows a single allocation.
  std::size_t size = 0;
  for (const Block& block : blocks) size += block.size;
  std::string text(size, '\0');
  char* at = text.data();
  for (const Block& block : blocks) at = std::copy_n(block.text.get(), block.size, at);
  return text;
}

// The free-format reader's syntax in the shortest digits that read back to the same double.
char* real_text(char* out, double value) { return textio::free_real_to(out, value); }

// Eleven characters hold any 32-bit integer with its sign, so to_chars cannot run out of room and
// its error code is not needed. integer_size must stay equal to this limit.
char* integer_text(char* out, std::int32_t value) { return std::to_chars(out, out + 11, value).ptr; }

constexpr std::size_t integer_size = 11;  // "-2147483648"

}  // namespace

// Covers the names render_files can produce in either format, 1 + 6 * 2 = 13 in all, so a new
// output file there needs its stem here. The list is built once, on the first call.
const std::vector<std::string>& layout_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all = {"run.json"};
    for (const char* stem : {"beta", "energies", "temp_index", "end-to-end-dist", "state", "psi_state"}) {
      for (const char* suffix : {".dat", ".npy"}) all.push_back(std::string(stem) + suffix);
    }
    return all;
  }();
  return names;
}

namespace {

std::vector<double> inverse_temperatures(const Run& run) {
  std::vector<double> beta_l;
  for (const double t : run.temperatures) beta_l.push_back(1.0 / (run.kb * t));
  return beta_l;
}

// NumPy's format 1.0: the magic string, the version, the header length, a header dictionary padded
// with blanks to a multiple of 64 bytes with its line feed, then the values as little-endian bytes.
// A K by N array is written as a [K, N] array in Fortran order, which is its storage order.
template <class T>
std::string npy(const T* values, std::size_t count, const std::string& shape) {
  // Whatever is not a double is labelled <i4, so T must be double or a 4-byte signed integer.
  const char* descr = std::is_same_v<T, double> ? "<f8" : "<i4";
  std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': True, 'shape': " + shape + ", }";
  const std::size_t prefix = 10;
  // The 10 bytes in front and the line feed count towards the multiple of 64. For doubles of shape
  // (4, 100) the dictionary has 60 characters: 10 + 60 + 1 = 71, so 57 blanks make 128. The outer
  // remainder gives 0 blanks, not 64, when the length already fits.
  header.append((64 - (prefix + header.size() + 1) % 64) % 64, ' ');
  header += '\n';
  std::string file = "\x93NUMPY";
  file += '\x01';
  // The zero is appended as a character, because in a string literal it would end the text. The
  // header length follows with its low byte first.
  file += '\x00';
  file += static_cast<char>(header.size() & 0xff);
  file += static_cast<char>(header.size() >> 8);
  file += header;
  const std::size_t start = file.size();
  file.resize(start + count * sizeof(T));
  char* at = file.data() + start;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, values, count * sizeof(T));
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
      const auto bits = std::bit_cast<Bits>(values[i]);
      for (std::size_t byte = 0; byte < sizeof(T); ++byte) *at++ = static_cast<char>((bits >> (8 * byte)) & 0xff);
    }
  }
  return file;
}

template <class T>
std::string npy_kn(const Array2<T>& x_kn) {
  return npy(x_kn.data(), x_kn.size(),
             "(" + std::to_string(x_kn.extent(1)) + ", " + std::to_string(x_kn.extent(2)) + ")");
}

}  // namespace

// Returns pairs of file name and content; nothing is written to disk here. Both formats cover the
// same arrays, and the observable, state and bin files appear only if the run holds them.
// `threads` matters for the text format alone.
std::vector<std::pair<std::string, std::string>> render_files(const Run& run, FileFormat format, std::int32_t threads) {
  const std::vector<double> beta_l = inverse_temperatures(run);
  std::vector<std::pair<std::string, std::string>> files;
  if (format == FileFormat::npy) {
    files.push_back({"beta.npy", npy(beta_l.data(), beta_l.size(), "(" + std::to_string(beta_l.size()) + ",)")});
    files.push_back({"energies.npy", npy_kn(run.u_kn)});
    files.push_back({"temp_index.npy", npy_kn(run.l_kn)});
    if (run.a_kn) files.push_back({"end-to-end-dist.npy", npy_kn(*run.a_kn)});
    if (run.x_kn) files.push_back({"state.npy", npy_kn(*run.x_kn)});
    if (run.psi_kn) files.push_back({"psi_state.npy", npy_kn(*run.psi_kn)});
  } else {
    std::string beta;
    for (const double b : beta_l) beta += textio::free_real(b) + "\n";
    const auto reals = [&](const Array2<double>& x_kn) {
      return render_kn(x_kn, textio::free_real_size, real_text, threads);
    };
    const auto integers = [&](const Array2<std::int32_t>& x_kn) {
      return render_kn(x_kn, integer_size, integer_text, threads);
    };
    files.push_back({"beta.dat", beta});
    files.push_back({"energies.dat", reals(run.u_kn)});
    files.push_back({"temp_index.dat", integers(run.l_kn)});
    if (run.a_kn) files.push_back({"end-to-end-dist.dat", reals(*run.a_kn)});
    if (run.x_kn) files.push_back({"state.dat", reals(*run.x_kn)});
    if (run.psi_kn) files.push_back({"psi_state.dat", integers(*run.psi_kn)});
  }
  files.push_back({"run.json", record_text(record_of(run, beta_l))});
  return files;
}

// Needs at least one snapshot, since it quotes the first and the last time. Pairs are numbered
// from 1, so accepted_l[0] is printed as "1-2".
std::string summary(const Run& run) {
  std::string text = run.engine + " run: " + std::to_string(run.u_kn.extent(1)) + " walkers, " +
                     std::to_string(run.u_kn.extent(2)) + " snapshots (" + time_text(run, 1) + " to " +
                     time_text(run, run.u_kn.extent(2)) + "), temperatures";
  for (const double t : run.temperatures) text += " " + shortest(t);
  text += ", energies in " + run.units + ", kB = " + shortest(run.kb) + "\n";
  text += "exchange attempts: " + std::to_string(run.attempts) + "; accepted swaps per neighbouring pair:";
  for (std::size_t l = 0; l < run.accepted_l.size(); ++l) {
    text += " " + std::to_string(l + 1) + "-" + std::to_string(l + 2) + ": " + std::to_string(run.accepted_l[l]);
  }
  text += "\n";
  for (const std::string& undone : run.undone) text += "undone: " + undone + "\n";
  return text;
}

}  // namespace vorpel::import
