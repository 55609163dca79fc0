#include "app/app.h"

#include <iostream>

namespace nuv::app {

// Placeholder until the command tree lands.
int run(const std::vector<std::string>&) {
  std::cerr << "nuv-client: no commands are available in this build yet.\n";
  return 1;
}

}  // namespace nuv::app
