#pragma once
// The JSON document of `vorpel --format json` as Python objects, made from the results themselves:
// the same structure and the same doubles as parsing report::write_json's text (non-finite values None,
// as JSON's null), without the text.

#include <pybind11/pybind11.h>

#include "vorpel/study.hpp"

namespace vorpel::python {

pybind11::dict document(const study::Results& results);

}  // namespace vorpel::python
