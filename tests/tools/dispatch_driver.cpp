// Runs the dispatcher's outcome mapping with a handler chosen by name, so tests can see how
// every kind of outcome is reported:
//   dispatch_driver [--debug] [--log-file PATH] [-t TOKEN_FILE] MODE
// MODE: ok, failed, client, unexpected, empty, token, interrupt, swallowed-interrupt

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/log_options.h"
#include "app/token_option.h"
#include "auth/token.h"
#include "cli/argparse.h"
#include "common/errors.h"
#include "common/interrupt.h"

namespace {

__attribute__((noinline)) int look_up_missing_entry(const std::vector<int>& entries) {
  return entries.at(entries.size() + 2);
}

void wait_for_ctrl_c() {
  std::cout << "waiting" << std::endl;
  nuv::sleep_interruptible(120);
}

}  // namespace

int main(int argc, char** argv) {
  nuv::cli::ArgumentParser parser("dispatch_driver");
  nuv::app::add_logging_options(parser);
  nuv::app::add_token_option(parser);
  nuv::cli::Argument mode;
  mode.flags = {"mode"};
  parser.add_argument(mode);
  nuv::cli::Namespace args;
  try {
    args = parser.parse_args(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const nuv::cli::ParserExit& e) {
    return e.status;
  }
  nuv::app::start_logging(args);

  const std::string chosen = args.get_string("mode");
  args.func = [chosen](nuv::cli::Namespace& a) -> bool {
    if (chosen == "failed") return true;
    if (chosen == "client") throw nuv::ClientError("The server refused the request.");
    if (chosen == "unexpected") return look_up_missing_entry({1, 2, 3}) > 0;
    if (chosen == "empty") throw std::runtime_error("");
    if (chosen == "token")
      throw std::runtime_error("refused header X-Auth-Token: " + a.get_string(nuv::auth::TOKEN_DEST));
    if (chosen == "interrupt") wait_for_ctrl_c();
    if (chosen == "swallowed-interrupt") {
      try {
        wait_for_ctrl_c();
      } catch (const nuv::Interrupted&) {
        std::cout << "handler ignored Ctrl-C" << std::endl;
      }
    }
    return false;
  };
  return nuv::app::dispatch(args);
}
