#pragma once
// The command tree as start-up builds it: the main parser with --version, and download, upload
// and settings under it, download and upload sharing the logging and token options. The man
// page and the shell completion are generated from this same tree.

#include <optional>
#include <string>

#include "cli/nuv_parser.h"
#include "common/value.h"

namespace nuv::app {

inline constexpr const char* DESCRIPTION = "\nThe Halvern Command Line Client\n";

class CommandTree {
 public:
  // `download_settings` and `upload_settings` become the defaults of those commands' options;
  // `config_path` is the --config taken off the command line, for the settings command.
  CommandTree(const ValueMap& download_settings, const ValueMap& upload_settings,
              const std::optional<std::string>& config_path);
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  cli::NUVClientArgumentParser& main() { return main_; }
  const cli::NUVClientArgumentParser& main() const { return main_; }

 private:
  cli::NUVClientArgumentParser main_;
  // The parent of download and upload; their handlers and options refer to it.
  cli::NUVClientArgumentParser common_;
};

}  // namespace nuv::app
