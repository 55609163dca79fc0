#pragma once
// Start-up and dispatch: pre-parse --config, build the command tree, run the chosen command
// and turn its outcome into the exit status (0, 1, 2 or 130).

#include <optional>
#include <string>
#include <vector>

namespace nuv::cli {
class Namespace;
}

namespace nuv::app {

int run(const std::vector<std::string>& args);  // args without the program name

struct PreParsed {
  std::optional<std::string> config_path;  // the last --config given
  std::vector<std::string> rest;           // every other argument, in order
};

// Takes every --config (abbreviated, or as --config=PATH, too) off the command line. A --config
// without its value is reported in the plain parser form and throws cli::ParserExit{2}.
PreParsed pre_parse(const std::vector<std::string>& args);

// Sets up logging from the parsed command line, with the token it carries (if any) hidden
// from every line written, on the console and in the log file.
void start_logging(const cli::Namespace& args);

// Installs the Ctrl-C handler, calls the handler stored in `args` and maps its outcome to the
// exit status, reporting through the logger "nuv-client". Logging must be set up.
int dispatch(cli::Namespace& args);

}  // namespace nuv::app
