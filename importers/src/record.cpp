/*
 * Turns an imported run into a JSON run record and reads such a record back. On the way out,
 * record_of copies a Run's settings into a RunRecord and record_text prints that as indented JSON.
 * On the way in, read_record checks the file and loads its text, and parse_record parses it,
 * checks the version and the required keys, then hands every key's value to its entry in the
 * readers table. Those entries pull typed values out through Field, which refuses a wrong type or
 * range by throwing a RunTimeError that names the source, so a caller gets a whole record or an
 * exception.
 */
#include "vorpel/import/record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "textio/error.hpp"
#include "textio/reader.hpp"

namespace vorpel::import {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using textio::RunTimeError;

// A value as a message shows it: compact, cut after 40 characters.
std::string brief(const json& value) {
  // With the replace handler, invalid UTF-8 in the value becomes a replacement character; the
  // default handler would throw from inside the making of an error message.
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  // The length counts bytes of the dumped text: 50 bytes become the first 37 and three dots, 40 in
  // all.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// Reads one key's value into the record, or throws.
class Field {
 public:
  // Only references are kept, so the source, key and value must outlive the Field. parse_record
  // makes one as a temporary for a single reader call while the document is alive.
  Field(const std::string& source, const std::string& key, const json& value)
      : source_(source), key_(key), value_(value) {}

  // Shows the key's whole value even when one list item is at fault: temperatures of [300,-1] give
  // "temperatures" is [300,-1], not a positive number. As it cannot return, the checks that call
  // it need no else branch.
  [[noreturn]] void refuse(const std::string& expected) const {
    throw RunTimeError("\"" + key_ + "\" is " + brief(value_) + ", not " + expected, source_);
  }

  std::string text() const {
    if (!value_.is_string()) refuse("a string");
    return value_.get<std::string>();
  }
  bool flag() const {
    if (!value_.is_boolean()) refuse("true or false");
    return value_.get<bool>();
  }
  // Takes the value as an argument so that reals can pass list items while refuse still reports
  // the key. Integers count as numbers, so 300 reads as 300.0; with `positive` set, zero is
  // refused along with negatives.
  double real(const json& value, bool positive) const {
    const char* expected = positive ? "a positive number" : "a finite number";
    if (!value.is_number()) refuse(expected);
    const double x = value.get<double>();
    if (!std::isfinite(x) || (positive && !(x > 0.0))) refuse(expected);
    return x;
  }
  double real(bool positive = false) const { return real(value_, positive); }
  // An integer in lowest..highest: 12.7 and 12.0 are refused alike (JSON writes an integer without a point).
  std::int64_t integer(const json& value, std::int64_t lowest, std::int64_t highest) const {
    const std::string expected = "an integer from " + std::to_string(lowest) + " to " + std::to_string(highest);
    if (!value.is_number_integer()) refuse(expected);
    // The parser stores non-negative integers as unsigned. One above the int64 range, such as
    // 9223372036854775808, would turn negative in the signed get below, so it is compared as
    // unsigned first. The cast needs `highest` to be non-negative.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(highest)) {
      refuse(expected);
    }
    const auto n = value.get<std::int64_t>();
    if (n < lowest || n > highest) refuse(expected);
    return n;
  }
  std::int64_t integer(std::int64_t lowest, std::int64_t highest) const { return integer(value_, lowest, highest); }
  // `of` only words the refusal; the items' own types are left to the caller to check.
  const json& list(const std::string& of) const {
    if (!value_.is_array()) refuse("a list of " + of);
    return value_;
  }
  std::vector<double> reals(bool positive) const {
    std::vector<double> out;
    for (const json& item : list(positive ? "positive numbers" : "numbers")) out.push_back(real(item, positive));
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const json& item : list("strings")) {
      if (!item.is_string()) refuse("a list of strings");
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  const json& value() const { return value_; }

 private:
  const std::string& source_;
  const std::string& key_;
  const json& value_;
};

// Held as 64-bit values because they serve as bounds for Field::integer, which works in int64
// whatever the width of the target.
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

using Reader = std::function<void(const Field&, RunRecord&)>;

// Every key of a record in writing order, with the reader of its value.
const std::vector<std::pair<std::string, Reader>>& readers() {
  // Built on the first call and shared from then on. A key that record_text writes needs an entry
  // here, or parse_record refuses the written record as having an unknown key.
  static const std::vector<std::pair<std::string, Reader>> all = {
      {"version", [](const Field&, RunRecord&) {}},  // checked before the rest
      {"engine", [](const Field& f, RunRecord& r) { r.engine = f.text(); }},
      {"units",
       [](const Field& f, RunRecord& r) {
         r.units = f.text();
         // The style is stored before it is checked, which does no harm: a refusal throws, and
         // parse_record's half-filled local record goes with it.
         if (std::find(std::begin(record_units), std::end(record_units), r.units) == std::end(record_units)) {
           f.refuse("kcal/mol, kJ/mol or kT (give --units)");
         }
       }},
      {"kb", [](const Field& f, RunRecord& r) { r.kb = f.real(true); }},
      {"temperatures", [](const Field& f, RunRecord& r) { r.temperatures = f.reals(true); }},
      {"beta", [](const Field& f, RunRecord& r) { r.beta = f.reals(true); }},
      {"walkers", [](const Field& f, RunRecord& r) { r.walkers = f.integer(1, int32_max); }},
      {"snapshots", [](const Field& f, RunRecord& r) { r.snapshots = f.integer(1, int32_max); }},
      {"time_unit", [](const Field& f, RunRecord& r) { r.time_unit = f.text(); }},
      {"first_time", [](const Field& f, RunRecord& r) { r.first_time = f.real(); }},
      {"last_time", [](const Field& f, RunRecord& r) { r.last_time = f.real(); }},
      {"snapshot", [](const Field& f, RunRecord& r) { r.snapshot = f.text(); }},
      {"state_bins",
       [](const Field& f, RunRecord& r) { r.state_bins = static_cast<std::int32_t>(f.integer(1, int32_max)); }},
      {"state_range",
       [](const Field& f, RunRecord& r) {
         const std::vector<double> range = f.reals(false);
         // Bounds must differ as well as be in order: [0, 0] is refused like [1, 0].
         if (range.size() != 2 || !(range[0] < range[1])) f.refuse("[lo, hi] with lo < hi");
         r.state_range = std::pair{range[0], range[1]};
       }},
      {"state_periodic", [](const Field& f, RunRecord& r) { r.state_periodic = f.flag(); }},
      {"state_column", [](const Field& f, RunRecord& r) { r.state_column = f.text(); }},
      {"exchange_attempts", [](const Field& f, RunRecord& r) { r.exchange_attempts = f.integer(0, int64_max); }},
      {"accepted_swaps_by_pair",
       [](const Field& f, RunRecord& r) {
         r.accepted_swaps_by_pair.clear();
         for (const json& item : f.list("counts")) r.accepted_swaps_by_pair.push_back(f.integer(item, 0, int64_max));
       }},
      {"undone", [](const Field& f, RunRecord& r) { r.undone = f.texts(); }},
      {"sources",
       [](const Field& f, RunRecord& r) {
         r.sources.clear();
         for (const json& item : f.list("{\"role\": ..., \"path\": ...} objects")) {
           // Size 2 together with both names means exactly these two keys. The contains tests must
           // come before the indexing, because operator[] on a const object is undefined for a key
           // that is absent.
           if (!item.is_object() || item.size() != 2 || !item.contains("role") || !item.contains("path") ||
               !item["role"].is_string() || !item["path"].is_string()) {
             f.refuse("a list of {\"role\": ..., \"path\": ...} objects");
           }
           r.sources.emplace_back(item["role"].get<std::string>(), item["path"].get<std::string>());
         }
       }},
      {"pressure", [](const Field& f, RunRecord& r) { r.pressure = f.real(); }},
      {"pressure_unit", [](const Field& f, RunRecord& r) { r.pressure_unit = f.text(); }},
      {"atoms", [](const Field& f, RunRecord& r) { r.atoms = f.integer(1, int64_max); }},
      {"per_atom_scaled", [](const Field& f, RunRecord& r) { r.per_atom_scaled = f.texts(); }},
  };
  return all;
}

// The parsed document, with every object's keys checked to be distinct (JSON leaves a repeated key's
// meaning open: one tool keeps the first, another the last).
json parse_document(std::string_view text, const std::string& source) {
  // One set of names for every object still open, innermost last. {"a":1,"b":{"a":2}} passes
  // because the inner object has its own set, while {"a":1,"a":2} throws at the second key.
  std::vector<std::set<std::string>> keys;
  const json::parser_callback_t distinct = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      keys.pop_back();
    } else if (event == json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second) {
      throw RunTimeError("the key " + brief(parsed) + " appears twice in one object", source);
    }
    // Returning false would make the parser drop the value from the document.
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), distinct);
  } catch (const json::exception& error) {
    // "[json.exception.parse_error.101] parse error at line 1, ...": the part after the tag.
    std::string what = error.what();
    if (const std::size_t tag = what.find("] "); tag != std::string::npos) what.erase(0, tag + 2);
    throw RunTimeError("is not a JSON document: " + what, source);
  }
}

}  // namespace

