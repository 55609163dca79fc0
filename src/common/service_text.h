#pragma once
// Texts received from the service (error bodies, names) shown in messages and logs.

#include <string>
#include <string_view>

namespace nuv {

// Keeps valid UTF-8 of printable characters, line breaks and tabs; writes every other byte
// (control bytes, broken or overlong sequences, C1 controls, line/paragraph separators) as
// "\xNN" in lowercase hexadecimal, so that a hostile answer cannot steer the terminal.
std::string escape_service_text(std::string_view text);

}  // namespace nuv
