#include "state.hpp"
#include "vorpel/vorpel.hpp"

namespace vorpel {

void vorpel_computeexpectation(double /*target_beta*/, View2<const double> /*a_kn*/, double& A, double& dA) {
  A = 0.0;
  dA = 0.0;
}  // TODO(engine)

}  // namespace vorpel
