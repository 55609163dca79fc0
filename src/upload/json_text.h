#pragma once
// Reading texts out of manifest entries and service answers.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nuv::upload {

// A value as text: texts as they are, null as "", anything else as its JSON.
inline std::string json_text(const nlohmann::json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// A text member of an entry; absent and null read as nothing.
inline std::optional<std::string> text_member(const nlohmann::json& entry, const std::string& key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  return json_text(*it);
}

}  // namespace nuv::upload
