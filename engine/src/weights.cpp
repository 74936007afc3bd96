#include "state.hpp"
#include "vorpel/vorpel.hpp"

namespace vorpel {

void vorpel_computeweights(double /*target_beta*/, View2<double> /*w*/) {}  // TODO(engine)

}  // namespace vorpel
