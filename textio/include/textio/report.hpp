#pragma once
// The result lines of an analysis report, shared by every program that prints the report layout.

#include <span>
#include <string_view>

namespace textio {

// " <lead><path>..." : announces the file about to be read.
void print_reading(std::string_view lead, std::string_view path);

// A free-format line of one text item, e.g. " Cleaning up...".
void print_text(std::string_view text);

// " A =  <A> , dA =  <dA>"
void print_expectation(double A, double dA);

// The potential-of-mean-force table: the head "(a8,a8,a8)" with "bin", "F_i", "dF_i", then one
// "(i8,f8.4,f8.4)" row per state bin, numbered from 1.
void print_pmf_table(std::span<const double> f_i, std::span<const double> df_i);

}  // namespace textio
