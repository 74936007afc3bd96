#include "state.hpp"

namespace vorpel::detail {

Array1<std::int32_t> histogram(View1<const std::int32_t> indices, std::int32_t bin_count) {
  Array1<std::int32_t> counts(bin_count);
  for (std::int32_t j = 1; j <= indices.extent(); ++j) counts(indices(j)) += 1;
  return counts;
}

void constructhistograms(View2<const double> /*u_kn*/) {}  // TODO(engine)

}  // namespace vorpel::detail
