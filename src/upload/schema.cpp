#include "upload/schema.h"

#include <regex>

namespace nuv::upload {

namespace {

constexpr const char* ID_PATTERN = "^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$";

nlohmann::json entry_schema() {
  return {
      {"type", "object"},
      {"properties",
       {
           {"id",
            {{"type", "string"},
             {"pattern", ID_PATTERN}}},
           {"file_name", {{"type", "string"}}},
           {"local_file_path", {{"type", "string"}}},
           {"file_size", {{"type", "integer"}}},
           {"md5sum", {{"type", "string"}, {"pattern", "^[a-f0-9]{32}$"}}},
           {"type", {{"type", "string"}}},
           {"project_id", {{"type", "string"}}},
       }},
      {"anyOf",
       nlohmann::json::array({
           {{"required", {"id", "file_name", "project_id"}}},
           {{"required", {"id", "local_file_path", "project_id"}}},
       })},
  };
}

// "files" is neither required nor typed as an array, so an empty object passes; ResumeFile::load()
// tests for the list itself.
nlohmann::json document_schema(nlohmann::json entry) {
  return {
      {"title", "Manifest Schema"},
      {"type", "object"},
      {"additionalProperties", true},
      {"properties", {{"files", {{"items", std::move(entry)}}}}},
  };
}

nlohmann::json resume_entry_schema() {
  nlohmann::json entry = entry_schema();
  entry["properties"]["project_id"]["type"] = {"string", "null"};
  entry["properties"]["upload_id"] = {{"type", {"string", "null"}}};
  entry["properties"]["path"] = {{"type", "string"}};
  // Kept by the client since the upload was started; absent from older resume files.
  entry["properties"]["part_size"] = {{"type", "integer"}, {"minimum", 1}};
  entry["properties"]["completed_parts"] = {{"type", "array"}, {"items", {{"type", "integer"}}}};
  // A third choice beside the two of the manifest: neither name key is needed, but the upload_id
  // key must be present, even if its value is null.
  entry["anyOf"].push_back({{"required", {"id", "path", "project_id", "upload_id"}}});
  return entry;
}

}  // namespace

const nlohmann::json UPLOAD_MANIFEST_SCHEMA = document_schema(entry_schema());
const nlohmann::json UPLOAD_RESUME_SCHEMA = document_schema(resume_entry_schema());

bool is_file_id(const std::string& text) {
  static const std::regex pattern(ID_PATTERN);
  return std::regex_search(text, pattern);
}

}  // namespace nuv::upload
