#include "state.hpp"

namespace vorpel::detail {

void computebinstatinefficiencies(View2<const std::int32_t> /*m_kn*/, std::int32_t /*bin_count*/,
                                  View2<double> /*g_km*/) {}  // TODO(engine)

}  // namespace vorpel::detail
