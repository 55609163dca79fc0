#include "common/interrupt.h"

#include <gtest/gtest.h>

#include <csignal>

namespace nuv {
namespace {

// SIGTERM ends a run like Ctrl-C, with its own exit status; the first signal decides it.
TEST(Interrupt, SignalDecidesTheExitStatus) {
  install_interrupt_handler();
  struct Case {
    std::vector<int> signals;
    int status;
  } cases[] = {{{SIGINT}, 130}, {{SIGTERM}, 143}, {{SIGTERM, SIGINT}, 143}};
  for (const auto& c : cases) {
    clear_interrupt_for_tests();
    for (int sig : c.signals) ::raise(sig);
    EXPECT_TRUE(interrupt_requested());
    EXPECT_THROW(check_interrupt(), Interrupted);
    EXPECT_EQ(interrupt_exit_status(), c.status);
  }
  clear_interrupt_for_tests();
  EXPECT_FALSE(interrupt_requested());
}

}  // namespace
}  // namespace nuv
