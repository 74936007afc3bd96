#include "state.hpp"

namespace vorpel::detail {

double logsum(View1<const double> /*a*/) { return 0.0; }  // TODO(engine)

void computelogdensityofstates() {}  // TODO(engine)

}  // namespace vorpel::detail
