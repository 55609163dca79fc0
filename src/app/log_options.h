#pragma once
// The logging options shared by download and upload, as the command line states them; what
// they ask for is handed to log/setup as plain values.

#include <optional>
#include <string>

#include "log/setup.h"

namespace nuv::cli {
class ArgumentParser;
class Namespace;
}  // namespace nuv::cli

namespace nuv::app {

// Adds --debug, --log-file, --color_off and -q/--quiet to the common option set.
void add_logging_options(cli::ArgumentParser& common);
// The logging options from parsed arguments; an option the parser did not have counts as unset.
log::LoggingOptions logging_options(const cli::Namespace& args);

// The --log-file converter: opens the path for appending (creating, never truncating) and
// returns it; throws cli::ArgumentTypeError naming the path and the reason.
std::string open_log_file(const std::string& path);
// Why the parsed --log-file cannot be written: a FIFO, a device, or a file the run reads.
std::optional<std::string> log_file_fault(const cli::Namespace& args);

}  // namespace nuv::app
