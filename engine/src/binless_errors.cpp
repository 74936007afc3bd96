// The binless free-energy errors of every temperature at once. Each is the error binless_free_energy
// gives at beta_l, the same bits, but the snapshot terms W'_j (one exponential per sampled temperature
// and snapshot) that every temperature's passes need are formed once for all of them: one pass gives
// the weights' totals, one the influences v of every temperature, and the lag jobs of one walker's
// temperatures share each block's terms.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "binless.hpp"
#include "binless_passes.hpp"

namespace vorpel::detail {
namespace {

// ln of the weights' total at every target: per target the blocks, sums and combination of
// log_partition, each block's energies read once for every target.
std::vector<double> log_totals(Pool& pool, const BinlessState& b, const std::vector<double>& beta_t) {
  const View1<const double> x = b.x_kn.view().flat();
  const View1<const double> log_d = b.log_d_kn.view().flat();
  const std::size_t T = beta_t.size();
  const std::int64_t grain = pass_grain(1);
  const std::int32_t count = blocks(x.extent(), grain);
  std::vector<LogTotal> partial(static_cast<std::size_t>(count) * T);
  pool.parallel_blocks(x.extent(), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    for (std::size_t t = 0; t < T; ++t) {
      const double beta = beta_t[t];
      double top = most_negative;
      for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) top = std::max(top, -beta * x(n) - log_d(n));
      double sum = 0.0;
      for (auto n = static_cast<std::int32_t>(first); n <= last; ++n)
        sum = sum + std::exp((-beta * x(n) - log_d(n)) - top);
      partial[static_cast<std::size_t>(block - 1) * T + t] = {top, sum};
    }
  });
  std::vector<double> log_total(T);
  for (std::size_t t = 0; t < T; ++t) {
    double log_max = most_negative;
    for (std::int32_t block = 0; block < count; ++block) {
      log_max = std::max(log_max, partial[static_cast<std::size_t>(block) * T + t].log_max);
    }
    double sum = 0.0;
    for (std::int32_t block = 0; block < count; ++block) {
      const LogTotal& p = partial[static_cast<std::size_t>(block) * T + t];
      sum = sum + p.log_total * std::exp(p.log_max - log_max);
    }
    log_total[t] = log_max + std::log(sum);
  }
  return log_total;
}

// A snapshot's weight at target beta, with ln of the weights' total log_total (binless_weights).
double weight(double beta, double x, double log_d, double log_total) {
  return std::exp((-beta * x - log_d) - log_total);
}

// v_j of every target (v_t(j) the sum over snapshots of w_t W'_j, as weighted_terms sums it), each
// snapshot's terms formed once.
std::vector<Array1<double>> influences(Pool& pool, const BinlessState& b, const std::vector<double>& beta_t,
                                       const std::vector<double>& log_total) {
  const std::int32_t S = b.n_s.extent();
  const auto T = beta_t.size();
  const View1<const double> x = b.x_kn.view().flat();
  const View1<const double> log_d = b.log_d_kn.view().flat();
  const std::int64_t grain = pass_grain(S);
  const std::int32_t count = blocks(x.extent(), grain);
  const std::size_t width = T * static_cast<std::size_t>(S);
  std::vector<double> partial(static_cast<std::size_t>(count) * width, 0.0);
  pool.parallel_blocks(x.extent(), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    double* v = partial.data() + static_cast<std::size_t>(block - 1) * width;
    SnapshotTerms terms(b);
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      terms.at(x(n));
      const double* e = terms.e();
      for (std::size_t t = 0; t < T; ++t) {
        const double w = weight(beta_t[t], x(n), log_d(n), log_total[t]);
        double* v_t = v + t * static_cast<std::size_t>(S);
        for (std::int32_t j = terms.first(); j <= terms.last(); ++j) v_t[j] = v_t[j] + w * e[j];
      }
    }
  });
  std::vector<Array1<double>> v_ts(T, Array1<double>(S));
  for (std::size_t t = 0; t < T; ++t) {
    v_ts[t].fill(0.0);
    for (std::int32_t block = 0; block < count; ++block) {
      const double* v = partial.data() + static_cast<std::size_t>(block) * width + t * static_cast<std::size_t>(S);
      for (std::int32_t j = 1; j <= S; ++j) v_ts[t](j) = v_ts[t](j) + v[j - 1];
    }
  }
  return v_ts;
}

