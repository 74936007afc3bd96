#include "state.hpp"
#include "vorpel/vorpel.hpp"

namespace vorpel {

void vorpel_computepmf(double /*target_beta*/, View2<const std::int32_t> /*psi_kn*/, std::int32_t /*nbins*/,
                       View1<double> /*f_i*/, View1<double> /*df_i*/) {}  // TODO(engine)

}  // namespace vorpel
