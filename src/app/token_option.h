#pragma once
// The token option shared by download and upload: the command line names the file, the parsed
// arguments hold its text.

namespace nuv::cli {
class ArgumentParser;
}  // namespace nuv::cli

namespace nuv::app {

// Adds -t/--token-file (stored under auth::TOKEN_DEST, null by default) to the common option set.
void add_token_option(cli::ArgumentParser& common);

}  // namespace nuv::app
