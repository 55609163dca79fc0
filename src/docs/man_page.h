#pragma once
// The manual page nuv-client(1), written in roff from the command tree's own help texts, so
// that it says what -h says.

#include <string>
#include <string_view>

namespace nuv::cli {
class ArgumentParser;
}

namespace nuv::docs {

// Text as roff shows it literally: backslashes and hyphens escaped, and no line that roff
// would read as a request.
std::string roff_escape(std::string_view text);

// The whole page for the tree under `main`, for program version `version`.
std::string man_page(const cli::ArgumentParser& main, const std::string& version);

}  // namespace nuv::docs
