#include "common/portability.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace nuv {

// Function-local so that other units' static initialisers (the log level templates) can
// colour text before this unit's globals are initialised.
const std::string& system_name() {
  static const std::string name = [] {
    struct utsname info {};
    if (uname(&info) != 0) return std::string();
    return std::string(info.sysname);
  }();
  return name;
}

namespace {

const char* color_code(const std::string& color) {
  if (color == "red") return "31";
  if (color == "green") return "32";
  if (color == "yellow") return "33";
  if (color == "blue") return "34";
  throw std::invalid_argument("unknown colour: " + color);
}

// The conventions users set to ask for plain text: ANSI_COLORS_DISABLED (any value), NO_COLOR
// (a non-empty value, as its convention says), and a terminal that declares itself dumb.
bool colours_wanted() {
  if (std::getenv("ANSI_COLORS_DISABLED") != nullptr) return false;
  if (const char* no_color = std::getenv("NO_COLOR"); no_color && *no_color) return false;
  if (const char* term = std::getenv("TERM"); term && std::string_view(term) == "dumb") return false;
  return true;
}

}  // namespace

const bool OS_WINDOWS = system_name() == "Windows";
const bool OS_OSX = system_name() == "Darwin";
const bool OS_LINUX = system_name() == "Linux";

std::string colored(const std::string& text, const std::string& color) {
  const char* code = color_code(color);
  // Windows consoles show the raw sequences; the variables are read on every call on purpose.
  if (system_name() == "Windows" || !colours_wanted()) return text;
  return std::string("\x1b[") + code + "m" + text + "\x1b[0m";
}

}  // namespace nuv
