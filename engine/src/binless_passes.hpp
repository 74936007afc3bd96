#pragma once
// The passes of the binless estimator over every snapshot: blocks of snapshots computed apart and their
// partial sums combined in block order, so the results are the same bits for every thread count.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "engine.hpp"

namespace vorpel::detail {

// Terms of a snapshot's denominator below this fraction of its largest are left out: they change no
// bit of the sum's leading 16 digits.
inline constexpr double smallest_log_term = -40.0;

// exp(d) for -40 <= d <= 0, 0 below: the project's own exponential, the same bits in the scalar loop
// and in every vector lane, on every processor (within 5e-16 relative of the library's, a few ulp).
double exp_term(double d);

// Snapshots a block of the passes holds (the same for every thread count).
std::int64_t pass_grain(std::int32_t sampled);

// A block of snapshots for SnapshotTerms::add: their energies x[0..count - 1], their counts (nullptr:
// 1 each; a snapshot counted 0 is passed over) and where their ln D go.
struct SnapshotBlock {
  const double* x = nullptr;
  const std::uint16_t* c = nullptr;
  std::int64_t count = 0;
  double* log_d = nullptr;
};

// W'_j = N_j exp(f'_j - beta_j x) / D of a snapshot with energy x for the sampled temperatures j at
// b.log_c_s (0-based; those left out 0), and ln D: the same bits on every processor (the exponentials
// are the project's own, vector lanes and scalar loop alike). One object per thread.
class SnapshotTerms {
 public:
  explicit SnapshotTerms(const BinlessState& b);
  // ln D of energy x; e() then holds its terms, zero outside first()..last().
  double at(double x);
  const double* e() const { return e_.data(); }
  std::int32_t first() const { return first_; }
  std::int32_t last() const { return last_; }

  // The temperatures padded with terms that are 0, to a multiple of 8: the length of add's g.
  std::int32_t padded() const { return padded_; }
  // For every counted snapshot of the block in turn: its ln D stored, c W'_j added to g[j] (adding the
  // 0 of a term left out changes no sum), and the sum of c ln D returned. The same bits as at() and
  // those sums, with the terms kept in vector registers between them.
  double add(const SnapshotBlock& block, double* g);

 private:
  std::int32_t S_;
  std::int32_t padded_;
  std::vector<double> log_c_;
  std::vector<double> beta_;
  std::vector<double> e_;
  std::int32_t first_ = 0;
  std::int32_t last_ = 0;
};

// The objective of the solve at b.log_c_s, sum over snapshots (or points, each counted by its count)
// of ln D - sum over j of N_j f'_j, and its gradient and Hessian as G_j = sum of W'_j and Q_jm = sum
// of W'_j W'_m (over points only; empty for the snapshots); ln D of every snapshot into b.log_d_kn.
struct Sums {
  double objective = 0.0;
  Array1<double> g_s;
  Array2<double> q_ss;
};
Sums objective_sums(Pool& pool, BinlessState& b, const Progress& progress = Progress::none());

// The span of the energies x that lie within outlier_deviations robust standard deviations of some
// temperature's median: the bulk, over which fine bins and nodes are laid. The energies outside it
// (the outliers the outlier check names, at most) are taken one by one, exactly: stretching the bins
// over one bad row would put every other snapshot into the first of them.
struct Span {
  double lo = 0.0;
  double hi = 0.0;
  bool holds(double x) const { return x >= lo && x <= hi; }
};
Span bulk_span(Pool& pool, const BinlessState& b);
// The span b.bulk keeps, or bulk_span's.
Span kept_span(Pool& pool, const BinlessState& b);

// The distinct energies outside the span, increasing, each with its snapshots' total count.
std::vector<std::pair<double, double>> far_energies(Pool& pool, const BinlessState& b, const Span& span);

// The snapshots collapsed onto fine energy bins over the bulk's span: the mean energy x, the variance
// of the energies about it and the number of snapshots of every occupied bin, after the far energies
// below the span and before those above it (`below` and `above` of them, each a point of spread 0).
// Their objective and gradient, each snapshot's term expanded to second order about its bin's mean,
// approximate the snapshots' to the fourth power of the bin width (a start the snapshots' first pass
// usually confirms, and a Hessian for the solve), at a cost that does not grow with the snapshots.
struct FinePoints {
  std::vector<double> x;
  std::vector<double> spread;
  std::vector<double> count;
  std::size_t below = 0;
  std::size_t above = 0;
};
FinePoints fine_points(Pool& pool, const BinlessState& b);
Sums point_sums(Pool& pool, const BinlessState& b, const FinePoints& points);
// Points of `factor` neighbouring fine bins each, merged; the far points kept as they are.
FinePoints coarsened(const FinePoints& fine, std::int32_t factor);

// Functions of a snapshot's energy alone (its terms W'_j, ln D and what the errors make of them),
// tabulated with their derivatives at nodes, so the errors' passes need no exponential per snapshot.
// The bulk's span is cut into equal segments. A segment's nodes are equally spaced, as many as its
// bound asks, and taken between by cubic Hermite interpolation; where that would be more nodes than
// the segment has snapshots, its snapshots' distinct energies are its nodes, each taken exactly (as
// is every far energy, and every energy with b.exact_terms).
//
// The bound: each term is exp(phi_j) with phi_j concave and phi_j' = mean beta - beta_j, so on a
// segment both its largest value w_j (from the tangents at the ends) and its largest rate r_j (at an
// end) are known. Its fourth derivative is at most a few times w_j r_j^4 (the cumulants of beta under
// the terms are bounded by the same rates), and the interpolation's error is h^4 / 384 times that: a
// spacing h <= rate_step / max_j (w_j^(1/4) r_j) keeps every term within about 1e-13. Targets
// between two temperatures (or beyond an end) weigh energies by functions of the same form, so the
// bound takes them too. Crossovers between neighbours get the nodes; the energies one temperature
// holds alone, and the gaps between temperatures that barely overlap, get few or none.
class NodeTerms {
 public:
  // The largest h max_j (w_j^(1/4) r_j) of a segment: a bound of about 1e-13 on the terms' absolute
  // error (they sum to 1). Measured, the interpolated terms are within 4e-14 of each snapshot's own
  // (and within their own rounding, about 1e-16 beta x, at large energies).
  static constexpr double rate_step = 2e-3;
  static constexpr std::int32_t segments = 2048;
  // Up to this many nodes (and no more than snapshots), the finest segment's spacing over the whole span.
  static constexpr std::int64_t uniform_nodes = 16384;
  NodeTerms(Pool& pool, const BinlessState& b);

