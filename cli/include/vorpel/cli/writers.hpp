#pragma once
// The documents `vorpel` writes from an analysis. Pure functions returning the whole text.

#include <string>

#include "vorpel/cli/analysis.hpp"

namespace vorpel::cli {

// Every result as one JSON object: sizes, inputs, inverse temperatures, free energies with how they
// were obtained (iterations of the solver), and per target the expectation and the potential of mean
// force with uncertainties. Reals carry the shortest digits that read back to the same double;
// non-finite values (an empty state bin gives F_i = +Inf, dF_i = NaN) are null. Absent results are null.
std::string write_json(const Analysis& analysis);

// The potential-of-mean-force table: a header "target_beta,bin,F_i,dF_i", then one row per target and
// state bin, reals in shortest round-trip digits, non-finite values as inf, -inf, nan.
std::string write_csv(const Analysis& analysis);

// A standalone SVG: the potential of mean force of every target with error bars (bins with no
// snapshot are left out), and below it the energy histogram of every temperature, so that a user sees
// whether neighbouring temperatures overlap.
std::string write_svg(const Analysis& analysis);

}  // namespace vorpel::cli
