#pragma once
// Free-format (list-directed) input: one read fills one whole array from a text, in storage order.
// Values are separated by blanks, tabs, carriage returns or line ends with at most one comma; "r*v"
// repeats, "r*" and empty comma fields are null values (the element keeps its content), "/" ends the
// read. Reals accept E/e/D/d exponents, a sign-only exponent ("1.5-3"), Inf/Infinity/NaN(hex) in any
// case, and are correctly rounded. Failures throw textio::RunTimeError with the 1-based item number.

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace textio {

// Reads from text already in memory; `name` is the path shown in error reports.
void read_list(std::string_view text, std::string_view name, std::span<double> values,
               std::source_location where = std::source_location::current());
void read_list(std::string_view text, std::string_view name, std::span<std::int32_t> values,
               std::source_location where = std::source_location::current());

// Opens an existing file (never creating one), reads it whole and fills `values`. A failed open reports
// the operating system's description of the failure (e.g. "No such file or directory").
void read_file(const std::string& path, std::span<double> values,
               std::source_location where = std::source_location::current());
void read_file(const std::string& path, std::span<std::int32_t> values,
               std::source_location where = std::source_location::current());

// Reads the whole content of an existing file (the same open rules and errors as read_file).
std::string slurp_file(const std::string& path,
                       std::source_location where = std::source_location::current());

// Reads every value of a text up to its end (or up to a slash), for callers whose array size comes from
// the data. A null value has no earlier content to keep here, so it stops the read with
// "Null value in item %d of list input".
std::vector<double> read_all_reals(std::string_view text, std::string_view name,
                                   std::source_location where = std::source_location::current());
std::vector<std::int32_t> read_all_integers(std::string_view text, std::string_view name,
                                            std::source_location where = std::source_location::current());

}  // namespace textio
