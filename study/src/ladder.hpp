#pragma once
// The ladder of inverse temperatures and the targets in the units of the energies: temperatures given
// in their place, a ladder given as temperatures, and units off by the factor between kcal and kJ.

#include <span>
#include <string>
#include <vector>

#include "vorpel/array.hpp"
#include "vorpel/study.hpp"

namespace vorpel::study::detail {

// Below this temperature (kelvin) an inverse temperature is taken for a temperature written in its
// place; with reduced units (kT), above this inverse temperature.
inline constexpr double coldest_kelvin = 25.0;
inline constexpr double coldest_reduced_beta = 20.0;
inline constexpr double calories_per_joule = 4.184;  // the thermochemical calorie: kJ/mol per kcal/mol

// The inverse temperatures 1/(kB T) of temperatures read from `source` (--temperatures FILE). A
// temperature, or its inverse, that is not a positive finite number throws naming the item.
std::vector<double> betas_of_temperatures(std::span<const double> temperatures, double kb, const std::string& source);

// Unless --accept-betas, inverse temperatures of `source` colder than coldest_kelvin (reduced: above
// coldest_reduced_beta) throw with the ways to give the ladder, naming the first such item.
void check_betas_are_not_temperatures(std::span<const double> beta, const Settings& settings,
                                      const std::string& source);

// The same for every --target-beta.
void check_targets_are_not_temperatures(const Settings& settings);

// For a target more than 2.5 times outside the sampled inverse temperatures [lo, hi] that a factor of
// 4.184 would put inside (or within 5% of it): the words that name the likely mistake and its fix (starting "; "); else
// empty.
std::string units_hint(const Target& target, double lo, double hi, const Settings& settings);

// At equilibrium the spread of the energies at a temperature is the slope of their mean over beta:
// Var(U) = -d<U>/dbeta. With kcal/mol or kJ/mol energies, when the median over neighbouring pairs of
// (Var_l + Var_l+1)/2 over -(<U>_l+1 - <U>_l)/(beta_l+1 - beta_l) lies within a factor
// units_ratio_tolerance of 4.184 or 1/4.184, the energies and the ladder are in different units: the
// warning names them and the fix; else empty. The means and variances are the run health's.
inline constexpr double units_ratio_tolerance = 1.3;
std::string ladder_units_warning(const RunHealth& health, View1<const double> beta, const Settings& settings);

}  // namespace vorpel::study::detail
