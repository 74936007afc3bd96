#include "state.hpp"

namespace vorpel::detail {

double statisticalinefficiency(View1<const double> /*a*/, View1<const double> /*b*/) { return 1.0; }  // TODO(engine)

}  // namespace vorpel::detail
