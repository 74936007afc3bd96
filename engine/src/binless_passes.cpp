#include "binless_passes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vorpel::detail {

std::int64_t pass_grain(std::int32_t sampled) {
  // Per-block sums of the Hessian are sampled^2 doubles: blocks grow with it to keep them to about 2^24.
  const std::int64_t grain = std::int64_t{1} << 14;
  const std::int64_t per_block = std::max<std::int64_t>(1, static_cast<std::int64_t>(sampled) * sampled);
  return std::max(grain, per_block * 64);
}

double snapshot_terms(const BinlessState& b, double x, double* e, std::int32_t& first, std::int32_t& last) {
  const std::int32_t S = b.n_s.extent();
  const double* log_c = b.log_c_s.data();
  const double* beta = b.beta_s.data();
  double top = most_negative;
  for (std::int32_t j = 0; j < S; ++j) {
    e[j] = log_c[j] - beta[j] * x;
    top = std::max(top, e[j]);
  }
  double sum = 0.0;
  first = S;
  last = -1;
  for (std::int32_t j = 0; j < S; ++j) {
    const double d = e[j] - top;
    if (d >= smallest_log_term) {
      e[j] = std::exp(d);
      sum = sum + e[j];
      first = std::min(first, j);
      last = j;
    } else {
      e[j] = 0.0;
    }
  }
  const double r = 1.0 / sum;
  for (std::int32_t j = first; j <= last; ++j) e[j] = e[j] * r;
  return top + std::log(sum);
}

Sums objective_sums(Pool& pool, BinlessState& b) {
  const std::int32_t S = b.n_s.extent();
  const View1<const double> x = b.x_kn.view().flat();
  const View1<double> log_d = b.log_d_kn.view().flat();
  const std::int64_t grain = pass_grain(S);
  const std::int32_t count = blocks(x.extent(), grain);
  const auto width = static_cast<std::size_t>(1 + S + S * S);
  std::vector<double> partial(width * static_cast<std::size_t>(count), 0.0);
  pool.parallel_blocks(x.extent(), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    double* out = partial.data() + width * static_cast<std::size_t>(block - 1);
    double* g = out + 1;
    double* q = g + S;
    std::vector<double> e(static_cast<std::size_t>(S));
    double objective = 0.0;
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      std::int32_t lo = 0;
      std::int32_t hi = 0;
      const double ld = snapshot_terms(b, x(n), e.data(), lo, hi);
      log_d(n) = ld;
      objective = objective + ld;
      for (std::int32_t j = lo; j <= hi; ++j) {
        const double ej = e[static_cast<std::size_t>(j)];
        g[j] = g[j] + ej;
        double* qj = q + static_cast<std::ptrdiff_t>(j) * S;
        for (std::int32_t m = lo; m <= j; ++m) qj[m] = qj[m] + ej * e[static_cast<std::size_t>(m)];
      }
    }
    out[0] = objective;
  });
  Sums sums{0.0, Array1<double>(S), Array2<double>(S, S)};
  sums.g_s.fill(0.0);
  sums.q_ss.fill(0.0);
  for (std::int32_t block = 1; block <= count; ++block) {
    const double* in = partial.data() + width * static_cast<std::size_t>(block - 1);
    sums.objective = sums.objective + in[0];
    for (std::int32_t j = 1; j <= S; ++j) sums.g_s(j) = sums.g_s(j) + in[j];
    for (std::int32_t j = 1; j <= S; ++j) {
      for (std::int32_t m = 1; m <= j; ++m) {
        sums.q_ss(j, m) = sums.q_ss(j, m) + in[1 + S + static_cast<std::ptrdiff_t>(j - 1) * S + (m - 1)];
      }
    }
  }
  for (std::int32_t j = 1; j <= S; ++j) {
    for (std::int32_t m = 1; m < j; ++m) sums.q_ss(m, j) = sums.q_ss(j, m);
    sums.objective = sums.objective - b.n_s(j) * (b.log_c_s(j) - std::log(b.n_s(j)));
  }
  return sums;
}

LogTotal log_partition(Pool& pool, const BinlessState& b, double beta) {
  const View1<const double> x = b.x_kn.view().flat();
  const View1<const double> log_d = b.log_d_kn.view().flat();
  const std::int64_t grain = pass_grain(1);
  const std::int32_t count = blocks(x.extent(), grain);
  std::vector<LogTotal> partial(static_cast<std::size_t>(count));
  pool.parallel_blocks(x.extent(), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    double top = most_negative;
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) top = std::max(top, -beta * x(n) - log_d(n));
    double sum = 0.0;
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n)
      sum = sum + std::exp((-beta * x(n) - log_d(n)) - top);
    partial[static_cast<std::size_t>(block - 1)] = {top, sum};
  });
  LogTotal t{most_negative, 0.0};
  for (const LogTotal& p : partial) t.log_max = std::max(t.log_max, p.log_max);
  double sum = 0.0;
  for (const LogTotal& p : partial) sum = sum + p.log_total * std::exp(p.log_max - t.log_max);
  t.log_total = t.log_max + std::log(sum);
  return t;
}

}  // namespace vorpel::detail
