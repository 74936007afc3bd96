#include "layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "textio/error.hpp"
#include "vorpel/checks.hpp"

namespace vorpel::study::detail {
namespace {

using textio::RunTimeError;

std::string text(std::int64_t value) { return std::to_string(value); }

// What usually makes data fail the checks, and the options for runs that are laid out differently.
std::string hint(bool walkers_option) {
  return std::string(
             ". A file with one row per replica (as numpy.savetxt writes a [K, N] array; the K replicas of "
             "snapshot 1 come first), a wrong --replicas, or files from different runs give this") +
         (walkers_option ? "; for several walkers per temperature give --walkers-per-temperature W" : "") +
         "; for independent runs or simulated tempering give --not-replica-exchange";
}

// Per temperature: the snapshot its count belongs to (so nothing is cleared between snapshots), the
// count, and the replica that came first.
class SnapshotCounts {
 public:
  explicit SnapshotCounts(std::int32_t L)
      : stamp_(static_cast<std::size_t>(L) + 1, 0),
        count_(static_cast<std::size_t>(L) + 1, 0),
        first_(static_cast<std::size_t>(L) + 1, 0) {}

  // The replica at which snapshot n holds a temperature more than W times, or 0.
  std::int32_t over(View2<const std::int32_t> l_kn, std::int32_t n, std::int32_t W) {
    for (std::int32_t k = 1; k <= l_kn.extent(1); ++k) {
      const auto l = static_cast<std::size_t>(l_kn(k, n));
      if (stamp_[l] != n) {
        stamp_[l] = n;
        count_[l] = 0;
        first_[l] = k;
      }
      if (++count_[l] > W) return k;
    }
    return 0;
  }

  std::int32_t first(std::int32_t l) const { return first_[static_cast<std::size_t>(l)]; }