  // Every node: tables hold count() pairs (the last repeats the one before, so that every place's
  // pair m + 1 is there).
  std::int32_t count() const { return static_cast<std::int32_t>(x_.size()); }
  // Nodes that are energies of their own, taken exactly.
  std::int32_t exact_count() const { return exact_; }
  double x(std::int32_t m) const { return x_[static_cast<std::size_t>(m)]; }
  // The terms W'_j (0-based) at node m, ln D there and the mean of beta under the terms.
  const double* e(std::int32_t m) const { return e_.data() + static_cast<std::ptrdiff_t>(m) * S_; }
  double log_d(std::int32_t m) const { return log_d_[static_cast<std::size_t>(m)]; }
  double mean_beta(std::int32_t m) const { return mean_beta_[static_cast<std::size_t>(m)]; }

  // Where energy x falls: node m below it and the weights of f_m, h f'_m, f_(m+1), h f'_(m+1) (an
  // energy that is a node of its own: weights 1, 0, 0, 0). x is one of the snapshots' energies.
  struct Place {
    std::int32_t m = 0;
    double w[4] = {0.0, 0.0, 0.0, 0.0};
  };
  Place place(double x) const {
    const Segment& seg = !span_.holds(x)         ? (x > span_.hi ? above_ : below_)
                         : segments_.size() == 1 ? segments_.front()
                                                 : segments_[static_cast<std::size_t>(segment_of(x))];
    if (seg.steps == 0) return own_place(seg, x);
    Place p;
    const double u = (x - seg.lo) * seg.scale;
    const std::int32_t i = std::min(static_cast<std::int32_t>(u), seg.steps - 1);
    p.m = seg.first + i;
    const double t = u - static_cast<double>(i);
    const double s = 1.0 - t;
    // The cubic Hermite basis on [x_m, x_(m+1)] in the fraction t, the derivatives' weights times h.
    p.w[0] = (s * s) * (1.0 + 2.0 * t);
    p.w[1] = ((s * s) * t) * seg.h;
    p.w[2] = (t * t) * (1.0 + 2.0 * s);
    p.w[3] = -((t * t) * s) * seg.h;
    return p;
  }
  // f at a place from a table of (f_m, f'_m) pairs, m = 0..count() - 1.
  static double at(const Place& p, const double* table) {
    const double* t = table + 2 * static_cast<std::ptrdiff_t>(p.m);
    return ((p.w[0] * t[0] + p.w[1] * t[1]) + p.w[2] * t[2]) + p.w[3] * t[3];
  }