// The snapshot terms of one block of one walker's snapshots, kept for the next job that copies the same
// block (the jobs of a gang copy each block in turn on one thread).
struct BlockTerms {
  std::int32_t k = 0;
  std::int64_t first = 0;
  std::int64_t last = -1;
  std::vector<double> e;  // S terms per snapshot
  std::vector<std::int32_t> lo;
  std::vector<std::int32_t> hi;

  void form(const BinlessState& b, std::int32_t walker, std::int64_t from, std::int64_t to) {
    const auto S = static_cast<std::size_t>(b.n_s.extent());
    const auto count = static_cast<std::size_t>(to - from + 1);
    e.resize(count * S);
    lo.resize(count);
    hi.resize(count);
    SnapshotTerms terms(b);
    for (std::size_t i = 0; i < count; ++i) {
      terms.at(b.x_kn(walker, static_cast<std::int32_t>(from) + static_cast<std::int32_t>(i)));
      std::copy(terms.e(), terms.e() + S, e.data() + i * S);
      lo[i] = terms.first();
      hi[i] = terms.last();
    }
    k = walker;
    first = from;
    last = to;
  }
};

// A target whose influence is defined.
struct Influenced {
  std::int32_t l = 0;
  double beta = 0.0;
  double log_total = 0.0;
  Array1<double> z_s;
  std::vector<double> hbar_l;
};

}  // namespace

void binless_free_energy_errors(Pool& pool, const State& s, View1<double> df_l) {
  const BinlessState& b = s.binless;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (s.l == 0) return;
  df_l(1) = 0.0;
  if (s.l == 1) return;
  if (b.sampled.empty()) {
    for (std::int32_t l = 2; l <= s.l; ++l) df_l(l) = nan;
    return;
  }
  std::vector<double> beta_t;
  for (std::int32_t l = 2; l <= s.l; ++l) beta_t.push_back(s.beta_l(l));
  const std::vector<double> log_total = log_totals(pool, b, beta_t);
  const std::vector<Array1<double>> v_ts = influences(pool, b, beta_t, log_total);
  std::vector<Influenced> targets;
  for (std::size_t t = 0; t < beta_t.size(); ++t) {
    Influenced i{static_cast<std::int32_t>(t) + 2, beta_t[t], log_total[t], {}, {}};
    if (binless_influence(s, v_ts[t], i.z_s, i.hbar_l)) {
      targets.push_back(std::move(i));
    } else {
      df_l(static_cast<std::int32_t>(t) + 2) = std::numeric_limits<double>::infinity();
    }
  }
  if (targets.empty()) return;

  // Job (k - 1) T + t is walker k's series at target t, so the jobs of a gang are mostly one walker's.
  const auto T = static_cast<std::int32_t>(targets.size());
  const auto S = static_cast<std::size_t>(b.n_s.extent());
  std::vector<BlockTerms> cache(static_cast<std::size_t>(std::max(pool.threads(), worker_slot())));
  const SeriesFill fill = [&](std::int32_t job, std::int64_t first, std::int64_t last, double* out) {
    const std::int32_t k = (job - 1) / T + 1;
    const Influenced& at = targets[static_cast<std::size_t>((job - 1) % T)];
    BlockTerms& terms = cache[static_cast<std::size_t>(worker_slot() - 1)];
    if (terms.k != k || terms.first != first || terms.last != last) terms.form(b, k, first, last);
    for (std::int64_t n = first; n <= last; ++n) {
      const auto i = static_cast<std::size_t>(n - first);
      const double* e = terms.e.data() + i * S;
      const auto nn = static_cast<std::int32_t>(n);
      double h = weight(at.beta, b.x_kn(k, nn), b.log_d_kn(k, nn), at.log_total);
      for (std::int32_t j = terms.lo[i]; j <= terms.hi[i]; ++j) h = h + at.z_s(j + 1) * e[j];
      out[n - 1] = h - at.hbar_l[static_cast<std::size_t>(b.l_kn(k, nn))];
    }
  };
  const std::vector<double> term = series_terms(pool, Progress::none(), "free energy", s.k * T, s.n, fill);
  for (std::int32_t t = 0; t < T; ++t) {
    double var = 0.0;
    for (std::int32_t k = 0; k < s.k; ++k) var = var + term[static_cast<std::size_t>(k * T + t)];
    df_l(targets[static_cast<std::size_t>(t)].l) = std::sqrt(var);
  }
}

}  // namespace vorpel::detail
