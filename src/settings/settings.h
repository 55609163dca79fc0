#pragma once
// The settings command: prints the merged settings of "download" or "upload".

#include <optional>
#include <string>

#include "config/config.h"

namespace nuv::cli {
class ArgumentParser;
class Namespace;
}  // namespace nuv::cli

namespace nuv::settings {

inline constexpr const char* HELP =
    "Path to INI-type config file. See what settings will look like if a custom config file "
    "is used";

// Reads the configuration files again and writes one section's display at INFO on the
// logger "nuv-client".
class SettingsResolver {
 public:
  explicit SettingsResolver(std::optional<std::string> config_path);
  void download() const;
  void upload() const;

 private:
  config::NUVClientConfigShared config_;
};

// Registers --config and the required choice of section ("download" or "upload") on the
// settings parser; the choices' handler is resolve bound to the pre-parsed path.
void config(cli::ArgumentParser& parser, std::optional<std::string> config_path);

// The handler: displays the section named by the parsed "section". Returns false (success).
bool resolve(const std::optional<std::string>& config_path, cli::Namespace& args);

}  // namespace nuv::settings
