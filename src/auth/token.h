#pragma once
// The token file: read while the command line is parsed, its permissions tested.

#include <cstddef>
#include <string>

namespace nuv::auth {

inline constexpr const char* PLATFORM_HELP_DEFAULT =
    "Contact your system administrator for assistance.";

// A token file holds one token: anything larger is not one.
inline constexpr std::size_t MAX_TOKEN_FILE_BYTES = 64 * 1024;
// A pipe (process substitution, /dev/stdin) that has not ended within this is refused.
inline constexpr int TOKEN_PIPE_WAIT_SECONDS = 10;

// Where the parsed command line keeps the token (the file's text, not its path).
inline constexpr const char* TOKEN_DEST = "token";

// The file's text without surrounding white space, the one place the token is stripped; throws ArgumentTypeError when the
// file cannot be read, is neither a regular file nor a pipe, holds more than MAX_TOKEN_FILE_BYTES,
// a pipe does not end within TOKEN_PIPE_WAIT_SECONDS, or the token holds a control character.
// Warns through logger "auth" when group or others have access, and when the token is empty.
std::string read_token_file(const std::string& path);

// The warning for a token file open to group or others, for this system, naming `abs_path`.
std::string permissions_message(const std::string& abs_path);
// `path` made absolute against the current directory, "." and ".." resolved without
// looking at the file system. Throws ArgumentTypeError when the current directory is gone.
std::string absolute_path(const std::string& path);

}  // namespace nuv::auth
