#pragma once
// The INI dialect of the configuration files (sections, "=" or ":", case-insensitive keys,
// continuation lines, comments, DEFAULT, %% and %(name)s interpolation).
// Owned by the configuration unit; this is a placeholder the config work fills in.

#include <map>
#include <string>

namespace nuv::config {

struct IniData {
  // section name -> (lower-case key -> raw text); "DEFAULT" kept as its own section.
  std::map<std::string, std::map<std::string, std::string>> sections;
};

}  // namespace nuv::config
