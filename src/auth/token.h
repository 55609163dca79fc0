#pragma once
// The token file: read while the command line is parsed, its permissions tested.

#include <cstddef>
#include <string>

namespace nuv::cli {
class ArgumentParser;
}

namespace nuv::auth {

inline constexpr const char* PLATFORM_HELP_DEFAULT =
    "Contact your system administrator for assistance.";

// A token file holds one token: anything larger is not one.
inline constexpr std::size_t MAX_TOKEN_FILE_BYTES = 64 * 1024;

// Adds -t/--token-file (stored as "token_file", null by default) to the common option set.
void config(cli::ArgumentParser& common);
// The file's text without surrounding white space; throws cli::ArgumentTypeError when the
// file cannot be read, is not a regular file or holds more than MAX_TOKEN_FILE_BYTES. Warns
// through logger "auth" when group or others have access.
std::string read_token_file(const std::string& path);

// The warning for a token file open to group or others, for this system, naming `abs_path`.
std::string permissions_message(const std::string& abs_path);
// `path` made absolute against the current directory, "." and ".." resolved without
// looking at the file system. Throws cli::ArgumentTypeError when the current directory is gone.
std::string absolute_path(const std::string& path);

}  // namespace nuv::auth
