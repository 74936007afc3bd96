#include "layout.hpp"

#include <string>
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
                            std::int32_t threads, const std::string& source) {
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
      threads);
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

}  // namespace vorpel::study::detail
