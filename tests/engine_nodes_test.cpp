// The binless errors' tables of functions of a snapshot's energy (NodeTerms): their terms against each
// energy's own, their sums against the solution's equations, and the errors they give against the
// same errors from exact terms, on ladders whose energies span many crossovers between neighbours.

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "binless.hpp"
#include "binless_passes.hpp"
#include "engine.hpp"
#include "exchange.hpp"
#include "model.hpp"
#include "rng.hpp"
#include "vorpel/vorpel.hpp"

namespace {

using vorpel::Array1;
using vorpel::Array2;
namespace detail = vorpel::detail;
namespace sim = vorpel::sim;

struct Inputs {
  Array2<double> u_kn;
  Array1<double> beta_l;
  Array2<std::int32_t> l_kn;
};

// Replica k held at T_k, T geometric over tmin..tmax, its energies those of a harmonic bath of
// dimension d at equilibrium (Gamma of shape d/2 in kT, drawn as its normal limit): the simulator's
// bath without its slow relaxation, so that large baths cost nothing to sample.
Inputs bath_ladder(std::int32_t K, std::int32_t d, std::int32_t N, double tmin, double tmax) {
  Inputs in{Array2<double>(K, N), Array1<double>(K), Array2<std::int32_t>(K, N)};
  sim::Xoshiro256ss rng(17);
  sim::NormalSource normal;
  const double shape = 0.5 * d;
  for (std::int32_t k = 1; k <= K; ++k) {
    const double t = tmin * std::pow(tmax / tmin, (k - 1.0) / (K - 1.0));
    in.beta_l(k) = 1.0 / (sim::boltzmann * t);
    for (std::int32_t n = 1; n <= N; ++n) {
      in.u_kn(k, n) = sim::boltzmann * t * (shape + std::sqrt(shape) * normal.next(rng));
      in.l_kn(k, n) = k;
    }
  }
  return in;
}

Inputs simulated(std::int32_t K, std::int32_t N, std::optional<double> outlier) {
  sim::Settings settings;
  settings.seed = 5;
  settings.replicas = K;
  settings.snapshots = N;
  settings.outlier_energy = outlier;
  sim::Run run = sim::simulate(settings);
  return {std::move(run.u_kn), std::move(run.beta_l), std::move(run.l_kn)};
}

struct Ladder {
  std::string name;
  Inputs in;
  bool keep_outliers = false;  // kept, the far energy is a node of its own
};

// The ordinary run; 300-3000 K with baths of 2000 and 20000 dimensions, where the errors' old fixed
// table of 16384 nodes was off by 2e-8 (12 replicas, 2000) and 4e-6 (64, 20000) relative. Twelve
// replicas with a 20000-dimensional bath do not overlap at all (23 standard deviations apart): no
// error is finite there.
std::vector<Ladder> ladders() {
  std::vector<Ladder> all;
  all.push_back({"ordinary", simulated(6, 4000, std::nullopt)});
  all.push_back({"outlier kept", simulated(6, 4000, 1000.0), true});
  all.push_back({"outlier left out", simulated(6, 4000, 1000.0)});
  all.push_back({"64 replicas, d 2000", bath_ladder(64, 2000, 400, 300.0, 3000.0)});
  all.push_back({"12 replicas, d 2000", bath_ladder(12, 2000, 2000, 300.0, 3000.0)});
  all.push_back({"64 replicas, d 20000", bath_ladder(64, 20000, 400, 300.0, 3000.0)});
  return all;
}

vorpel::Analysis analysis_of(const Ladder& ladder, std::int32_t threads) {
  const Inputs& in = ladder.in;
  vorpel::Options options;
  options.keep_outliers = ladder.keep_outliers;
  options.threads = threads;
  options.progress = vorpel::Progress::none();
  options.estimator = vorpel::Estimator::binless;
  return vorpel::Analysis(in.u_kn, in.beta_l, in.l_kn, options);
}

// Every error the tables feed: df_l, and <U>, C_v and f(T) at a ladder temperature, between two and
// just beyond the coldest.
std::vector<double> errors(const vorpel::Analysis& analysis, bool exact) {
  detail::State s = detail::state_of(analysis);
  s.binless.exact_terms = exact;
  detail::Pool& pool = detail::pool_of(analysis);
  Array1<double> df_l(s.l);
  detail::binless_free_energy_errors(pool, s, df_l.view(), vorpel::Progress::none());
  std::vector<double> out(df_l.data() + 1, df_l.data() + s.l);
  const std::int32_t mid = s.l / 2;
  for (const double beta : {s.beta_l(mid), 0.5 * (s.beta_l(mid) + s.beta_l(mid + 1)), 1.02 * s.beta_l(1)}) {
    const detail::BinlessWeights w = detail::binless_weights(pool, s, beta);
    const vorpel::Thermodynamics t = detail::binless_thermodynamics(pool, vorpel::Progress::none(), s, w, beta);
    out.insert(out.end(), {t.energy.error, t.heat_capacity.error, t.free_energy.error});
  }
  return out;
}

// Between and at the nodes, the interpolated terms are each snapshot's own; summed over the snapshots
// by their node shares, the terms W'_j give N_j and a sampled temperature's normalised weight gives 1
// (the solution's own equations, which the snapshots satisfy to 1e-12).
TEST(BinlessNodes, TermsAtEverySnapshotAndTheirSumsMatchTheSnapshotsOwn) {
  for (const Ladder& ladder : ladders()) {
    SCOPED_TRACE(ladder.name);
    const vorpel::Analysis analysis = analysis_of(ladder, 1);
    const detail::BinlessState& b = detail::state_of(analysis).binless;
    detail::Pool& pool = detail::pool_of(analysis);
    const std::int32_t S = b.n_s.extent();
    const detail::NodeTerms nodes(pool, b);
    const vorpel::View1<const double> x = b.x_kn.view().flat();
    // Never more nodes than snapshots (but the last one repeated).
    EXPECT_LE(nodes.count(), x.extent() + 1);
    if (ladder.keep_outliers) {
      EXPECT_GE(nodes.exact_count(), 1);
    }

    const std::vector<double> shares = detail::node_shares(pool, b, nodes);
    const Array1<double> g_s = nodes.weighted_terms(shares, std::nullopt);
    for (std::int32_t j = 1; j <= S; ++j) {
      EXPECT_NEAR(g_s(j), b.n_s(j), 1e-12 * b.n_s(j)) << j;
      const detail::NodeTerms::Weight u{b.beta_s(j), -(b.log_c_s(j) - std::log(b.n_s(j)))};
      const Array1<double> v_s = nodes.weighted_terms(shares, u);
      double total = 0.0;
      for (std::int32_t m = 1; m <= S; ++m) total += v_s(m);
      EXPECT_NEAR(total, 1.0, 1e-12) << j;
    }

    std::vector<std::vector<double>> tables;
    for (std::int32_t j = 1; j <= S; ++j) {
      Array1<double> unit(S, 0.0);
      unit(j) = 1.0;
      tables.push_back(nodes.influence_table(unit, std::nullopt));
    }
    detail::SnapshotTerms exact(b);
    double worst = 0.0;
    for (std::int32_t n = 1; n <= x.extent(); ++n) {
      if (b.count(n) == 0.0) continue;  // left out
      exact.at(x(n));
      const detail::NodeTerms::Place p = nodes.place(x(n));
      for (std::int32_t j = 0; j < S; ++j) {
        worst = std::max(worst,
                         std::abs(detail::NodeTerms::at(p, tables[static_cast<std::size_t>(j)].data()) - exact.e()[j]));
      }
    }
    EXPECT_LT(worst, 1e-12);
  }
}

// The errors from the tables against the same errors from every energy's exact terms, and the same
// bits on one thread and on four.
TEST(BinlessNodes, ErrorsMatchExactTermsOnWideLaddersAndEveryThreadCount) {
  for (const Ladder& ladder : ladders()) {
    SCOPED_TRACE(ladder.name);
    const vorpel::Analysis one = analysis_of(ladder, 1);
    const std::vector<double> tabled = errors(one, false);
    const std::vector<double> exact = errors(one, true);
    ASSERT_EQ(tabled.size(), exact.size());
    for (std::size_t i = 0; i < exact.size(); ++i) {
      ASSERT_TRUE(std::isfinite(exact[i])) << i;
      EXPECT_NEAR(tabled[i], exact[i], 1e-10 * exact[i]) << i;
    }
    const std::vector<double> four = errors(analysis_of(ladder, 4), false);
    for (std::size_t i = 0; i < exact.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(four[i]), std::bit_cast<std::uint64_t>(tabled[i])) << i;
    }
  }
}

}  // namespace
