#pragma once
// Configuration: built-in defaults, the per-user INI file and the --config file, merged
// per command section ("download", "upload").

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/value.h"
#include "config/ini.h"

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
  // What the user probably did not mean (a given file that cannot be opened, a section or key
  // that no setting reads) is kept in warnings(), for the caller to report once.
  explicit NUVClientConfigShared(std::optional<std::string> path = std::nullopt);

  // The typed value from the files, else the fallback of the built-in defaults, else null.
  Value get_setting(const std::string& section, const std::string& option) const;
  ValueMap to_dict(const std::string& section) const;
  std::string to_display_string(const std::string& section) const;

  // What the files held, by section ("DEFAULT" included), before interpolation.
  const IniData& config() const { return config_; }

  // One finished sentence per mistake, by file, then section and key; empty when all is read.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  void read(const std::string& path, bool given);

  IniData config_;
  std::vector<std::string> warnings_;
};

// The known name closest to `name` when it is close enough to be a slip of the keyboard
// ("servr", "limit-rate", "Download"); empty otherwise.
std::string nearest_name(const std::string& name, const std::vector<std::string>& known);

// A value as the settings display shows it: True/False, decimal integers, decimals in their
// shortest round-trip form with at least one digit after the point, text bare.
std::string display_value(const Value& value);
// The shortest text that reads back as `value`: fixed notation for exponents -4..15
// ("5.0", "0.0001", "1e+16" beyond), otherwise "1.5e-05" style.
std::string format_decimal(double value);

}  // namespace nuv::config
