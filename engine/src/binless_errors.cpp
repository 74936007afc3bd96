// The binless free-energy errors of every temperature at once, each as binless_free_energy computes
// its error at beta_l, with two differences that change only rounding. At a sampled temperature j a
// snapshot's weight is its own term W'_j over their total G_j (the same quantity: exp(-beta_j x - ln D)
// normalised), so no exponential beyond the terms is needed and v_j = Q_jm / G_j. And the terms W'
// (one exponential per sampled temperature and snapshot) are formed once for every temperature: one
// pass gives every temperature's v, and the lag jobs of one walker's temperatures share each block's
// terms. A ladder temperature without snapshots takes binless_free_energy itself.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "binless.hpp"
#include "binless_passes.hpp"

namespace vorpel::detail {
namespace {

// For the sampled temperatures js (0-based into the terms) of the targets: G_t, the sum over
// snapshots of W'_js, and v_t(j) = sum of W'_js W'_j / G_t, each snapshot's terms formed once.
struct SampledSums {
  std::vector<double> g_t;
  std::vector<Array1<double>> v_t;
};
SampledSums sampled_sums(Pool& pool, const BinlessState& b, const std::vector<std::int32_t>& js) {
  const std::int32_t S = b.n_s.extent();
  const std::size_t T = js.size();
  const View1<const double> x = b.x_kn.view().flat();
  const std::int64_t grain = pass_grain(S);
  const std::int32_t count = blocks(x.extent(), grain);
  const std::size_t width = T * (static_cast<std::size_t>(S) + 1);
  std::vector<double> partial(static_cast<std::size_t>(count) * width, 0.0);
  pool.parallel_blocks(x.extent(), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    double* v = partial.data() + static_cast<std::size_t>(block - 1) * width;
    SnapshotTerms terms(b);
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      terms.at(x(n));
      const double* e = terms.e();
      for (std::size_t t = 0; t < T; ++t) {
        const std::int32_t j_t = js[t];
        if (j_t < terms.first() || j_t > terms.last()) continue;
        double* v_t = v + t * (static_cast<std::size_t>(S) + 1);
        v_t[S] = v_t[S] + e[j_t];
        for (std::int32_t j = terms.first(); j <= terms.last(); ++j) v_t[j] = v_t[j] + e[j_t] * e[j];
      }
    }
  });
  SampledSums out{std::vector<double>(T, 0.0), std::vector<Array1<double>>(T, Array1<double>(S))};
  for (std::size_t t = 0; t < T; ++t) {
    Array1<double>& v_t = out.v_t[t];
    v_t.fill(0.0);
    for (std::int32_t block = 0; block < count; ++block) {
      const double* v =
          partial.data() + static_cast<std::size_t>(block) * width + t * (static_cast<std::size_t>(S) + 1);
      for (std::int32_t j = 1; j <= S; ++j) v_t(j) = v_t(j) + v[j - 1];
      out.g_t[t] = out.g_t[t] + v[S];
    }
    for (std::int32_t j = 1; j <= S; ++j) v_t(j) = v_t(j) / out.g_t[t];
  }
  return out;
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

// A target whose influence is defined: ladder temperature l, sampled as the terms' j (0-based).
struct Influenced {
  std::int32_t l = 0;
  std::int32_t j = 0;
  double g = 0.0;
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
  // Ladder temperatures 2..L with snapshots, by their place among the sampled ones.
  std::vector<std::int32_t> ls;
  std::vector<std::int32_t> js;
  for (std::int32_t l = 2; l <= s.l; ++l) {
    const auto at = std::find(b.sampled.begin(), b.sampled.end(), l);
    if (at == b.sampled.end()) {
      const double beta = s.beta_l(l);
      df_l(l) = binless_free_energy(pool, s, binless_weights(pool, s, beta), beta).error;
      continue;
    }
    ls.push_back(l);
    js.push_back(static_cast<std::int32_t>(at - b.sampled.begin()));
  }
  const SampledSums sums = sampled_sums(pool, b, js);
  std::vector<Influenced> targets;
  for (std::size_t t = 0; t < ls.size(); ++t) {
    Influenced i{ls[t], js[t], sums.g_t[t], {}, {}};
    if (binless_influence(s, sums.v_t[t], i.z_s, i.hbar_l)) {
      targets.push_back(std::move(i));
    } else {
      df_l(ls[t]) = std::numeric_limits<double>::infinity();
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
      double h = at.j >= terms.lo[i] && at.j <= terms.hi[i] ? e[at.j] / at.g : 0.0;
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