// Needs at least one time in time_n, since its first and last entries are taken. The optional
// fields are set only where the run has something to say, and record_text leaves out the keys of
// those not set.
RunRecord record_of(const Run& run, const std::vector<double>& beta_l) {
  RunRecord r;
  r.engine = run.engine;
  r.units = run.units;
  r.kb = run.kb;
  r.temperatures = run.temperatures;
  r.beta = beta_l;
  r.walkers = run.u_kn.extent(1);
  r.snapshots = run.u_kn.extent(2);
  r.time_unit = run.time_unit;
  r.first_time = run.time_n.front();
  r.last_time = run.time_n.back();
  r.snapshot = run.snapshot;
  // The bins, range and periodic flag are set together or not at all, and the column name is
  // recorded only alongside them.
  if (run.binning) {
    r.state_bins = run.binning->bins;
    r.state_range = std::pair{run.binning->lo, run.binning->hi};
    r.state_periodic = run.binning->periodic;
    if (!run.state_column.empty()) r.state_column = run.state_column;
  }
  r.exchange_attempts = run.attempts;
  r.accepted_swaps_by_pair.assign(run.accepted_l.begin(), run.accepted_l.end());
  r.undone = run.undone;
  r.sources = run.sources;
  r.pressure = run.pressure;
  if (run.pressure) r.pressure_unit = run.pressure_unit;
  // A count of 0 stands for no count: the key is then left out, as the reader accepts atoms only
  // from 1 up.
  if (run.atoms > 0) r.atoms = run.atoms;
  r.per_atom_scaled = run.per_atom_scaled;
  return r;
}

