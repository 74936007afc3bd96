/*
 * Turns a study's Results into the plain-text report. write_text_head and write_text each open a
 * capture, run the part functions in the order their lines must appear, and return what was
 * captured; nothing is computed here beyond choosing and wording lines. Both begin with head_part,
 * so the head agrees with the start of the full report when given the same Results. The parts
 * share one counter into Results::skipped, which keeps a note from being printed twice. The
 * driver_report setting runs through them all and holds back the lines the driver does not print.
 */
#include <cmath>
#include <cstddef>
#include <string>

#include "health.hpp"
#include "textio/output.hpp"
#include "textio/render.hpp"
#include "textio/report.hpp"
#include "vorpel/report.hpp"

namespace vorpel::report {
namespace {

using study::Results;
using study::TargetBootstrap;
using study::TargetResult;
using study::Units;

// The lines go through textio's report stream, captured on the calling thread (write_text).
void line(const textio::ListLine& text) { textio::emit(text.str()); }

void reals(const char* head, const std::vector<double>& values) {
  textio::print_text(head);
  line(textio::ListLine().reals(values));
}

void skip(const std::string& what) { textio::print_text("Skipping " + what + "."); }

// What the numbers mean, for every report that is not the driver's own.
void units_line(const Results& r) {
  const study::Settings& s = r.settings;
  const std::string units = study::units_name(r.units);
  textio::ListLine text;
  // With kB alone there is no unit name to print, and the early return also leaves out the origin
  // note below.
  if (!s.units_named) {
    text << "Energies in the units of kB = " << r.kb << "per kelvin (--kb; no --units names them)";
    line(text);
    return;
  }
  if (r.units == Units::kT) {
    text << "Energies in kT (reduced, as are the temperatures), kB = " << r.kb;
  } else {
    // The text before the slash is the energy unit by itself: "kcal/mol" gives "kcal", so the
    // constant reads in kcal/(mol K). kT has no slash and is handled above.
    text << "Energies in " + units + ", kB = " << r.kb << units.substr(0, units.find('/')) + "/(mol K)";
  }
  // Where they came from, when not from --units alone or the default.
  std::string origin;
  // One record that gave both is named once, without saying which value came from it.
  if (!s.units_record.empty() && s.units_record == s.kb_record) {
    origin = "from " + s.units_record;
  } else {
    if (!s.units_record.empty()) origin = "units from " + s.units_record;
    // A record takes precedence over the option, and s.kb is tested for presence, not for its
    // value. Units from record A with kB from the option give " (units from A, --kb)"; kB alone
    // from record B gives " (kB from B)".
    const std::string kb = !s.kb_record.empty() ? "kB from " + s.kb_record : s.kb ? "--kb" : "";
    if (!kb.empty()) origin += (origin.empty() ? "" : ", ") + kb;
  }
  if (!origin.empty()) text << " (" + origin + ")";
  line(text);
}

// How a coordinate became the state bins, for the bins' centres.
void coordinate_line(const Results& r) {
  const study::Settings& s = r.settings;
  if (!s.state_range) return;
  std::string text = "Binning it into " + std::to_string(r.nbins) + " state bins over " +
                     textio::shortest(s.state_range->lo) + ":" + textio::shortest(s.state_range->hi);
  if (s.state_periodic) text += ", wrapping values outside into the range (--periodic)";
  textio::print_text(text + "...");
}

// Which estimator the numbers come from, for every report but the driver's own bytes.
void estimator_line(const Results& r) {
  line(textio::ListLine() << (r.settings.estimator == Estimator::binless
                                  ? "Estimator: binless (the multistate equations over every snapshot's energy)"
                                  : "Estimator: binned (the weighted histogram over 100 energy bins)"));
}

// The inputs and the run's health: what precedes the engine's lines. `skipped` counts the notes of
// `r.skipped` printed.
void head_part(const Results& r, std::size_t& skipped) {
  const bool driver = r.settings.driver_report;
  const bool binned = r.settings.estimator == Estimator::binned;
  if (!driver) units_line(r);
  // A driver report still names its estimator when that is the binless one; only the binned driver
  // report goes without this line.
  if (!driver || !binned) estimator_line(r);
  textio::print_reading(
      r.settings.temperatures_given ? "Reading temperatures from " : "Reading inverse temperatures from ",
      r.sources.beta_l);
  textio::print_reading("Reading energies from ", r.sources.u_kn);
  textio::print_reading("Reading temperature indices from ", r.sources.l_kn);
  if (r.sources.psi_kn && r.settings.state_coordinate) {
    textio::print_reading("Reading the coordinate from ", *r.sources.psi_kn);
    coordinate_line(r);
  } else if (r.sources.psi_kn) {
    // Without state indices the next branch prints the first note of r.skipped where this line
    // would have stood, so the order of the notes in that vector decides what appears here.
    textio::print_reading("Reading state indices from ", *r.sources.psi_kn);
  } else if (skipped < r.skipped.size()) {
    skip(r.skipped[skipped++]);
  }
  if (r.sources.f_l) textio::print_reading("Reading free energies from ", *r.sources.f_l);
  const bool everything = r.settings.extent == study::Extent::everything;
  if (!driver) {
    const bool automatic = r.settings.discard && r.settings.discard->automatic;
    detail::print_health(r.health, r.discarded, automatic);
    // bin_visits is filled only when everything was computed, hence the second condition.
    if (r.sources.psi_kn && everything) detail::print_bin_visits(r);
  }
  if (binned) textio::print_text("Constructing histogram counts...");
}

// The head, then the engine's set-up, up to the free energies and their errors.
void set_up_part(const Results& r, std::size_t& skipped) {
  // Advances skipped by one if it printed a note. With two notes and no state indices, the loop at
  // the end of this function starts at the second; with state indices it starts at the first.
  head_part(r, skipped);
  const bool driver = r.settings.driver_report;
  // Engine lines already end in a newline, so they are emitted as they are.
  for (const std::string& engine : r.engine_lines) textio::emit(engine);
  if (!driver) reals("df_l = ", r.df_l);
  if (r.sources.a_kn) textio::print_reading("Reading observable from ", *r.sources.a_kn);
  while (skipped < r.skipped.size()) skip(r.skipped[skipped++]);
}

void target_part(const Results& r, const TargetResult& at) {
  const bool driver = r.settings.driver_report;
  // One target prints exactly the driver's block; several are told apart by a line naming each.
  if (r.targets.size() > 1 || at.target.temperature) {
    textio::ListLine text;
    // A target given as a temperature is named even when it is the only one, which also shows the
    // beta it was turned into.
    if (at.target.temperature) {
      text << "Target temperature = " << *at.target.temperature << ", beta = " << at.target.beta;
    } else {
      text << "Target beta = " << at.target.beta;
    }
    line(text);
  }
  if (at.expectation) {
    textio::print_text("Computing expectation and uncertainty of an observable...");
    textio::print_expectation(at.expectation->value, at.expectation->error);
  }
  if (r.sources.psi_kn) {
    textio::print_text("Computing potential of mean force...");
    textio::print_pmf_table(at.f_i, driver ? at.df_i_estimated : at.df_i);  // the driver's report: its own
    if (!driver) reals("dF_i relative to the lowest bin = ", at.df_i_lowest);
  }
  // Under Extent::report the thermo fields stay empty, so printing them would show values that
  // were never computed.
  if (driver || r.settings.extent != study::Extent::everything) return;
  const Thermodynamics& t = at.thermo;
  line(textio::ListLine() << "<U> = " << t.energy.value << ", d<U> = " << t.energy.error);
  line(textio::ListLine() << "Cv/kB = " << t.heat_capacity.value << ", d(Cv/kB) = " << t.heat_capacity.error);
  line(textio::ListLine() << "f - f_1 = " << t.free_energy.value << ", df = " << t.free_energy.error);
}

// Requires r.bootstrap to be set and every target to hold its own bootstrap errors: both optionals
// are dereferenced without a test, and write_text checks only the first.
void bootstrap_part(const Results& r) {
  const study::BootstrapSettings& b = *r.bootstrap;
  line(textio::ListLine() << "Bootstrap of " << b.replicates << " replicates, seed "
                          << std::to_string(b.seed) + ", walkers' block lengths:");
  textio::ListLine blocks;
  for (const std::int32_t block : b.block_k) blocks << block;
  line(blocks);
  reals("Bootstrap df_l = ", b.df_l);
  for (const TargetResult& at : r.targets) {
    const TargetBootstrap& e = *at.bootstrap;
    textio::ListLine head;
    if (at.target.temperature) {
      head << "Bootstrap at temperature " << *at.target.temperature;
    } else {
      head << "Bootstrap at beta " << at.target.beta;
    }
    head << ": d<U> = " << e.energy << ", d(Cv/kB) = " << e.heat_capacity << ", df = " << e.free_energy;
    // Without an observable this error is NaN, so it is left out.
    if (r.sources.a_kn) head << ", dA = " << e.expectation;
    line(head);
    if (r.sources.psi_kn) {
      reals("Bootstrap dF_i = ", e.df_i);
      reals("Bootstrap dF_i relative to the lowest bin = ", e.df_i_lowest);
      textio::ListLine bounds;
      bool any = false;
      // The heading is written at the first flagged bin, so a target with no such bin prints no
      // line at all. Indices become 1-based bin numbers: flags false, true, false, true list bins
      // 2 and 4.
      for (std::size_t i = 0; i < e.df_i_lower_bound.size(); ++i) {
        if (!e.df_i_lower_bound[i]) continue;
        if (!any) bounds << "Bootstrap dF_i of bins some replicates leave empty (lower bounds):";
        any = true;
        bounds << static_cast<std::int32_t>(i + 1);
      }
      if (any) line(bounds);
    }
  }
}

void peaks_part(const Results& r) {
  for (const study::RangeResult& range : r.ranges) {
    const Peak& p = range.peak;
    line(textio::ListLine() << "Heat capacity over range " << range.range << ": Cv/kB is largest at "
                            << (range.temperature ? "T = " : "beta = ") << p.location << ", height " << p.height
                            << ", FWHM " << p.fwhm);
    // The continue below also keeps the message about a peak wider than the range from ranges that
    // have no peak inside.
    if (!p.inside) {
      textio::print_text("The largest Cv/kB lies at an end of the range: no peak inside it (widen the range).");
      // The location is the range's end, and no width is measured: only the height has an error.
      if (range.peak_error) line(textio::ListLine() << "Bootstrap error of its height: " << range.peak_error->height);
      continue;
    }
    if (range.peak_error) {
      line(textio::ListLine() << "Bootstrap errors of the peak: location " << range.peak_error->location << ", height "
                              << range.peak_error->height << ", FWHM " << range.peak_error->fwhm);
    }
    // A width that could not be measured arrives as NaN, which no equality test would catch.
    if (std::isnan(p.fwhm)) {
      textio::print_text("Cv/kB stays above half its height on one side: the peak is wider than the range.");
    }
  }
}

}  // namespace

// Progress::set_up hands over Results before the engine has run, so head_part must not come to
// depend on free energies, targets or other later results.
std::string write_text_head(const Results& results) {
  const textio::ScopedCapture capture;
  std::size_t skipped = 0;
  head_part(results, skipped);
  return capture.text();
}

std::string write_text(const Results& results) {
  // The capture has to exist before the first part prints and last until its text is read at the
  // end.
  const textio::ScopedCapture capture;
  std::size_t skipped = 0;
  set_up_part(results, skipped);
  for (const TargetResult& at : results.targets) target_part(results, at);
  if (results.bootstrap) bootstrap_part(results);
  if (results.settings.extent == study::Extent::everything) peaks_part(results);
  textio::print_text("Cleaning up...");
  textio::print_text("Done.");
  return capture.text();
}

}  // namespace vorpel::report
