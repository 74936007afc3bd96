/*
 * Converts temperatures to inverse temperatures and tests ladders, targets and energies for values
 * written in the wrong unit. Two checks share too_cold and throw at the first value it flags. The
 * other two look for a factor of 4.184 and only return text, empty when nothing matches, so
 * showing it is up to the caller. No state is kept between calls: the units and the overrides come
 * from the settings passed in.
 */
#include "ladder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "textio/error.hpp"
#include "textio/render.hpp"

namespace vorpel::study::detail {
namespace {

using textio::RunTimeError;
using textio::shortest;

// Three significant digits: a temperature in a message.
std::string figure(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3g", value);
  return buffer;
}

// "T = 0.00168 K" of an inverse temperature, reduced with kT.
std::string temperature_of(double beta, const Settings& settings) {
  const double t = 1.0 / (settings.boltzmann_constant() * beta);
  return "T = " + figure(t) + (settings.units == Units::kT ? " (reduced)" : " K");
}

// kcal_per_mol leaves the switch for the return below it, so every path yields a string without a
// default case.
std::string inverse_units(Units units) {
  switch (units) {
    case Units::kj_per_mol: return "mol/kJ";
    case Units::kT: return "reduced";
    case Units::kcal_per_mol: break;
  }
  return "mol/kcal";
}

bool too_cold(double beta, const Settings& settings) {
  if (settings.accept_betas) return false;
  if (settings.units == Units::kT) return beta > coldest_reduced_beta;
  return 1.0 / (settings.boltzmann_constant() * beta) < coldest_kelvin;
}

}  // namespace

std::vector<double> betas_of_temperatures(std::span<const double> temperatures, double kb, const std::string& source) {
  std::vector<double> beta;
  beta.reserve(temperatures.size());
  for (std::size_t j = 0; j < temperatures.size(); ++j) {
    const double t = temperatures[j];
    const double b = 1.0 / (kb * t);
    // Both t and b are tested: an infinite t would give a finite b of 0, and a tiny positive t can
    // overflow b to infinity. Writing !(t > 0.0) also rejects NaN.
    if (!std::isfinite(t) || !(t > 0.0) || !std::isfinite(b)) {
      throw RunTimeError("temperature of item " + std::to_string(j + 1) + " (" + shortest(t) +
                             ") with kB = " + shortest(kb) + " gives no positive finite inverse temperature",
                         source);
    }
    beta.push_back(b);
  }
  return beta;
}

void check_betas_are_not_temperatures(std::span<const double> beta, const Settings& settings,
                                      const std::string& source) {
  for (std::size_t j = 0; j < beta.size(); ++j) {
    if (!too_cold(beta[j], settings)) continue;
    throw RunTimeError("inverse temperature " + shortest(beta[j]) + " of item " + std::to_string(j + 1) +
                           " is that of " + temperature_of(beta[j], settings) +
                           ": these look like temperatures, not inverse temperatures (" +
                           inverse_units(settings.units) +
                           "). Give the temperatures with --temperatures FILE (each beta = 1/(kB T)), or write "
                           "1/(kB T) into this file; if they are inverse temperatures, give --accept-betas",
                       source);
  }
}

void check_targets_are_not_temperatures(const Settings& settings) {
  for (const Target& target : settings.targets) {
    // A target that carries a temperature is skipped, as the message concerns a number given as a
    // beta.
    if (target.temperature || !too_cold(target.beta, settings)) continue;
    throw RunTimeError(shortest(target.beta) + " is the inverse temperature of " +
                           temperature_of(target.beta, settings) + ": a temperature? give --target-temperature " +
                           shortest(target.beta) + "; if it is an inverse temperature, give --accept-betas",
                       "--target-beta");
  }
}

std::string units_hint(const Target& target, double lo, double hi, const Settings& settings) {
  const Units units = settings.units;
  if (units == Units::kT || settings.kb) return {};
  // Far outside the range (2.5 times), and inside it (or at most 5% outside) by the factor: then the
  // factor is no accident of a target just beyond the ladder.
  if (target.beta >= lo / 2.5 && target.beta <= hi * 2.5) return {};
  // Example in kcal/mol: a ladder of 0.30 to 0.45 and a target at 300 K, beta 1.68. That is beyond
  // 0.45 * 2.5 = 1.125, and 1.68 / 4.184 = 0.40 lies inside, so the ladder looks to be in mol/kJ.
  const auto inside = [&](double beta) { return beta >= lo / 1.05 && beta <= hi * 1.05; };
  const bool as_kj = inside(target.beta / calories_per_joule);    // the ladder in mol/kJ, read as mol/kcal
  const bool as_kcal = inside(target.beta * calories_per_joule);  // the ladder in mol/kcal, read as mol/kJ
  const bool kcal = units == Units::kcal_per_mol;
  // Only the direction that fits the declared units counts; the opposite factor would name units
  // already in use.
  if (!(kcal ? as_kj : as_kcal)) return {};
  const char* other = kcal ? "kJ/mol" : "kcal/mol";
  // A beta derived from a temperature depends on the declared units, so --units is the suspect. A
  // beta given directly may itself be in the other unit, hence the question below.
  if (target.temperature) {
    return "; " + std::string(kcal ? "divided" : "multiplied") +
           " by 4.184 (kcal/kJ) its beta lies inside: the energies and inverse temperatures may be in " + other +
           ", not " + units_name(units) + ": give --units " + other;
  }
  return "; " + std::string(kcal ? "divided" : "multiplied") + " by 4.184 (kcal/kJ) it lies inside: is the target in " +
         inverse_units(units) + " and the inverse temperatures in " +
         inverse_units(kcal ? Units::kj_per_mol : Units::kcal_per_mol) + "?";
}

std::string ladder_units_warning(const RunHealth& health, View1<const double> beta, const Settings& settings) {
  const Units units = settings.units;
  const std::int32_t L = beta.extent();
  if (units == Units::kT || L < 2) return {};
  // A temperature with fewer than two snapshots has a NaN variance, and fails the tests below.
  const Array1<double>& mean = health.energy_mean_l;
  std::vector<double> ratios;
  for (std::int32_t l = 1; l < L; ++l) {
    // Equal neighbours would divide by zero in the slope.
    if (beta(l + 1) == beta(l)) continue;
    const double variance = 0.5 * (health.energy_variance_l(l) + health.energy_variance_l(l + 1));
    // Energies in kJ/mol against a ladder in mol/kcal raise the variance by 4.184 squared but this
    // slope by 4.184 only, so their ratio comes out near 4.184; the reverse mix gives about 0.239.
    const double slope = -(mean(l + 1) - mean(l)) / (beta(l + 1) - beta(l));
    // Pairs without a positive slope are dropped, which also keeps every ratio positive for the
    // logarithm below.
    if (variance > 0.0 && slope > 0.0) ratios.push_back(variance / slope);
  }
  if (ratios.empty()) return {};
  std::sort(ratios.begin(), ratios.end());
  // The lower median for an even count: of four ratios it takes the second smallest. A few noisy
  // pairs hardly move it.
  const double ratio = ratios[(ratios.size() - 1) / 2];
  const auto near = [&](double factor) {
    // Comparing logarithms makes the tolerance a factor both ways: about 3.22 to 5.44 around
    // 4.184, and 0.184 to 0.311 around its inverse. The windows do not overlap, and a consistent
    // ratio of 1 is in neither.
    return std::fabs(std::log(ratio / factor)) < std::log(units_ratio_tolerance);
  };
  const bool betas_high = near(calories_per_joule);       // energies in kJ/mol, ladder in mol/kcal
  const bool betas_low = near(1.0 / calories_per_joule);  // energies in kcal/mol, ladder in mol/kJ
  if (!betas_high && !betas_low) return {};
  const char* energies = betas_high ? "kJ/mol" : "kcal/mol";
  const char* ladder = betas_high ? "mol/kcal" : "mol/kJ";
  return "the energies fluctuate " + figure(ratio) +
         " times as much as the ladder's inverse temperatures imply (at equilibrium Var(U) = -d<U>/dbeta, here "
         "the median over neighbouring temperatures): the energies look to be in " +
         energies + " and the inverse temperatures in " + ladder +
         ". Give the ladder in the energies' units (with "
         "--temperatures FILE, --units " +
         energies + " does it), or convert the energies";
}

}  // namespace vorpel::study::detail
