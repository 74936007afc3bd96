#include <cmath>
#include <string>

#include "state.hpp"
#include "textio/error.hpp"
#include "textio/render.hpp"
#include "vorpel/vorpel.hpp"

namespace vorpel {

void check_index_range(View1<const std::int32_t> indices, std::int32_t lowest, std::int32_t highest,
                       std::string_view what, std::string_view source, std::source_location where) {
  for (std::int32_t j = 1; j <= indices.extent(); ++j) {
    const std::int32_t value = indices(j);
    if (value < lowest || value > highest) {
      throw textio::RunTimeError(std::string(what) + " " + std::to_string(value) + " of item " +
                                     std::to_string(j) + " lies outside " + std::to_string(lowest) + ".." +
                                     std::to_string(highest),
                                 std::string(source), where);
    }
  }
}

void check_energies(View2<const double> u_kn, std::string_view source, std::source_location where) {
  const View1<const double> u = u_kn.flat();
  if (u.extent() == 0) return;
  std::int32_t lowest = 1;
  std::int32_t highest = 1;
  for (std::int32_t j = 1; j <= u.extent(); ++j) {
    if (!std::isfinite(u(j))) {
      throw textio::RunTimeError("Energy of item " + std::to_string(j) + " is not finite: " +
                                     textio::free_real(u(j)),
                                 std::string(source), where);
    }
    if (u(j) < u(lowest)) lowest = j;
    if (u(j) > u(highest)) highest = j;
  }
  // The binning gives the highest energy the largest bin index; it must stay within the M bins. For a
  // range near 1e12 and above the margin added to the bin width vanishes in rounding.
  const double min_u = u(lowest);
  const double max_u = u(highest);
  const double w = ((max_u - min_u) + 0.0010000000474974513) * 0.01;
  const double top = std::floor((max_u - min_u) / w) + 1.0;
  if (!(top <= detail::M)) {
    throw textio::RunTimeError("Energy range " + textio::free_real(min_u) + " to " + textio::free_real(max_u) +
                                   " is too wide for " + std::to_string(detail::M) +
                                   " energy bins (highest energy at item " + std::to_string(highest) + ")",
                               std::string(source), where);
  }
}

}  // namespace vorpel
