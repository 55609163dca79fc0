#pragma once
// Configuration: built-in defaults, the per-user INI file and the --config file, merged
// per command section ("download", "upload").

#include <optional>
#include <stdexcept>
#include <string>

#include "common/ini.h"
#include "common/value.h"

namespace nuv::config {

// A configuration file that opens but cannot be parsed, or a value that does not convert to
// its setting's type. The message names the file and line or the offending text.
class ConfigError : public std::runtime_error {
 public:
  explicit ConfigError(const std::string& message) : std::runtime_error(message) {}
};

class NUVClientConfigShared {
 public:
  // Reads the per-user file, then `path` when given; files that cannot be opened are skipped.
  explicit NUVClientConfigShared(std::optional<std::string> path = std::nullopt);

  // The typed value from the files, else the fallback of the built-in defaults, else null.
  Value get_setting(const std::string& section, const std::string& option) const;
  ValueMap to_dict(const std::string& section) const;
  std::string to_display_string(const std::string& section) const;

 private:
  IniData config_;
};

}  // namespace nuv::config
