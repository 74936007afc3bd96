// The run report as one HTML page: everything inline (styles, SVG figures), no script and no request
// beyond the file, laid out for a phone's width and for print.

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "health.hpp"
#include "thermo_plot.hpp"
#include "vorpel/report.hpp"
#include "vorpel/report/plot.hpp"

namespace vorpel::report {
namespace {

using plot::escaped;
using study::TargetResult;

// Copied verbatim into the page's style element by write_html. The class names have to match those
// the functions below write: scroll and files from table(), warnings, none and note from the
// sections.
constexpr const char* style = R"(
:root { color-scheme: light; }
body { font-family: "DejaVu Sans", "Liberation Sans", Arial, sans-serif; color: #222; background: #fff;
       max-width: 62rem; margin: 0 auto; padding: 0.5rem 1rem 2rem; line-height: 1.45; }
h1 { font-size: 1.6rem; margin: 0.6rem 0; }
h2 { font-size: 1.25rem; margin: 1.6rem 0 0.5rem; border-bottom: 1px solid #ccc; }
h3 { font-size: 1.05rem; margin: 1rem 0 0.3rem; }
pre, code { font-family: "DejaVu Sans Mono", monospace; font-size: 0.85rem; }
pre { background: #f6f6f6; padding: 0.5rem; overflow-x: auto; white-space: pre-wrap; overflow-wrap: anywhere; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; font-size: 0.9rem; margin: 0.3rem 0 0.8rem; }
th, td { padding: 0.15rem 0.6rem; border-bottom: 1px solid #e2e2e2; text-align: right; white-space: nowrap; }
th { background: #f0f0f0; }
td:first-child, th:first-child, .files td { text-align: left; }
figure { margin: 0.5rem 0; }
figure svg { width: 100%; height: auto; max-width: 900px; display: block; }
.warnings li { background: #fff4e0; border-left: 4px solid #e08a00; padding: 0.3rem 0.6rem; margin: 0.3rem 0;
               list-style: none; }
.warnings ul { padding: 0; }
.none { color: #2a7a2a; }
.note { color: #555; font-size: 0.9rem; }
@media print {
  body { max-width: none; padding: 0; }
  .scroll { overflow: visible; }
  figure, table { break-inside: avoid; }
  h2 { break-after: avoid; }
}
)";

using detail::with_error;
std::string number(double value) { return detail::short_number(value); }

// An error alone, to the two significant digits with_error gives it.
std::string error_digits(double error) {
  // NaN and infinity are left to number(), so that they look as they do elsewhere on the page. A
  // finite 0.01234 becomes "0.012" and 123 becomes "1.2e+02"; at two significant digits the text
  // is far shorter than the buffer.
  if (!std::isfinite(error)) return number(error);
  char text[32];
  std::snprintf(text, sizeof text, "%.2g", error);
  return text;
}

// Builds one table row. The texts are escaped here, so callers pass plain text: markup in a cell
// would show up as characters.
std::string cells(const std::vector<std::string>& texts) {
  std::string out = "<tr>";
  for (const std::string& t : texts) out += "<td>" + escaped(t) + "</td>";
  return out + "</tr>\n";
}

// A column head's "_x" is a one-letter subscript (C_v/k_B, f_1), as the figures draw it; a name from
// the data (`literal`, such as a column c_psi) is shown as it is.
std::string head_cell(const std::string& text, bool literal = false) {
  std::string out = "<th>";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "C_v/k_B" comes out as C, subscript v, "/k", subscript B. An underscore at the very end, or
    // before something that is not a letter or digit, stays as it is. The cast is needed because
    // std::isalnum is undefined for negative char values, which the bytes of a UTF-8 character
    // such as beta can be.
    if (!literal && text[i] == '_' && i + 1 < text.size() &&
        std::isalnum(static_cast<unsigned char>(text[i + 1])) != 0) {
      out += "<sub>" + escaped(text.substr(i + 1, 1)) + "</sub>";
      // Steps over the character already written as the subscript.
      ++i;
    } else {
      out += escaped(text.substr(i, 1));
    }
  }
  return out + "</th>";
}

// `literal_head`: the index of a head shown as it is (head_cell), if any.
std::string table(const std::vector<std::string>& head, const std::string& rows, const std::string& kind = {},
                  std::size_t literal_head = std::string::npos) {
  // `rows` is finished HTML, as cells() makes it, and is not escaped again; the heads are plain
  // text. The default npos equals no index, so then no head is literal.
  std::string heads = "<tr>";
  for (std::size_t i = 0; i < head.size(); ++i) heads += head_cell(head[i], i == literal_head);
  return "<div class=\"scroll\"><table" + (kind.empty() ? "" : " class=\"" + kind + "\"") + ">\n<thead>" + heads +
         "</tr>\n</thead>\n<tbody>\n" + rows + "</tbody></table></div>\n";
}

// Only the title is escaped. The body is finished HTML, and the id has to be fit for an attribute
// as it stands.
std::string section(const std::string& id, const std::string& title, const std::string& body) {
  return "<section id=\"" + id + "\">\n<h2>" + escaped(title) + "</h2>\n" + body + "</section>\n";
}

// Gives an empty string when there is no figure of that id, so callers can join the result into a
// section without a test. The "figure-" prefix keeps the element's id apart from a section's:
// "pmf" is used for both.
std::string figure_of(const std::vector<detail::Figure>& figures, const std::string& id) {
  for (const detail::Figure& f : figures) {
    if (f.id == id) return "<figure id=\"figure-" + id + "\">\n" + f.svg + "</figure>\n";
  }
  return {};
}

// A target given as a temperature is shown exactly as given; otherwise T = 1 / (kB beta). With kB
// = 0.002 and beta = 2 that is 1 / 0.004 = 250.
double temperature_of(const study::Target& target, double kb) {
  return target.temperature ? *target.temperature : 1.0 / (kb * target.beta);
}

// The unit carries its own leading space, so it can follow a number directly, and it is empty when
// temperatures are in units of kT.
std::string kelvin(const Results& r) { return r.units == study::Units::kT ? "" : " K"; }

std::string run_section(const Results& r, const HtmlContext& context) {
  std::string rows;
  // Adds a row only for an input that was given; the table leaves out the others.
  const auto source = [&](const char* what, const std::optional<std::string>& path) {
    if (path) rows += cells({what, *path});
  };
  source("inverse temperatures", r.sources.beta_l);
  source("energies", r.sources.u_kn);
  source("temperature indices", r.sources.l_kn);
  source(r.settings.state_coordinate ? "state coordinate (binned)" : "state indices", r.sources.psi_kn);
  source("observable", r.sources.a_kn);
  source("free energies given", r.sources.f_l);
  std::string body =
      "<p>" + escaped(context.version) + "</p>\n<pre class=\"command\">" + escaped(context.command_line) + "</pre>\n";
  body += table({"input", "file"}, rows, "files");
  body += "<p>K = " + std::to_string(r.k) + " walkers, N = " + std::to_string(r.n) + " snapshots each" +
          (r.discarded > 0 ? " (after the first " + std::to_string(r.discarded) + " left out)" : "") +
          ", L = " + std::to_string(r.l) + " temperatures; energies in " +
          (r.settings.units_named ? study::energy_units(r.settings) + ", kB = " + number(r.kb)
                                  : "the units of kB = " + number(r.kb) + " per kelvin") +
          "; estimator " + (r.settings.estimator == Estimator::binned ? "binned (weighted histogram)" : "binless") +
          ".</p>\n";
  return section("run", "The run", body);
}

// Written out by hand instead of through section(), which sets no class: the style sheet finds the
// list by the section's "warnings" class. Notes on skipped parts follow whether or not there are
// warnings.
std::string warnings_section(const Results& r) {
  std::string body;
  if (r.warnings.empty()) {
    body = "<p class=\"none\">No warnings.</p>\n";
  } else {
    body = "<ul>\n";
    for (const std::string& w : r.warnings) body += "<li>" + escaped(w) + "</li>\n";
    body += "</ul>\n";
  }
  for (const std::string& s : r.skipped) body += "<p class=\"note\">" + escaped(s) + "</p>\n";
  return "<section id=\"warnings\" class=\"warnings\">\n<h2>Warnings</h2>\n" + body + "</section>\n";
}

std::string free_energy_section(const Results& r) {
  std::string rows;
  for (std::size_t l = 0; l < r.f_l.size(); ++l) {
    // The errors may be fewer than the free energies; a missing one is passed on as NaN instead of
    // being read past the end.
    const double df = l < r.df_l.size() ? r.df_l[l] : std::nan("");
    rows += cells({std::to_string(l + 1), number(r.beta_l[l]), number(1.0 / (r.kb * r.beta_l[l])) + kelvin(r),
                   with_error(r.f_l[l], df),
                   r.bootstrap && l < r.bootstrap->df_l.size() ? error_digits(r.bootstrap->df_l[l]) : ""});
  }
  // The binless solve's start is often converged already: "in 0 iterations" reads as if nothing ran.
  const std::int32_t iterations = r.convergence.iterations;
  // The order of the cases matters. Given free energies come first, as the convergence record does
  // not describe them; a failed solve comes before the test for 0 iterations, so that only a
  // converged one is described as converged at its start.
  const std::string how =
      r.provided_f_l             ? "given (--free-energies)"
      : !r.convergence.converged ? "NOT converged after " + std::to_string(iterations) + " iterations"
      : iterations == 0
          ? "converged at the solve's start (its next Newton step would change no f_l by more than " +
                number(r.convergence.max_delta) + ")"
          : "converged in " + std::to_string(iterations) + (iterations == 1 ? " iteration" : " iterations");
  // The formula holds markup and is written raw, while `how` is escaped. The non-ASCII characters
  // are UTF-8 bytes in hex escapes; such an escape swallows any hex digits after it, so a letter a
  // to f or a digit must not follow directly.
  return section("free-energies", "Free energies",
                 "<p>Dimensionless free energies f<sub>l</sub> = \xe2\x88\x92ln Z<sub>l</sub>, f<sub>1</sub> = 0, " +
                     escaped(how) + ".</p>\n" +
                     table({"l", "\xCE\xB2", "T", "f_l \xC2\xB1 error", "bootstrap error"}, rows));
}

// The values with one analytic standard error; with --bootstrap also the bootstrap's errors, which the
// figures beside the table draw.
std::string targets_table(const Results& r) {
  std::string rows;
  for (const TargetResult& t : r.targets) {
    const Thermodynamics& th = t.thermo;
    // The cells have to stay in the order of the heads below. A target without an expectation gets
    // an empty cell, not a missing one, so the columns after it keep their place.
    std::vector<std::string> row = {number(temperature_of(t.target, r.kb)) + kelvin(r),
                                    number(t.target.beta),
                                    t.expectation ? with_error(t.expectation->value, t.expectation->error) : "",
                                    with_error(th.energy.value, th.energy.error),
                                    with_error(th.heat_capacity.value, th.heat_capacity.error),
                                    with_error(th.free_energy.value, th.free_energy.error)};
    // These four cells answer to the four heads added under r.bootstrap, so the run's bootstrap
    // and the targets' have to be present together for the columns to line up.
    if (t.bootstrap) {
      const study::TargetBootstrap& b = *t.bootstrap;
      row.insert(row.end(), {t.expectation ? error_digits(b.expectation) : "", error_digits(b.energy),
                             error_digits(b.heat_capacity), error_digits(b.free_energy)});
    }
    row.emplace_back(t.extrapolated ? "yes" : "");
    rows += cells(row);
  }
  std::vector<std::string> head = {"T", "\xCE\xB2", "A \xC2\xB1 dA", "<U>", "C_v/k_B", "f \xe2\x88\x92 f_1"};
  if (r.bootstrap) head.insert(head.end(), {"bootstrap dA", "bootstrap d<U>", "bootstrap dC_v/k_B", "bootstrap df"});
  head.emplace_back("extrapolated");
  return table(head, rows);
}

std::string melting_section(const Results& r, const std::vector<detail::Figure>& figures) {
  if (r.ranges.empty()) {
    return section("melting", "Melting curve",
                   "<p class=\"note\">No range of targets (FIRST:LAST:STEP): no melting curve.</p>\n");
  }
  std::string rows;
  for (const study::RangeResult& g : r.ranges) {
    const Peak& p = g.peak;
    const Peak nan{};
    // Both branches are existing objects, so `e` refers to one of them without a copy; `nan` has
    // to live as long as `e` is used.
    const Peak& e = g.peak_error ? *g.peak_error : nan;
    // At an end of the range the location is that end and no width is measured: neither has an error.
    rows += cells({std::to_string(g.range), g.temperature ? "T" : "\xCE\xB2",
                   p.inside ? with_error(p.location, e.location) : number(p.location), with_error(p.height, e.height),
                   !p.inside            ? ""
                   : std::isnan(p.fwhm) ? "wider than the range"
                                        : with_error(p.fwhm, e.fwhm),
                   p.inside ? "inside" : "at an end of the range"});
  }
  return section(
      "melting", "Melting curve",
      figure_of(figures, "heat-capacity") + "<h3>Heat-capacity peak</h3>\n" +
          table({"range", "against", "location", "height C_v/k_B", "full width at half height", "maximum"}, rows) +
          figure_of(figures, "energy"));
}

std::string pmf_section(const Results& r, const HtmlContext& context, const std::vector<detail::Figure>& figures) {
  // The order of the returns matters: without bins or targets there is nothing to show, and a
  // surface is shown as a figure only, before the code for the table with one row per bin is
  // reached.
  if (r.nbins == 0 || r.targets.empty()) {
    return section("pmf", "Potential of mean force",
                   "<p class=\"note\">Not computed: it needs state indices and a target.</p>\n");
  }
  if (r.settings.surface) {
    return section("pmf", "Free-energy surfaces",
                   figure_of(figures, "surfaces") +
                       "<p class=\"note\">Every bin's F and error: surface.csv (--csv-dir) or the JSON's "
                       "\"surface\".</p>\n");
  }
  std::vector<study::Target> targets;
  for (const TargetResult& t : r.targets) targets.push_back(t.target);
  // The result holds indices into `targets`, which are used on r.targets as well, so the copy
  // above has to keep the same order and length. The table thus shows the targets that
  // plotted_targets picks for the plot options.
  const std::vector<std::size_t> shown = plotted_targets(context.plot, targets, r.kb);
  const std::optional<study::StateRange>& range = r.settings.state_range;
  // A label from the plot options takes precedence over the one in the run's settings.
  const std::optional<std::string>& label =
      context.plot.state_label ? context.plot.state_label : r.settings.state_label;
  std::vector<std::string> head = {"bin", label ? *label : "coordinate", "effective visits"};
  for (const std::size_t t : shown) head.push_back("F at " + number(temperature_of(targets[t], r.kb)) + kelvin(r));
  std::string rows;
  for (std::int32_t i = 0; i < r.nbins; ++i) {
    const auto b = static_cast<std::size_t>(i);
    // The middle of bin i, counted from 0. For a range of -180 to 180 in 36 bins, bin 0 gives -180
    // + 0.5 * 360 / 36 = -175. Without a range the bin has no coordinate and the cell is blank.
    const std::string centre = range ? number(range->lo + (i + 0.5) * (range->hi - range->lo) / r.nbins) : "";
    std::vector<std::string> row = {std::to_string(i + 1), centre,
                                    b < r.bin_visits.size() ? number(r.bin_visits[b]) : ""};
    for (const std::size_t t : shown) row.push_back(with_error(r.targets[t].f_i[b], r.targets[t].df_i[b]));
    rows += cells(row);
  }
  // Head 1 is the coordinate column. It is literal only when it holds a label, whose underscores
  // belong to the name.
  return section("pmf", "Potential of mean force",
                 figure_of(figures, "pmf") + table(head, rows, {}, label ? 1 : std::string::npos) +
                     "<p class=\"note\">F \xC2\xB1 one analytic standard error, the lowest bin 0. Bins below " +
                     number(few_visits) +
                     " separate visits have errors that cannot be trusted; every target's table: pmf.csv "
                     "(--csv-dir).</p>\n");
}

std::string health_section(const Results& r, const std::vector<detail::Figure>& figures) {
  const RunHealth& h = r.health;
  std::string walkers;
  // The round trips decide the number of rows, and a walker without an inefficiency gets a blank
  // cell. The views count from 1, so k is also the number shown.
  for (std::int32_t k = 1; k <= h.round_trips_k.extent(); ++k) {
    walkers += cells({std::to_string(k), std::to_string(h.round_trips_k(k)),
                      k <= h.energy_inefficiency_k.extent() ? number(h.energy_inefficiency_k(k)) : ""});
  }
  std::string pairs;
  // Row l describes the temperatures l and l + 1, so L temperatures make L - 1 pairs. The overlaps
  // set the number of rows; the swap fractions may be fewer.
  for (std::int32_t l = 1; l <= h.overlap.extent(); ++l) {
    pairs += cells({std::to_string(l) + "\xe2\x80\x93" + std::to_string(l + 1),
                    l <= h.swap_fraction.extent() ? number(h.swap_fraction(l)) : "", number(h.overlap(l))});
  }
  const std::string summary = "<p>Mean round-trip time " + number(h.mean_round_trip_time) +
                              " snapshots; suggested discard " + std::to_string(h.suggested_discard) +
                              " snapshots per walker (" + number(h.effective_samples) + " effective energy samples, " +
                              number(h.effective_samples_all) + " with nothing left out).</p>\n";
  return section("health", "Run health",
                 figure_of(figures, "moves") + summary + "<h3>Walkers</h3>\n" +
                     table({"walker", "round trips", "energy inefficiency g"}, walkers) +
                     "<h3>Neighbouring temperatures</h3>\n" +
                     table({"pair", "swap fraction", "energy overlap"}, pairs) + figure_of(figures, "histograms"));
}

}  // namespace

std::string write_html(const Results& results, const HtmlContext& context) {
  // The figures are made once and handed to the sections, which pick theirs by id. A figure whose
  // id no section asks for does not appear on the page.
  const std::vector<detail::Figure> figures = detail::figures(results, context.plot);
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>vorpel report</title>\n<style>" + std::string(style) + "</style>\n</head>\n<body>\n";
  out += "<h1>vorpel report</h1>\n";
  out += warnings_section(results);
  out += run_section(results, context);
  out += free_energy_section(results);
  out += section("targets", "Targets", targets_table(results));
  out += melting_section(results, figures);
  out += pmf_section(results, context, figures);
  out += health_section(results, figures);
  // The complete text report is escaped, because it can hold characters such as "<" and "&", and
  // sits in a details element that starts closed.
  out += section("text-report", "The text report",
                 "<details><summary>Every line of vorpel's text report</summary>\n<pre>" +
                     escaped(write_text(results)) + "</pre>\n</details>\n");
  return out + "</body>\n</html>\n";
}

}  // namespace vorpel::report
