#pragma once
// The model of the bundled data set: a torsion angle psi in (-pi, pi] with a three-term cosine
// potential (trans minimum at 180 degrees, two gauche minima of unequal depth near -64 and +63
// degrees, cis barrier at 0), plus d independent harmonic bath coordinates. Energies in kcal/mol.
//
//   U(psi, x) = V(psi) + sum over j of (kappa / 2) x_j^2
//   V(psi)    = 0.7 (1 + cos psi) - 0.15 (1 - cos 2 psi) + 1.6 (1 + cos 3 psi) + 0.3 (1 + sin psi)
//
// The bath makes the energy distributions broad and overlapping, and its partition function is known
// in closed form, (2 pi / (beta kappa))^(d/2); psi carries the structure the analysis must resolve.
// The observable is the end-to-end distance of a four-bead chain (bonds b, bond angles theta) whose
// dihedral angle is psi (0 = cis, 180 degrees = trans).

#include <cmath>
#include <cstdint>
#include <numbers>

namespace vorpel::sim {

// kB in kcal/(mol K) chosen so that the analysis driver's target inverse temperature,
// 1.6769721375692996 mol/kcal, is exactly 300 K.
inline constexpr double target_beta = 1.6769721375692996;
inline constexpr double reference_temperature = 300.0;
inline constexpr double boltzmann = 1.0 / (reference_temperature * target_beta);

inline constexpr double kappa = 1.0;             // bath stiffness, kcal/(mol unit^2)
inline constexpr double bond_length = 1.53;      // Angstrom
inline constexpr double bond_angle_deg = 111.0;  // interior angle at beads 2 and 3
inline constexpr std::int32_t state_bins = 36;   // 10-degree bins of psi

// A bound below every value of V (only the -0.15 (1 - cos 2 psi) term can be negative), used by the
// rejection sampler of the equilibrium start.
inline constexpr double potential_floor = -0.3;

inline double torsion_potential(double psi) {
  return ((0.7 * (1.0 + std::cos(psi)) - 0.15 * (1.0 - std::cos(2.0 * psi))) + 1.6 * (1.0 + std::cos(3.0 * psi))) +
         0.3 * (1.0 + std::sin(psi));
}

// The parameters of the model that change its answers: the bath dimension d (0 for the torsion alone,
// otherwise even, so that the bath energy is Gamma with integer shape), a factor on V(psi) that
// raises every barrier (1 for the bundled data set; multiplying by 1.0 changes no bit) and a constant
// added to every energy as it is written (an engine's origin; the dynamics never see it).
struct Model {
  std::int32_t bath_dimension = 20;
  double barrier_scale = 1.0;
  double energy_offset = 0.0;

  double potential(double psi) const { return barrier_scale * torsion_potential(psi); }
  // A bound below every value of the scaled V, for the rejection sampler of the equilibrium start.
  double floor() const { return barrier_scale * potential_floor; }
};

// |r_4 - r_1|^2 = b^2 ((1 - 2 cos theta)^2 + 2 sin^2 theta (1 - cos psi)).
inline double end_to_end_distance(double psi) {
  const double theta = bond_angle_deg * (std::numbers::pi / 180.0);
  const double axial = 1.0 - 2.0 * std::cos(theta);
  const double sin_theta = std::sin(theta);
  return bond_length * std::sqrt(axial * axial + 2.0 * (sin_theta * sin_theta) * (1.0 - std::cos(psi)));
}

// Width of one state bin in radians; bin i covers [-pi + (i - 1) w, -pi + i w).
inline constexpr double state_bin_width = 2.0 * std::numbers::pi / state_bins;

// The 1-based 10-degree bin of psi in (-pi, pi]; psi = pi itself joins the last bin.
inline std::int32_t state_bin(double psi) {
  const auto bin = static_cast<std::int32_t>(std::floor((psi + std::numbers::pi) / state_bin_width)) + 1;
  return bin < 1 ? 1 : (bin > state_bins ? state_bins : bin);
}

// Brings an angle back into (-pi, pi] after a step shorter than 2 pi.
inline double wrap_angle(double psi) {
  if (psi > std::numbers::pi) return psi - 2.0 * std::numbers::pi;
  if (psi <= -std::numbers::pi) return psi + 2.0 * std::numbers::pi;
  return psi;
}

}  // namespace vorpel::sim
