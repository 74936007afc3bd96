/*
 * Turns the report's JSON tree into Python objects by recursion: objects and arrays become dicts
 * and lists, scalars their Python counterparts, and strings, keys included, pass through one
 * lenient decoder.
 */
#include "document.hpp"

#include <cstdint>
#include <string>

#include "vorpel/report/document.hpp"

namespace vorpel::python {
namespace {

namespace py = pybind11;
using report::Document;

// Bytes that are not UTF-8 (a path may hold any) become U+FFFD, as in the JSON text.
py::object text(const std::string& value) {
  // The decoder returns a new reference, so it is stolen; borrowing it would leak one per string.
  return py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
}

py::object object_of(const Document& value) {
  switch (value.type()) {
    case Document::value_t::object: {
      py::dict out;
      for (const auto& [key, member] : value.items()) out[text(key)] = object_of(member);
      return out;
    }
    case Document::value_t::array: {
      // Created at full length with unset slots, so the loop must fill every one.
      py::list out(value.size());
      std::size_t i = 0;
      for (const Document& item : value) out[i++] = object_of(item);
      return out;
    }
    case Document::value_t::string: return text(value.get_ref<const std::string&>());
    case Document::value_t::boolean: return py::bool_(value.get<bool>());
    case Document::value_t::number_integer: return py::int_(value.get<std::int64_t>());
    // Kept apart from signed integers: 2^63 would turn negative through int64_t.
    case Document::value_t::number_unsigned: return py::int_(value.get<std::uint64_t>());
    case Document::value_t::number_float: return py::float_(value.get<double>());
    default: return py::none();
  }
}

}  // namespace

py::dict document(const study::Results& results) { return object_of(report::json_document(results)); }

}  // namespace vorpel::python
