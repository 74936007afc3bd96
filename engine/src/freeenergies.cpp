#include "state.hpp"

namespace vorpel::detail {

void computefreeenergies() {}  // TODO(engine)

}  // namespace vorpel::detail
