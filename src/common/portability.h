#pragma once
// Platform flags, fixed at start from the system's name, and ANSI colouring.

#include <string>

namespace nuv {

extern const bool OS_WINDOWS;
extern const bool OS_OSX;
extern const bool OS_LINUX;

// The system's name as uname reports it ("Linux", "Darwin", ...), taken once.
const std::string& system_name();

// "red", "green", "yellow", "blue": the text wrapped in the colour's SGR sequences, unless on
// Windows, ANSI_COLORS_DISABLED is set (even to the empty text), NO_COLOR is set and not empty,
// or TERM is "dumb".
std::string colored(const std::string& text, const std::string& color);

}  // namespace nuv
