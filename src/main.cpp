#include <string>
#include <vector>

#include "app/app.h"
#include "common/interrupt.h"

int main(int argc, char** argv) {
  nuv::keep_standard_streams_open();
  std::vector<std::string> args(argv + 1, argv + argc);
  return nuv::app::run(args);
}
