/*
 * Gives the settings' energy unit its printed name and its Boltzmann constant: kcal/mol is what
 * both switches fall through to, a kb set explicitly overrides the unit's constant, and units not
 * named are printed as plain "energy units".
 */
#include "vorpel/study.hpp"

namespace vorpel::study {

const char* units_name(Units units) {
  switch (units) {
    case Units::kj_per_mol: return "kJ/mol";
    case Units::kT: return "kT";
    case Units::kcal_per_mol: break;
  }
  return "kcal/mol";
}

double boltzmann(Units units) {
  switch (units) {
    case Units::kj_per_mol: return kb_kj_per_mol;
    case Units::kT: return 1.0;
    case Units::kcal_per_mol: break;
  }
  return kb_kcal_per_mol;
}

std::string energy_units(const Settings& settings) {
  return settings.units_named ? units_name(settings.units) : "energy units";
}

double Settings::boltzmann_constant() const { return kb.value_or(boltzmann(units)); }

}  // namespace vorpel::study
