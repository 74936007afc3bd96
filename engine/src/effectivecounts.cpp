#include "state.hpp"

namespace vorpel::detail {

void computeeffectivecounts(View2<const std::int32_t> /*l_kn*/) {}  // TODO(engine)

}  // namespace vorpel::detail
