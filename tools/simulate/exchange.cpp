/*
 * Generates the stored snapshots by replica exchange: configurations stay with their replica while
 * temperature indices move between replicas. A run checks its settings, builds the ladder, draws
 * equilibrium starts, then repeats sweeps, storage and neighbour swaps in that order. Current
 * energies computed after the sweeps feed both the stored snapshot and the swap test. One
 * generator supplies all random numbers, so adding, dropping or reordering a draw changes
 * everything that follows it. A named shape only edits the settings, so it must be applied before
 * the run, and an outlier is written into the finished data.
 */
#include "exchange.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <string_view>

#include "model.hpp"
#include "rng.hpp"
#include "textio/error.hpp"

namespace vorpel::sim {
namespace {

// The temperature is not held here; simulate tracks it through temp_of. With a bath dimension of
// 0, x is empty and the bath energy is 0.
struct Replica {
  double psi = 0.0;
  std::vector<double> x;  // bath coordinates x_1..x_d at x[0..d-1]
};

double bath_energy(const std::vector<double>& x) {
  double e = 0.0;
  for (double xj : x) e += (0.5 * kappa) * (xj * xj);
  return e;
}

// Leaves out the model's energy_offset, which is added only when a snapshot is stored. Swap
// differences therefore keep their precision even with an offset of -5e5.
double energy(const Model& model, const Replica& r) { return model.potential(r.psi) + bath_energy(r.x); }

// Metropolis test for an energy change delta at inverse temperature beta; a uniform number is drawn
// only for uphill moves.
bool metropolis(double beta, double delta, Xoshiro256ss& rng) {
  // The order of the two tests matters: a downhill move skips the draw, so the generator advances
  // by a varying amount. For beta = 1.677 and delta = 1, an uphill move passes with probability
  // exp(-1.677), about 0.19.
  return delta <= 0.0 || rng.uniform() < std::exp(-beta * delta);
}

// The angles of the three maxima of V(psi) in increasing order, found on a 0.1-degree grid (they
// bound the basins; the scale of V does not move them).
std::vector<double> barrier_tops() {
  constexpr std::int32_t points = 3600;
  const double step = 2.0 * std::numbers::pi / points;
  std::vector<double> tops;
  for (std::int32_t j = 0; j < points; ++j) {
    const double psi = -std::numbers::pi + j * step;
    const double v = torsion_potential(psi);
    // Strict on the left and loose on the right, so two equal neighbouring points at a peak count
    // once. The potential is periodic, so the neighbour of the first point needs no wrapping.
    if (v > torsion_potential(psi - step) && v >= torsion_potential(psi + step)) tops.push_back(psi);
  }
  return tops;
}

// The basin of psi: how many barrier tops lie below it, counted modulo their number (the basin that
// wraps around pi is one).
std::int32_t basin(const std::vector<double>& tops, double psi) {
  std::int32_t below = 0;
  for (double top : tops) below += psi > top ? 1 : 0;
  // With three tops, an angle below the first counts 0 and one above the last counts 3, and both
  // give basin 0. The list must not be empty.
  return below % static_cast<std::int32_t>(tops.size());
}

void place_outlier(const Settings& settings, Run& run) {
  const std::int32_t K = settings.replicas;
  const std::int32_t N = settings.snapshots;
  Outlier o;
  o.replica = settings.outlier_replica;
  // Integer division rounds the middle up: N = 5 gives 3, N = 10000 gives 5000.
  o.snapshot = settings.outlier_snapshot > 0 ? settings.outlier_snapshot : (N + 1) / 2;
  if (o.replica < 1 || o.replica > K || o.snapshot < 1 || o.snapshot > N)
    throw textio::RunTimeError("the outlier's replica and snapshot must lie inside the run");
  // Widened before multiplying so that long runs do not overflow 32 bits. With K = 10, replica 1
  // at snapshot 5000 is item 4999 * 10 + 1 = 49991.
  o.item = static_cast<std::int64_t>(o.snapshot - 1) * K + o.replica;
  o.energy = *settings.outlier_energy;
  // Must be read before the next line overwrites the entry; it includes any energy offset.
  o.replaced = run.u_kn(o.replica, o.snapshot);
  run.u_kn(o.replica, o.snapshot) = o.energy;
  run.outlier = o;
}

}  // namespace

// Overwrites just the fields of the chosen shape, so values set earlier in those fields are lost
// and values set afterwards win.
void apply_shape(std::string_view shape, Settings& s) {
  if (shape == "wide-ladder") {
    s.replicas = 16;
    s.tmin = 60.0;
    s.tmax = 700.0;
    s.bath_dimension = 0;
  } else if (shape == "offset") {
    s.energy_offset = -5e5;
  } else if (shape == "outlier") {
    s.outlier_energy = 1000.0;
  } else if (shape == "high-barrier") {
    s.barrier_scale = 3.5;
  } else {
    throw textio::RunTimeError("unknown shape '" + std::string(shape) +
                               "' (wide-ladder, offset, outlier or high-barrier)");
  }
}

void temperature_ladder(const Settings& settings, Array1<double>& temperature_l, Array1<double>& beta_l) {
  const std::int32_t L = settings.replicas;
  temperature_l = Array1<double>(L);
  beta_l = Array1<double>(L);
  const double log_ratio = std::log(settings.tmax / settings.tmin);
  for (std::int32_t l = 1; l <= L; ++l) {
    // A single temperature would give 0/0 here, so it takes tmin. For ten temperatures from 300 to
    // 800 K, l = 2 has fraction 1/9 and T = 300 exp(0.981 / 9), about 334.5 K.
    const double fraction = L > 1 ? static_cast<double>(l - 1) / static_cast<double>(L - 1) : 0.0;
    temperature_l(l) = settings.tmin * std::exp(fraction * log_ratio);
    beta_l(l) = target_beta * (reference_temperature / temperature_l(l));
  }
}

Run simulate(const Settings& settings) {
  const std::int32_t K = settings.replicas;
  const std::int32_t N = settings.snapshots;
  const std::int32_t d = settings.bath_dimension;
  if (K < 1 || N < 1) throw textio::RunTimeError("replicas and snapshots must be at least 1");
  if (d < 0 || d % 2 != 0) throw textio::RunTimeError("the bath dimension must be 0 or even");
  // Negated comparisons here and in the temperature check also reject NaN, which would pass a
  // plain "<= 0" test.
  if (!(settings.barrier_scale > 0.0)) throw textio::RunTimeError("the barrier scale must be positive");
  if (!(settings.tmin > 0.0) || !(settings.tmax >= settings.tmin))
    throw textio::RunTimeError("temperatures must satisfy 0 < tmin <= tmax");
  if (settings.sweeps < 1 || settings.burn_in < 0) throw textio::RunTimeError("bad sweeps or burn-in");
  const bool surface = settings.surface_bins > 0;
  // The surface stores x[0] of every replica, so at least one bath coordinate must exist.
  if (surface && d < 1) throw textio::RunTimeError("--surface needs a bath (--bath D with D >= 2)");

  Run run;
  temperature_ladder(settings, run.temperature_l, run.beta_l);
  run.u_kn = Array2<double>(K, N);
  run.l_kn = Array2<std::int32_t>(K, N);
  run.psi_kn = Array2<std::int32_t>(K, N);
  run.a_kn = Array2<double>(K, N);
  if (surface) {
    run.psi_deg_kn = Array2<double>(K, N);
    run.bath_kn = Array2<double>(K, N);
  }
  run.swap_attempts.assign(static_cast<std::size_t>(K > 1 ? K - 1 : 0), 0);
  run.swap_accepts = run.swap_attempts;

  const Model model = settings.model();
  const std::vector<double> tops = barrier_tops();
  std::vector<std::int32_t> basin_of(static_cast<std::size_t>(K) + 1);
  Xoshiro256ss rng(settings.seed);
  NormalSource normal;
  const double psi_step = settings.psi_step_deg * (std::numbers::pi / 180.0);

  // 1. Start in equilibrium: replica k at temperature k, psi drawn by rejection from exp(-beta V) and
  //    every bath coordinate from its exact normal distribution, so no burn-in is strictly needed.
  std::vector<Replica> replicas(static_cast<std::size_t>(K));
  // These two maps are inverse permutations with 1-based indices (element 0 is unused), and a swap
  // must update both.
  std::vector<std::int32_t> temp_of(static_cast<std::size_t>(K) + 1);     // replica -> temperature
  std::vector<std::int32_t> replica_at(static_cast<std::size_t>(K) + 1);  // temperature -> replica
  for (std::int32_t k = 1; k <= K; ++k) {
    Replica& r = replicas[static_cast<std::size_t>(k - 1)];
    const double beta = run.beta_l(k);
    // Subtracting the floor keeps the acceptance probability at or below 1. Without it, angles
    // with negative V would all be accepted with probability 1 and the start would be biased.
    do {
      r.psi = std::numbers::pi - 2.0 * std::numbers::pi * rng.uniform();  // (-pi, pi]
    } while (!(rng.uniform() < std::exp(-beta * (model.potential(r.psi) - model.floor()))));
    // The Boltzmann factor exp(-beta kappa x^2 / 2) is a normal density of variance 1 / (beta
    // kappa); at beta = 1.677 the deviation is about 0.77.
    const double sd = std::sqrt(1.0 / (beta * kappa));
    r.x.resize(static_cast<std::size_t>(d));
    for (double& xj : r.x) xj = sd * normal.next(rng);
    temp_of[static_cast<std::size_t>(k)] = k;
    replica_at[static_cast<std::size_t>(k)] = k;
  }

  // Indexed by replica, not by temperature, so the entries stay valid when temperatures are
  // swapped.
  std::vector<double> u_now(static_cast<std::size_t>(K) + 1);
  const std::int64_t steps = static_cast<std::int64_t>(settings.burn_in) + N;
  for (std::int64_t step = 1; step <= steps; ++step) {
    // 2. Metropolis sweeps of every replica at its current temperature.
    for (std::int32_t k = 1; k <= K; ++k) {
      Replica& r = replicas[static_cast<std::size_t>(k - 1)];
      const double beta = run.beta_l(temp_of[static_cast<std::size_t>(k)]);
      for (std::int32_t sweep = 0; sweep < settings.sweeps; ++sweep) {
        const double psi_new = wrap_angle(r.psi + psi_step * rng.symmetric());
        ++run.psi_attempts;
        if (metropolis(beta, model.potential(psi_new) - model.potential(r.psi), rng)) {
          r.psi = psi_new;
          ++run.psi_accepts;
        }
        for (double& xj : r.x) {
          const double x_new = xj + settings.bath_step * rng.symmetric();
          ++run.bath_attempts;
          // The other coordinates cancel in the difference, so one term is enough: moving from 0.5
          // to 1.0 costs 0.5 * (1 - 0.25) = 0.375.
          if (metropolis(beta, (0.5 * kappa) * (x_new * x_new - xj * xj), rng)) {
            xj = x_new;
            ++run.bath_accepts;
          }
        }
      }
      u_now[static_cast<std::size_t>(k)] = energy(model, r);
    }

    // 3. Store the snapshot.
    if (step > settings.burn_in) {
      const auto n = static_cast<std::int32_t>(step - settings.burn_in);
      for (std::int32_t k = 1; k <= K; ++k) {
        const Replica& r = replicas[static_cast<std::size_t>(k - 1)];
        const double u = u_now[static_cast<std::size_t>(k)];
        run.u_kn(k, n) = settings.energy_offset != 0.0 ? u + settings.energy_offset : u;
        const std::int32_t b = basin(tops, r.psi);
        // At n = 1 there is no earlier basin to compare with. Later comparisons follow the
        // replica, so a temperature swap alone is not a crossing, and an excursion that returns
        // between two snapshots goes uncounted.
        if (n > 1 && b != basin_of[static_cast<std::size_t>(k)]) ++run.barrier_crossings;
        basin_of[static_cast<std::size_t>(k)] = b;
        // Read before the swaps below, so the index is that of the temperature the sweeps just
        // used.
        run.l_kn(k, n) = temp_of[static_cast<std::size_t>(k)];
        run.psi_kn(k, n) = state_bin(r.psi);
        run.a_kn(k, n) = end_to_end_distance(r.psi);
        if (surface) {
          run.psi_deg_kn(k, n) = r.psi * (180.0 / std::numbers::pi);
          run.bath_kn(k, n) = r.x[0];
        }
      }
    }

    // 4. Neighbour swaps, alternating the pairs (1,2),(3,4),... and (2,3),(4,5),... between steps;
    //    accepted with probability min(1, exp((beta_l - beta_l+1) (U_l - U_l+1))).
    for (std::int32_t l = (step % 2 == 1) ? 1 : 2; l + 1 <= K; l += 2) {
      const std::int32_t a = replica_at[static_cast<std::size_t>(l)];
      const std::int32_t b = replica_at[static_cast<std::size_t>(l + 1)];
      // Positive when the colder replica has the higher energy, which always swaps. With betas
      // 1.677 and 1.504 and energies 5 and 8, delta is 0.173 * (-3) = -0.519 and the swap passes
      // with probability about 0.6.
      const double delta = (run.beta_l(l) - run.beta_l(l + 1)) *
                           (u_now[static_cast<std::size_t>(a)] - u_now[static_cast<std::size_t>(b)]);
      ++run.swap_attempts[static_cast<std::size_t>(l - 1)];
      if (delta >= 0.0 || rng.uniform() < std::exp(delta)) {
        ++run.swap_accepts[static_cast<std::size_t>(l - 1)];
        replica_at[static_cast<std::size_t>(l)] = b;
        replica_at[static_cast<std::size_t>(l + 1)] = a;
        temp_of[static_cast<std::size_t>(a)] = l + 1;
        temp_of[static_cast<std::size_t>(b)] = l;
      }
    }
  }
  // Done last, so neither the moves nor the swaps are affected by the replaced energy.
  if (settings.outlier_energy) place_outlier(settings, run);
  return run;
}

}  // namespace vorpel::sim