// The ordered JSON type keeps keys in the order they are assigned here, where the plain one would
// sort them by name. The text ends with a newline, and invalid UTF-8 in names or paths is replaced
// instead of making the dump throw.
std::string record_text(const RunRecord& r) {
  ordered_json out;
  out["version"] = record_version;
  out["engine"] = r.engine;
  out["units"] = r.units;
  out["kb"] = r.kb;
  out["temperatures"] = r.temperatures;
  out["beta"] = r.beta;
  if (r.walkers) out["walkers"] = *r.walkers;
  if (r.snapshots) out["snapshots"] = *r.snapshots;
  out["time_unit"] = r.time_unit;
  out["first_time"] = r.first_time;
  out["last_time"] = r.last_time;
  out["snapshot"] = r.snapshot;
  if (r.state_bins) out["state_bins"] = *r.state_bins;
  if (r.state_range) out["state_range"] = {r.state_range->first, r.state_range->second};
  if (r.state_periodic) out["state_periodic"] = *r.state_periodic;
  if (r.state_column) out["state_column"] = *r.state_column;
  out["exchange_attempts"] = r.exchange_attempts;
  out["accepted_swaps_by_pair"] = r.accepted_swaps_by_pair;
  out["undone"] = r.undone;
  // Made an array up front so that a run with no sources writes [] and not null, which the reader
  // would refuse as no list.
  out["sources"] = ordered_json::array();
  // The nested braces become an object, not a list of lists, because both inner pairs start with a
  // string.
  for (const auto& [role, path] : r.sources) out["sources"].push_back({{"role", role}, {"path", path}});
  if (r.pressure) out["pressure"] = *r.pressure;
  if (r.pressure_unit) out["pressure_unit"] = *r.pressure_unit;
  if (r.atoms) out["atoms"] = *r.atoms;
  if (!r.per_atom_scaled.empty()) out["per_atom_scaled"] = r.per_atom_scaled;
  return out.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

RunRecord parse_record(std::string_view text, const std::string& source) {
  // The JSON library takes a NUL byte for the end of the text, which would hide what follows.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    throw RunTimeError("holds a NUL byte at offset " + std::to_string(nul) + ": binary data, not JSON text", source);
  }
  const json document = parse_document(text, source);
  if (!document.is_object()) {
    throw RunTimeError("holds " + brief(document) + ", not the object of a run record (from vorpel import)", source);
  }
  // Checked before the other keys, so that a record of another version is reported as that and not
  // as having an unknown key or a bad value. A document with no version key goes on to the checks
  // below.
  if (const auto version = document.find("version"); version != document.end()) {
    if (!version->is_number_integer() || version->get<std::int64_t>() != record_version) {
      throw RunTimeError("is a run record of version " + brief(*version) + "; this vorpel reads version " +
                             std::to_string(record_version) +
                             " (import the run again, or use the vorpel that wrote it)",
                         source);
    }
  }
  // Only these two must be present; another key that is absent leaves its RunRecord field at its
  // default.
  for (const char* required : {"units", "kb"}) {
    if (!document.contains(required)) throw RunTimeError("has no \"" + std::string(required) + "\"", source);
  }
  RunRecord record;
  // The plain JSON object iterates in sorted key order, so with several bad values the first by
  // name is reported, not the first in the text.
  for (const auto& [key, value] : document.items()) {
    const auto& all = readers();
    const auto reader = std::find_if(all.begin(), all.end(), [&](const auto& entry) { return entry.first == key; });
    if (reader == all.end()) {
      std::string known;
      for (const auto& entry : all) known += (known.empty() ? "" : ", ") + entry.first;
      throw RunTimeError("has an unknown key " + brief(json(key)) + " (a run record holds " + known + ")", source);
    }
    reader->second(Field(source, key, value), record);
  }
  // The import made the state bins for its own snapshots: more than those can fill is no record of it
  // (the analysis would refuse the count later, naming --state-bins instead of this file).
  if (record.state_bins && record.walkers && record.snapshots) {
    // Has to wait until the loop is done, when all three values are in. 4 walkers of 1000
    // snapshots give 4000, so the limit is the floor of 65536; 8 of 10000 give 80000. Both factors
    // are at most the int32 maximum, so the product fits in 64 bits.
    const std::int64_t fill = std::max<std::int64_t>(*record.walkers * *record.snapshots, 65536);
    if (*record.state_bins > fill) {
      throw RunTimeError("has \"state_bins\": " + std::to_string(*record.state_bins) + ", more than the " +
                             std::to_string(*record.walkers) + " walkers' " + std::to_string(*record.snapshots) +
                             " snapshots each can fill",
                         source);
    }
  }
  return record;
}

std::string read_record_text(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throw RunTimeError(std::strerror(errno), path);
  // Comes before the size test and the read: st_size tells the length of the contents only for a
  // regular file, and opening a pipe could block.
  if (!S_ISREG(status.st_mode)) {
    throw RunTimeError(std::string("is ") + (S_ISDIR(status.st_mode) ? "a folder" : "no regular file") +
                           ", not a run record (from vorpel import)",
                       path);
  }
  // Tested from the file's status, so that an oversized file is refused without being loaded.
  if (status.st_size > max_record_bytes) {
    throw RunTimeError("is " + std::to_string(status.st_size) + " bytes, more than a run record holds (" +
                           std::to_string(max_record_bytes) + ")",
                       path);
  }
  return textio::slurp_file(path);
}

// The path doubles as the source name, so errors in the content name the file just as errors in
// reading it do.
RunRecord read_record(const std::string& path) { return parse_record(read_record_text(path), path); }

}  // namespace vorpel::import