 private:
  std::vector<std::int32_t> stamp_, count_, first_;
};

}  // namespace

void check_replica_exchange(View2<const std::int32_t> l_kn, std::int32_t L, std::optional<std::int32_t> walkers,
                            const Workers& workers, const std::string& source) {
  const std::int32_t K = l_kn.extent(1);
  const std::int32_t N = l_kn.extent(2);
  const std::int32_t W = walkers.value_or(1);
  if (walkers && static_cast<std::int64_t>(W) * L != K) {
    throw RunTimeError("W = " + text(W) + " walkers at each of L = " + text(L) + " temperatures make " +
                           text(static_cast<std::int64_t>(W) * L) + " replicas, not K = " + text(K),
                       "--walkers-per-temperature");
  }

  // Each snapshot is checked on its own, so blocks of snapshots are searched apart for the first one
  // that repeats a temperature more than W times, which is then reported.
  constexpr std::int64_t grain = 8192;
  std::vector<std::int32_t> first_fault(static_cast<std::size_t>(N / grain + 1), 0);
  scan_blocks(
      N, grain,
      [&](std::int32_t block, std::int64_t from, std::int64_t to) {
        SnapshotCounts counts(L);
        for (auto n = static_cast<std::int32_t>(from); n <= to; ++n) {
          if (counts.over(l_kn, n, W) != 0) {
            first_fault[static_cast<std::size_t>(block - 1)] = n;
            return;
          }
        }
      },
      workers);
  for (const std::int32_t n : first_fault) {
    if (n == 0) continue;
    SnapshotCounts counts(L);
    const std::int32_t k = counts.over(l_kn, n, W);
    const std::int32_t l = l_kn(k, n);
    const std::string where = "snapshot " + text(n) + " holds temperature index " + text(l);
    const std::string item = "replica " + text(k) + " (item " + text((static_cast<std::int64_t>(n) - 1) * K + k) + ")";
    if (walkers) {
      throw RunTimeError(where + " more than W = " + text(W) + " times, the last at " + item +
                             ": with --walkers-per-temperature every snapshot holds each temperature W times" +
                             hint(false),
                         source);
    }
    throw RunTimeError(where + " twice, at replica " + text(counts.first(l)) + " and at " + item +
                           ": a replica-exchange run has one walker at each temperature, so " +
                           (K == L ? "every snapshot is a permutation of 1.." + text(L) : "no snapshot repeats one") +
                           hint(true),
                       source);
  }

  // Fewer replicas than temperatures, and no repeat: the same values read as L replicas may be whole
  // permutations, which only files of L replicas give.
  const std::int64_t values = static_cast<std::int64_t>(K) * N;
  if (walkers || K >= L || values % L != 0) return;
  const std::span<const std::int32_t> flat(l_kn.data(), static_cast<std::size_t>(values));
  std::vector<std::int32_t> seen(static_cast<std::size_t>(L) + 1, 0);
  for (std::int64_t group = 0; group < values / L; ++group) {
    for (std::int64_t j = group * L; j < (group + 1) * L; ++j) {
      auto& mark = seen[static_cast<std::size_t>(flat[static_cast<std::size_t>(j)])];
      if (mark == group + 1) return;  // a repeat: not L replicas either
      mark = static_cast<std::int32_t>(group + 1);
    }
  }
  throw RunTimeError("read as K = " + text(K) + " replicas no snapshot repeats a temperature, but read as L = " +
                         text(L) + " replicas every snapshot is a permutation of 1.." + text(L) + ": the files hold " +
                         text(L) + " replicas (leave out --replicas, or give --replicas " + text(L) +
                         "); for independent runs or simulated tempering give --not-replica-exchange",
                     source);
}

bool temperature_sorted(View2<const std::int32_t> l_kn) {
  if (l_kn.extent(2) < 2) return false;
  for (std::int32_t n = 2; n <= l_kn.extent(2); ++n) {
    for (std::int32_t k = 1; k <= l_kn.extent(1); ++k) {
      if (l_kn(k, n) != l_kn(k, 1)) return false;
    }
  }
  return true;
}

namespace {

// Where walker k's snapshot n is in the flat storage of N snapshots: item (n - 1) K + k in the run's
// reading, (k - 1) N + n in the other. The measures read the first `used` snapshots under both.
struct Reading {
  std::int32_t K;
  std::int32_t N;
  std::int32_t used;
  bool rows;
  std::size_t at(std::int32_t k, std::int32_t n) const {
    return rows ? static_cast<std::size_t>(k - 1) * static_cast<std::size_t>(N) + static_cast<std::size_t>(n - 1)
                : static_cast<std::size_t>(n - 1) * static_cast<std::size_t>(K) + static_cast<std::size_t>(k - 1);
  }
  Reading right() const { return {K, N, used, false}; }
};

// The mean over walkers (with any spread) of the lag-1 autocorrelation of each walker's series. Each
// walker's sums run in increasing snapshot; the values are visited in storage order (the run's reading
// walks all walkers snapshot by snapshot, keeping a sum per walker), so large files stream through once.
template <class T>
double mean_lag1(const T* x, const Reading& r) {
  const auto K = static_cast<std::size_t>(r.K);
  std::vector<double> sum(K, 0.0), ss(K, 0.0), lagged(K, 0.0);
  const auto pass = [&](const auto& visit) {
    for (std::int32_t a = 1; a <= (r.rows ? r.K : r.used); ++a) {
      for (std::int32_t b = 1; b <= (r.rows ? r.used : r.K); ++b) {
        const std::int32_t k = r.rows ? a : b;
        const std::int32_t n = r.rows ? b : a;
        visit(static_cast<std::size_t>(k - 1), n);
      }
    }
  };
  pass([&](std::size_t k, std::int32_t n) {
    sum[k] = sum[k] + static_cast<double>(x[r.at(static_cast<std::int32_t>(k) + 1, n)]);
  });
  pass([&](std::size_t k, std::int32_t n) {
    const auto walker = static_cast<std::int32_t>(k) + 1;
    const double mean = sum[k] / r.used;
    const double d = static_cast<double>(x[r.at(walker, n)]) - mean;
    ss[k] = ss[k] + d * d;
    if (n < r.used) lagged[k] = lagged[k] + d * (static_cast<double>(x[r.at(walker, n + 1)]) - mean);
  });
  double total = 0.0;
  std::int32_t walkers = 0;
  for (std::size_t k = 0; k < K; ++k) {
    if (!(ss[k] > 0.0)) continue;
    total = total + lagged[k] / ss[k];
    ++walkers;
  }
  return walkers == 0 ? 0.0 : total / walkers;
}

// The share of the variance of y that the groups g explain (eta squared: the variance of the group
// means over the whole variance), y and g each under its reading; g in 1..groups. Sums in reading
// order.
template <class Y, class G>
double explained(const Y* y, const Reading& ry, const G* g, const Reading& rg, std::int32_t groups) {
  std::vector<double> sum(static_cast<std::size_t>(groups) + 1, 0.0);
  std::vector<double> count(sum);
  double total = 0.0;
  for (std::int32_t n = 1; n <= ry.used; ++n) {
    for (std::int32_t k = 1; k <= ry.K; ++k) {
      const auto group = static_cast<std::size_t>(g[rg.at(k, n)]);
      const auto value = static_cast<double>(y[ry.at(k, n)]);
      sum[group] = sum[group] + value;
      count[group] = count[group] + 1.0;
      total = total + value;
    }
  }
  const double mean = total / (static_cast<double>(ry.K) * ry.used);
  double spread = 0.0;
  for (std::int32_t n = 1; n <= ry.used; ++n) {
    for (std::int32_t k = 1; k <= ry.K; ++k) {
      const double d = static_cast<double>(y[ry.at(k, n)]) - mean;
      spread = spread + d * d;
    }
  }
  double between = 0.0;
  for (std::size_t i = 1; i < sum.size(); ++i) {
    if (count[i] > 0.0) between = between + count[i] * (sum[i] / count[i] - mean) * (sum[i] / count[i] - mean);
  }
  return spread > 0.0 ? between / spread : 0.0;
}

// eta squared of the file and the temperature indices (read right) under a reading: of the values by
// temperature for reals, of the temperatures by state bin for indices.
double temperature_association(const double* x, const std::int32_t* l, const Reading& r, std::int32_t L, std::int32_t) {
  return explained(x, r, l, r.right(), L);
}
double temperature_association(const std::int32_t* x, const std::int32_t* l, const Reading& r, std::int32_t,
                               std::int32_t bins) {
  return explained(l, r.right(), x, r, bins);
}

std::string figure(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2g", value);
  return buffer;
}

template <class T>
std::string layout_warning(View2<const T> x_kn, const std::string& source, View2<const std::int32_t> l_kn,
                           std::int32_t L, std::int32_t bins) {
  const std::int32_t K = x_kn.extent(1);
  const std::int32_t N = x_kn.extent(2);
  if (K < 2 || N < 2) return {};
  const std::int32_t used = std::min(N, layout_window);
  const Reading run{K, N, used, false};
  const Reading other{K, N, used, true};
  std::string why;
  // Values that depend on the temperature (or states whose temperatures do) lose that in the wrong
  // reading, which pairs each with another snapshot's temperature; unrelated ones explain about
  // (groups - 1) / (K N) of the variance by chance.
  const std::int32_t groups = std::is_integral_v<T> ? bins : L;
  const double chance = static_cast<double>(groups - 1) / (static_cast<double>(K) * used);
  const double with_run = temperature_association(x_kn.data(), l_kn.data(), run, L, bins);
  const double with_other = temperature_association(x_kn.data(), l_kn.data(), other, L, bins);
  if (with_other > layout_chance_factor * chance && with_other > layout_chance_factor / 2 * with_run) {
    why =
        "its values and the temperature indices are unrelated in the run's layout (the K walkers of a snapshot "
        "together; eta^2 " +
        figure(with_run) + " of the variance explained), but related read as one row per replica (" +
        figure(with_other) + ")";
  }
  if (!std::is_integral_v<T> && used >= layout_snapshots) {
    const double lag_run = mean_lag1(x_kn.data(), run);
    const double lag_other = mean_lag1(x_kn.data(), other);
    if (lag_other > layout_level && lag_other - lag_run > layout_margin) {
      why += (why.empty() ? "" : "; and ") +
             std::string(
                 "each walker's series hardly follows itself from one snapshot to the next in the run's "
                 "layout (mean lag-1 autocorrelation ") +
             figure(lag_run) + "), but does read as one row per replica (" + figure(lag_other) + ")";
    }
  }
  if (why.empty()) return {};
  return source + ": " + why +
         ": the file looks written one row per replica, as numpy.savetxt writes a [K, N] array, while the "
         "temperature indices are not. Write the transpose instead (numpy.savetxt(name, a.T): one line per "
         "snapshot, its K walkers in order) or save the array with numpy.save as .npy; as read, every result "
         "from this file is wrong";
}

}  // namespace

std::string row_layout_warning(View2<const double> x_kn, const std::string& source, View2<const std::int32_t> l_kn,
                               std::int32_t L) {
  return layout_warning(x_kn, source, l_kn, L, 0);
}

std::string row_layout_warning(View2<const std::int32_t> x_kn, const std::string& source,
                               View2<const std::int32_t> l_kn, std::int32_t L, std::int32_t nbins) {
  return layout_warning(x_kn, source, l_kn, L, nbins);
}

}  // namespace vorpel::study::detail
