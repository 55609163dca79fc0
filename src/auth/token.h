#pragma once
// The token file: read while the command line is parsed, its permissions tested.

#include <cstddef>
#include <optional>
#include <string>

#include "net/http.h"

namespace nuv::cli {
class ArgumentParser;
}

namespace nuv::auth {

inline constexpr const char* PLATFORM_HELP_DEFAULT =
    "Contact your system administrator for assistance.";

// A token file holds one token: anything larger is not one.
inline constexpr std::size_t MAX_TOKEN_FILE_BYTES = 64 * 1024;
// A pipe (process substitution, /dev/stdin) that has not ended within this is refused.
inline constexpr int TOKEN_PIPE_WAIT_SECONDS = 10;

// Where the parsed command line keeps the token (the file's text, not its path).
inline constexpr const char* TOKEN_DEST = "token";

// Adds -t/--token-file (stored under TOKEN_DEST, null by default) to the common option set.
void config(cli::ArgumentParser& common);
// The file's text without surrounding white space, the one place the token is stripped; throws cli::ArgumentTypeError when the
// file cannot be read, is neither a regular file nor a pipe, holds more than MAX_TOKEN_FILE_BYTES,
// a pipe does not end within TOKEN_PIPE_WAIT_SECONDS, or the token holds a control character.
// Warns through logger "auth" when group or others have access, and when the token is empty.
std::string read_token_file(const std::string& path);

// Appends the X-Auth-Token header when a token was given (an empty one included: the service,
// not the client, decides what an empty token may do). Every request that carries the token
// builds its header here.
void add_token_header(net::Headers& headers, const std::optional<std::string>& token);

// After the service refused (403) a request that went without a token: one WARNING per run,
// on its own line, saying to pass -t.
void note_refused_without_token();

// The warning for a token file open to group or others, for this system, naming `abs_path`.
std::string permissions_message(const std::string& abs_path);
// `path` made absolute against the current directory, "." and ".." resolved without
// looking at the file system. Throws cli::ArgumentTypeError when the current directory is gone.
std::string absolute_path(const std::string& path);

}  // namespace nuv::auth
