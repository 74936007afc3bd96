/*
 * Builds each report line with the render helpers and passes it, newline included, to emit.
 */
#include "textio/report.hpp"

#include <cstdint>
#include <string>

#include "textio/output.hpp"
#include "textio/render.hpp"

namespace textio {

void print_reading(std::string_view lead, std::string_view path) { emit((ListLine() << lead << path << "...").str()); }

void print_text(std::string_view text) { emit((ListLine() << text).str()); }

void print_expectation(double A, double dA) { emit((ListLine() << "A = " << A << ", dA = " << dA).str()); }

// df_i must be at least as long as f_i, whose size alone bounds the loop.
void print_pmf_table(std::span<const double> f_i, std::span<const double> df_i) {
  emit(edit_a("bin", 8) + edit_a("F_i", 8) + edit_a("dF_i", 8) + "\n");
  for (std::size_t i = 0; i < f_i.size(); ++i) {
    // At four decimals 1000.0 needs nine columns, so it prints as eight asterisks.
    emit(edit_i(static_cast<std::int32_t>(i + 1), 8) + edit_f(f_i[i], 8, 4) + edit_f(df_i[i], 8, 4) + "\n");
  }
}

}  // namespace textio
