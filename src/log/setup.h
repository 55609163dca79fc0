#pragma once
// The logging options shared by download and upload, and the once-per-run set-up.

#include <string>

namespace nuv::cli {
class ArgumentParser;
class Namespace;
}  // namespace nuv::cli

namespace nuv::log {

// Adds --debug, --log-file and --color_off to the common option set.
void config(cli::ArgumentParser& common);
// Sets the root level and handlers from the parsed arguments (called once, after parsing).
void setup_logging(const cli::Namespace& args);

}  // namespace nuv::log
