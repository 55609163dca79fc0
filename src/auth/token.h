#pragma once
// The token file: read while the command line is parsed, its permissions tested.

#include <string>

namespace nuv::cli {
class ArgumentParser;
}

namespace nuv::auth {

// Adds -t/--token-file (stored as "token_file", null by default) to the common option set.
void config(cli::ArgumentParser& common);
// The file's text without surrounding white space; throws cli::ArgumentTypeError when the
// file cannot be read. Warns through logger "auth" when group or others have access.
std::string read_token_file(const std::string& path);

}  // namespace nuv::auth
