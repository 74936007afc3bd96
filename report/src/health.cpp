/*
 * Prints the plain-text account of how well a run sampled: first temperature moves, swaps, round
 * trips and energy statistics, then, through a second entry point, how often the state bins were
 * visited. Rows of numbers are gathered in a textio::ListLine and sent out with textio::emit,
 * while headings go straight to textio::print_text, so the order of the statements is the order of
 * the output. The figures arrive finished in RunHealth and study::Results; the code here only
 * compares them with thresholds to decide which warnings to add.
 */
#include "health.hpp"

#include <cmath>
#include <string>

#include "textio/output.hpp"
#include "textio/render.hpp"
#include "textio/report.hpp"

namespace vorpel::report::detail {
namespace {

// The views are indexed from 1 up to and including their extent, unlike the std::vector loop in
// print_bin_visits. The whole view goes on one ListLine under its heading.
void reals_line(const char* head, View1<const double> values) {
  textio::print_text(head);
  textio::ListLine line;
  for (std::int32_t i = 1; i <= values.extent(); ++i) line << values(i);
  textio::emit(line.str());
}

}  // namespace

void print_health(const RunHealth& h, std::int32_t discarded, bool automatic) {
  const std::int32_t L = h.transitions_ll.extent(1);
  textio::print_text("Run health, from the temperature indices and energies:");
  textio::print_text("Temperature moves between consecutive snapshots (row: from, column: to):");
  for (std::int32_t i = 1; i <= L; ++i) {
    textio::ListLine line;
    for (std::int32_t j = 1; j <= L; ++j) line << h.transitions_ll(i, j);
    textio::emit(line.str());
  }
  reals_line("Neighbour swap fractions (l, l+1):", h.swap_fraction);
  textio::print_text("Round trips 1 -> L -> 1 per walker:");
  textio::ListLine trips;
  for (std::int32_t k = 1; k <= h.round_trips_k.extent(); ++k) trips << h.round_trips_k(k);
  textio::emit(trips.str());
  textio::ListLine time;
  // The number is written even when it is NaN; the note in brackets then gives the reason.
  time << "Mean round-trip time (snapshots between completed trips) = " << h.mean_round_trip_time;
  if (std::isnan(h.mean_round_trip_time)) time << "(no walker completed two round trips)";
  textio::emit(time.str());
  reals_line("Energy statistical inefficiency per walker:", h.energy_inefficiency_k);
  reals_line("Neighbour energy overlap (l, l+1):", h.overlap);
  for (std::int32_t l = 1; l <= h.overlap.extent(); ++l) {
    if (h.overlap(l) >= poor_overlap) continue;  // NaN (an unvisited temperature) warns as well
    textio::emit((textio::ListLine() << "WARNING: the energy distributions of temperatures " << l << " and " << l + 1
                                     << " overlap by " << h.overlap(l) << ", below " << poor_overlap
                                     << ": exchanges between them are rare")
                     .str());
  }
  textio::emit((textio::ListLine() << "Suggested discard: " << h.suggested_discard
                                   << " initial snapshots (effective energy samples " << h.effective_samples
                                   << ", with none discarded " << h.effective_samples_all << ")")
                   .str());
  // With an automatic discard the line appears even when the choice was 0, so the reader still
  // learns the outcome.
  if (discarded > 0 || automatic) {
    textio::emit((textio::ListLine() << "Discarding the first " << discarded << " snapshots of every walker ("
                                     << (automatic ? "--discard auto" : "--discard") << ")")
                     .str());
  }
}

void print_bin_visits(const study::Results& r) {
  textio::print_text("Effective independent visits per state bin:");
  textio::emit(textio::ListLine().reals(r.bin_visits).str());
  textio::print_text("Separate visits (entries over all walkers) per state bin:");
  textio::emit(textio::ListLine().reals(r.bin_entries).str());
  // A bin never entered has F = +Inf and no error to distrust: the flag is the warnings' and the JSON's.
  textio::ListLine few;
  // The line is started before it is known whether a bin is flagged, and emitted only after the
  // loop has found one. The cast makes the threshold print as a whole number.
  few << "WARNING: state bins entered fewer than " + std::to_string(static_cast<std::int32_t>(few_visits)) +
             " times (separate visits):";
  bool any = false;
  for (std::size_t i = 0; i < r.bin_entries.size(); ++i) {
    if (!r.flagged_bin(i)) continue;
    any = true;
    // Bins are numbered from 1 in the output: index 0 prints as 1.
    few << static_cast<std::int32_t>(i + 1);
  }
  if (!any) return;
  textio::emit(few.str());
  textio::print_text(
      "the estimator's own dF_i rest on a handful of crossings and may be several times too small; those printed "
      "below are raised to the least error their visits support.");
}

}  // namespace vorpel::report::detail
