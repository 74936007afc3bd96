#pragma once
// The JSON document of a study's results as a tree: what write_json serialises and what Python hands
// over as its objects, so the two hold the same structure by construction. Non-finite reals are null
// (JSON has no infinity or NaN), reals are floats and counts integers; strings are the bytes given
// (a source path may hold bytes that are not UTF-8: each reader replaces them with U+FFFD).

#include <nlohmann/json.hpp>

#include "vorpel/study.hpp"

namespace vorpel::report {

using Document = nlohmann::ordered_json;  // keys in the order the document writes them

Document json_document(const study::Results& results);

}  // namespace vorpel::report
