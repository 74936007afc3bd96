// The binless free-energy errors: of f(target) at one target, and of every ladder temperature at once.
// A snapshot's influence on f'(target) is a function of its energy alone, h(x) = u(x) + z . W'(x), with
// u the target's normalised weight, less its mean under the snapshot's temperature (docs/binless.md).
// It is tabulated at the nodes of NodeTerms, so forming a walker's series takes no exponential, and
// v_j = sum over snapshots of u W'_j comes from the snapshots' node shares, formed once for every
// target. At a sampled temperature j the weight's total is N_j exp(f'_j) (the gradient's equation at
// the solution), so u = W'_j / N_j needs no pass of its own.
// A job carries one walker's series at several targets side by side, so its snapshots are read and
// placed once for all of them; each series is taken less its mean from the walker's node shares,
// which saves a pass over the tables.

#include <algorithm>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "binless.hpp"
#include "binless_passes.hpp"
#include "kernel_choice.hpp"
#include "series_lanes.hpp"

namespace vorpel::detail {
namespace {

// The influence tables and means of a part of the targets, one target to a lane: lane g of row r at
// [r * G + g], the rows of h being those of NodeTerms' (f_m, f'_m) pairs and those of hbar the
// temperatures. Lanes past the last target hold 0, so their series are 0.
struct LaneTables {
  std::int32_t G = 0;
  std::vector<double> h;
  std::vector<double> hbar;
};

// The rows of walker k's series from `first` to `last`: value n of lane g is target g's influence of
// the snapshot less its temperature's mean, as NodeTerms::at forms it.
void lane_values(const BinlessState& b, const NodeTerms& nodes, const LaneTables& tab, std::int32_t k,
                 std::int64_t first, std::int64_t last, double* out) {
  const std::int32_t G = tab.G;
  for (std::int64_t n = first; n <= last; ++n) {
    const NodeTerms::Place p = nodes.place(b.x_kn(k, static_cast<std::int32_t>(n)));
    const double* t = tab.h.data() + 2 * static_cast<std::ptrdiff_t>(p.m) * G;
    const double* hbar = tab.hbar.data() + static_cast<std::ptrdiff_t>(b.l_kn(k, static_cast<std::int32_t>(n))) * G;
    double* row = out + (n - first) * G;
    for (std::int32_t g = 0; g < G; ++g) {
      row[g] = (((p.w[0] * t[g] + p.w[1] * t[G + g]) + p.w[2] * t[2 * G + g]) + p.w[3] * t[3 * G + g]) - hbar[g];
    }
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same, four lanes to an AVX2 vector, each lane with the plain loop's operations. The places of a
// stretch of snapshots come first, with their energies fetched ahead (walker k's are K values apart),
// and each snapshot's table rows are fetched a few snapshots ahead of their use.
[[gnu::target("avx2")]] void lane_values_avx2(const BinlessState& b, const NodeTerms& nodes, const LaneTables& tab,
                                              std::int32_t k, std::int64_t first, std::int64_t last, double* out) {
  constexpr std::int64_t stretch = 256;
  constexpr std::int64_t ahead = 8;
  const std::int32_t G = tab.G;
  const double* h = tab.h.data();
  const double* hbar_l = tab.hbar.data();
  const std::int64_t K = b.x_kn.extent(1);
  const double* x = &b.x_kn(k, 1) - K;  // x[n K] and l[n K] are snapshot n's
  const std::int32_t* l = &b.l_kn(k, 1) - K;
  NodeTerms::Place place[stretch];
  const double* hbar_at[stretch];
  for (std::int64_t from = first; from <= last; from += stretch) {
    const std::int64_t count = std::min(stretch, last - from + 1);
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t n = from + i;
      if (n + 4 * ahead <= last) {
        _mm_prefetch(reinterpret_cast<const char*>(x + (n + 4 * ahead) * K), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(l + (n + 4 * ahead) * K), _MM_HINT_T0);
      }
      place[i] = nodes.place(x[n * K]);
      hbar_at[i] = hbar_l + static_cast<std::ptrdiff_t>(l[n * K]) * G;
    }
    for (std::int64_t i = 0; i < count; ++i) {
      if (i + ahead < count) {
        const char* r = reinterpret_cast<const char*>(h + 2 * static_cast<std::ptrdiff_t>(place[i + ahead].m) * G);
        for (std::int32_t line = 0; line < 4 * G * 8; line += 64) _mm_prefetch(r + line, _MM_HINT_T0);
      }
      const NodeTerms::Place& p = place[i];
      const std::int64_t n = from + i;
      const double* t = h + 2 * static_cast<std::ptrdiff_t>(p.m) * G;
      const double* hbar = hbar_at[i];
      double* row = out + (n - first) * G;
      const __m256d w0 = _mm256_set1_pd(p.w[0]);
      const __m256d w1 = _mm256_set1_pd(p.w[1]);
      const __m256d w2 = _mm256_set1_pd(p.w[2]);
      const __m256d w3 = _mm256_set1_pd(p.w[3]);
      for (std::int32_t g = 0; g < G; g += 4) {
        const double* tv = t + g;
        const __m256d f01 =
            _mm256_add_pd(_mm256_mul_pd(w0, _mm256_loadu_pd(tv)), _mm256_mul_pd(w1, _mm256_loadu_pd(tv + G)));
        const __m256d f = _mm256_add_pd(_mm256_add_pd(f01, _mm256_mul_pd(w2, _mm256_loadu_pd(tv + 2 * G))),
                                        _mm256_mul_pd(w3, _mm256_loadu_pd(tv + 3 * G)));
        _mm256_storeu_pd(row + g, _mm256_sub_pd(f, _mm256_loadu_pd(hbar + g)));
      }
    }
  }
}
#define VORPEL_LANE_VALUES_AVX2 1
#endif

void fill_lanes(const BinlessState& b, const NodeTerms& nodes, const LaneTables& tab, std::int32_t k,
                std::int64_t first, std::int64_t last, double* out) {
#if defined(VORPEL_LANE_VALUES_AVX2)
  if (kernel_choice().avx2) {
    lane_values_avx2(b, nodes, tab, k, first, last, out);
    return;
  }
#endif
  lane_values(b, nodes, tab, k, first, last, out);
}

// Sets centre[g] of walker k's lanes to the mean of its series without forming them: the sum over
// snapshots of f at their places is the sum over table rows r of share_r f_r, with share_r the sum of
// the places' weights of row r (and the means hbar are taken as often as the walker visits each
// temperature).
void lane_centres(const BinlessState& b, const NodeTerms& nodes, const LaneTables& tab, std::int32_t k,
                  double* centre) {
  const std::int32_t G = tab.G;
  const std::size_t rows = tab.h.size() / static_cast<std::size_t>(G);
  std::vector<double> share(rows, 0.0);
  std::vector<double> visits(tab.hbar.size() / static_cast<std::size_t>(G), 0.0);
  const std::int32_t N = b.x_kn.extent(2);
  for (std::int32_t n = 1; n <= N; ++n) {
    if (n + 32 <= N) {
      __builtin_prefetch(&b.x_kn(k, n + 32));
      __builtin_prefetch(&b.l_kn(k, n + 32));
    }
    if (b.c_kn.size() != 0 && b.c_kn(k, n) == 0) continue;  // its value is 0
    const NodeTerms::Place p = nodes.place(b.x_kn(k, n));
    double* s = share.data() + 2 * static_cast<std::ptrdiff_t>(p.m);
    for (std::int32_t i = 0; i < 4; ++i) s[i] = s[i] + p.w[i];
    visits[static_cast<std::size_t>(b.l_kn(k, n))] += 1.0;
  }
  std::vector<double> sum(static_cast<std::size_t>(G), 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    if (share[r] == 0.0) continue;
    const double* h = tab.h.data() + r * static_cast<std::size_t>(G);
    for (std::int32_t g = 0; g < G; ++g) sum[static_cast<std::size_t>(g)] += share[r] * h[g];
  }
  for (std::size_t l = 0; l < visits.size(); ++l) {
    if (visits[l] == 0.0) continue;
    const double* hbar = tab.hbar.data() + l * static_cast<std::size_t>(G);
    for (std::int32_t g = 0; g < G; ++g) sum[static_cast<std::size_t>(g)] -= visits[l] * hbar[g];
  }
  for (std::int32_t g = 0; g < G; ++g) centre[g] = sum[static_cast<std::size_t>(g)] / static_cast<double>(N);
}

// Targets a job carries: as many as keep every thread busy to the end (at least three jobs a
// thread), in whole vectors of 8 (of 4 with few targets). A walker's series at its targets are then
// formed from one reading of its snapshots; how they are split changes no bit.
std::int32_t lanes_per_job(const Pool& pool, std::int32_t K, std::int32_t T) {
  const std::int32_t unit = T <= 4 ? 4 : 8;
  const std::int32_t units = blocks(T, unit);
  std::int32_t per_job = units;
  while (per_job > 1 && K * blocks(units, per_job) < 3 * pool.threads()) per_job = blocks(per_job, 2);
  return per_job * unit;
}

}  // namespace

std::vector<double> binless_free_energy_variances(Pool& pool, const State& s,
                                                  const std::vector<NodeTerms::Weight>& targets,
                                                  const Progress& progress) {
  const BinlessState& b = s.binless;
  std::vector<double> var(targets.size(), std::numeric_limits<double>::infinity());
  if (targets.empty()) return var;
  const NodeTerms nodes(pool, b);
  const std::vector<double> shares = node_shares(pool, b, nodes);
  check_cancelled(progress);
  std::vector<std::vector<double>> h_t;
  std::vector<std::vector<double>> hbar_t;
  std::vector<std::size_t> target_of;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    Array1<double> z_s;
    std::vector<double> hbar_l;
    if (!binless_influence(s, nodes.weighted_terms(shares, targets[t]), z_s, hbar_l)) continue;
    h_t.push_back(nodes.influence_table(z_s, targets[t]));
    hbar_t.push_back(std::move(hbar_l));
    target_of.push_back(t);
  }
  if (h_t.empty()) return var;

