#pragma once
// The expectation of an observable at a target, with its uncertainty from the time correlation of
// every replica's series.

#include <optional>

#include "engine.hpp"
#include "vorpel/analysis.hpp"

namespace vorpel::detail {

// The expectation of a_kn (at least K by N) under the snapshot weights w_m by energy bin (bin_weights
// of the target, or any other weights that are a function of the energy bin and sum to 1 over all
// snapshots), and its uncertainty: the ratio of the replicas' summed means of x = a w and y = w, with
// first-order propagation of the variances and the covariance of x and y, each corrected by its
// statistical inefficiency, replicas independent. With a centre c, the observable is (a_kn - c)^2,
// else a_kn - origin, formed as each row is copied: the bits of that array, without it (a - 0 is a).
// The three inefficiencies of x, y and their pair change with a constant added to a; taken from a - origin,
// with an origin that moves with the data, the error does not.
Estimate expectation(Pool& pool, const Progress& progress, const State& s, const Array1<double>& w_m,
                     View2<const double> a_kn, std::optional<double> centre = std::nullopt, double origin = 0.0);

}  // namespace vorpel::detail
