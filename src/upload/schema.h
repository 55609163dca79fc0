#pragma once
// The JSON Schema (draft 4) of upload manifests and resume files.

#include <string>

#include <nlohmann/json.hpp>

namespace nuv::upload {

// Manifests as users write them.
extern const nlohmann::json UPLOAD_MANIFEST_SCHEMA;

// Resume files we write ourselves. As the manifest schema, plus the entry shape of an upload
// given by file ids ({id, path, project_id, upload_id}, project_id possibly null), so that
// such an upload can be resumed; its entries are then resolved like manifest entries.
extern const nlohmann::json UPLOAD_RESUME_SCHEMA;

// Whether `text` has the form the manifest schema demands of an `id`.
bool is_file_id(const std::string& text);

}  // namespace nuv::upload