  // Job (k - 1) parts + q carries walker k's series at targets q G + 1.. in its lanes.
  const auto T = static_cast<std::int32_t>(h_t.size());
  const std::int32_t G = lanes_per_job(pool, s.k, T);
  const std::int32_t parts = blocks(T, G);
  const auto lane = [&](std::int32_t t) { return static_cast<std::size_t>(t % G); };
  std::vector<LaneTables> tables(static_cast<std::size_t>(parts));
  for (std::int32_t t = 0; t < T; ++t) {
    LaneTables& tab = tables[static_cast<std::size_t>(t / G)];
    const auto& h = h_t[static_cast<std::size_t>(t)];
    const auto& hbar = hbar_t[static_cast<std::size_t>(t)];
    const auto width = static_cast<std::size_t>(G);
    if (tab.G == 0) {
      tab.G = G;
      tab.h.assign(h.size() * width, 0.0);
      tab.hbar.assign(hbar.size() * width, 0.0);
    }
    for (std::size_t r = 0; r < h.size(); ++r) tab.h[r * width + lane(t)] = h[r];
    for (std::size_t r = 0; r < hbar.size(); ++r) tab.hbar[r * width + lane(t)] = hbar[r];
    std::vector<double>().swap(h_t[static_cast<std::size_t>(t)]);  // the tables hold it now
  }
  const LaneFill fill = [&](std::int32_t job, std::int64_t first, std::int64_t last, double* out) {
    const std::int32_t k = (job - 1) / parts + 1;
    fill_lanes(b, nodes, tables[static_cast<std::size_t>((job - 1) % parts)], k, first, last, out);
    // A snapshot left out is no term of its walker's series, which keeps its time axis.
    if (b.c_kn.size() == 0) return;
    for (std::int64_t n = first; n <= last; ++n) {
      if (b.c_kn(k, static_cast<std::int32_t>(n)) == 0) std::fill_n(out + (n - first) * G, G, 0.0);
    }
  };
  const LaneCentre centre = [&](std::int32_t job, double* out) {
    lane_centres(b, nodes, tables[static_cast<std::size_t>((job - 1) % parts)], (job - 1) / parts + 1, out);
  };
  Progress stop;  // a cancellation is honoured between jobs; nothing is displayed
  stop.cancel = progress.cancel;
  const std::vector<double> term = lane_series_terms(pool, stop, "free energy", s.k * parts, G, s.n, fill, centre);
  for (std::int32_t t = 0; t < T; ++t) {
    double v = 0.0;
    for (std::int32_t k = 0; k < s.k; ++k) {
      v = v + term[static_cast<std::size_t>((k * parts + t / G) * G) + lane(t)];
    }
    var[target_of[static_cast<std::size_t>(t)]] = v;
  }
  return var;
}

void binless_free_energy_errors(Pool& pool, const State& s, View1<double> df_l, const Progress& progress) {
  const BinlessState& b = s.binless;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (s.l == 0) return;
  df_l(1) = 0.0;
  if (s.l == 1) return;
  if (b.sampled.empty()) {
    for (std::int32_t l = 2; l <= s.l; ++l) df_l(l) = nan;
    return;
  }
  std::vector<NodeTerms::Weight> targets;
  for (std::int32_t l = 2; l <= s.l; ++l) {
    const double beta = s.beta_l(l);
    const auto at = std::find(b.sampled.begin(), b.sampled.end(), l);
    if (at == b.sampled.end()) {
      targets.push_back({beta, log_partition(pool, b, beta).log_total});
      continue;
    }
    const auto j = static_cast<std::int32_t>(at - b.sampled.begin()) + 1;
    targets.push_back({beta, -(b.log_c_s(j) - std::log(b.n_s(j)))});
  }
  const std::vector<double> var = binless_free_energy_variances(pool, s, targets, progress);
  for (std::int32_t l = 2; l <= s.l; ++l) df_l(l) = std::sqrt(var[static_cast<std::size_t>(l - 2)]);
}

}  // namespace vorpel::detail