  // A target's normalised weight of energy x, u(x) = exp(-beta x - ln D - log_total).
  struct Weight {
    double beta = 0.0;
    double log_total = 0.0;
  };
  // v_j = the sum over snapshots (by their node_shares) of u(x) W'_j(x), u a target's weight or 1
  // without one; v indexed 1..S.
  Array1<double> weighted_terms(const std::vector<double>& shares, const std::optional<Weight>& u) const;
  // The table (f_m, f'_m) of f = u + z . W' (u a target's weight, or 0 without one; z_s 1-based).
  std::vector<double> influence_table(const Array1<double>& z_s, const std::optional<Weight>& u) const;

 private:
  // A run of nodes: `steps` equal intervals of width h from lo, or (steps 0) `size` energies of their
  // own, increasing.
  struct Segment {
    std::int32_t first = 0;
    std::int32_t size = 0;
    std::int32_t steps = 0;
    double lo = 0.0;
    double h = 0.0;
    double scale = 0.0;  // 1 / h, or 0 when the span is one energy
  };
  std::int32_t segment_of(double x) const {
    const auto s = static_cast<std::int32_t>((x - span_.lo) * segment_scale_);
    return std::clamp(s, 0, static_cast<std::int32_t>(segments_.size()) - 1);
  }
  Place own_place(const Segment& seg, double x) const;
  std::vector<std::int32_t> steps_by_bound(const BinlessState& b) const;
  void lay_nodes(Pool& pool, const BinlessState& b);
  // The energies that are nodes of their own: the far ones, those of the segments marked exact and,
  // with more than one segment, of those with fewer snapshots than nodes (marked exact here).
  std::vector<double> own_energies(Pool& pool, const BinlessState& b, std::vector<char>& exact) const;
  // u and u'/u at node m.
  std::pair<double, double> weight(std::int32_t m, const std::optional<Weight>& u) const;

  Pool* pool_;  // the constructor's: the tables' loops over nodes run on it
  std::int32_t S_;
  std::vector<double> beta_;
  Span span_;
  double width_ = 0.0;          // of a segment
  double segment_scale_ = 0.0;  // 1 / width_, or 0
  std::vector<Segment> segments_;
  Segment below_;  // the far energies below the span and above it
  Segment above_;
  std::int32_t exact_ = 0;
  std::vector<double> x_;
  std::vector<double> e_;
  std::vector<double> log_d_;
  std::vector<double> mean_beta_;
  std::vector<std::pair<std::int32_t, std::int32_t>> active_;  // a node's first and last nonzero term
};

// The weights of every snapshot's place times factor(k, n) (1 without one), summed per node: the sum
// over snapshots of factor f(x) is then the sum over m of shares[2m] f_m + shares[2m + 1] f'_m
// (nodes.count() pairs). A snapshot counted 0 has no share.
// Summed in blocks combined in order.
using SnapshotFactor = std::function<double(std::int32_t k, std::int32_t n)>;

// Sets to 0 the values out[n - 1], n = first..last, of walker k's snapshots counted 0: a snapshot left
// out is no term of its walker's time series, which keeps its time axis.
inline void zero_left_out(const BinlessState& b, std::int32_t k, std::int64_t first, std::int64_t last, double* out) {
  if (b.c_kn.size() == 0) return;
  for (std::int64_t n = first; n <= last; ++n) {
    if (b.c_kn(k, static_cast<std::int32_t>(n)) == 0) out[n - 1] = 0.0;
  }
}
std::vector<double> node_shares(Pool& pool, const BinlessState& b, const NodeTerms& nodes,
                                const SnapshotFactor& factor = {});

// The squared errors of f'(target) at every target (a weight u each), from every walker's series of
// its snapshots' influences, computed together; +Inf where the Hessian is singular. progress.cancel
// is looked at after every walker's series.
std::vector<double> binless_free_energy_variances(Pool& pool, const State& s,
                                                  const std::vector<NodeTerms::Weight>& targets,
                                                  const Progress& progress = Progress::none());

// ln of the sum over snapshots of exp(-beta x - ln D), and its largest term's logarithm.
struct LogTotal {
  double log_max = 0.0;
  double log_total = 0.0;
};
LogTotal log_partition(Pool& pool, const BinlessState& b, double beta);

}  // namespace vorpel::detail
