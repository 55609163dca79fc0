#pragma once
// Start-up and dispatch: pre-parse --config, build the command tree, run the chosen command
// and turn its outcome into the exit status (0, 1, 2 or 130).

#include <string>
#include <vector>

namespace nuv::app {

int run(const std::vector<std::string>& args);  // args without the program name

}  // namespace nuv::app
