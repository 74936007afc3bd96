#pragma once
// The JSON document of `vorpel --format json` as Python objects: the tree the JSON writer serialises
// (vorpel/report/document.hpp), converted node by node, so it parses to what json.loads gives for the
// text (null as None), without the text; reals are always floats.

#include <pybind11/pybind11.h>

#include "vorpel/study.hpp"

namespace vorpel::python {

pybind11::dict document(const study::Results& results);

}  // namespace vorpel::python
