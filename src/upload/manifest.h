#pragma once
// Upload manifests and resume files: YAML documents with a `files` list of entries.

#include <istream>
#include <string>

#include <nlohmann/json.hpp>

#include "upload/schema.h"

namespace nuv::upload {

// Reads the whole stream as one YAML document of plain data (maps, lists, text, numbers,
// booleans, null; any other tag is refused), validates it and returns it.
nlohmann::json load(std::istream& in, const nlohmann::json& schema = UPLOAD_MANIFEST_SCHEMA);

// Throws ValidationError with the validator's report when the document breaks the schema.
void validate(const nlohmann::json& document, const nlohmann::json& schema = UPLOAD_MANIFEST_SCHEMA);

// The plain-data document read from YAML text, without validation.
nlohmann::json parse_yaml(const std::string& text);

// Block-style YAML, keys in alphabetical order, plain ASCII (other characters escaped in
// double-quoted scalars). Texts are always double-quoted so they read back as texts.
// Hand-written: yaml-cpp's emitter indents block sequences under their key, writes a double
// without fraction as an integer and replaces bytes that are not UTF-8, so the document
// would differ from the resume files written so far.
std::string to_yaml(const nlohmann::json& document);

}  // namespace nuv::upload
