#include <cmath>
#include <string>

#include "numbers.hpp"
#include "vorpel/cli/writers.hpp"

namespace vorpel::cli {
namespace {

// The spellings that spreadsheet and data-frame readers take as infinities and NaN.
std::string cell(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return detail::shortest(value);
}

}  // namespace

std::string write_csv(const Analysis& analysis) {
  std::string out = "target_beta,bin,F_i,dF_i\n";
  for (const TargetResult& r : analysis.targets) {
    for (std::size_t i = 0; i < r.f_i.size(); ++i) {
      out += cell(r.target.beta) + "," + std::to_string(i + 1) + "," + cell(r.f_i[i]) + "," + cell(r.df_i[i]) + "\n";
    }
  }
  return out;
}

}  // namespace vorpel::cli
