#pragma once
// Ctrl-C and SIGTERM handling. The signal handler only sets a flag and writes to a self-pipe;
// every place that waits (requests, sleeps, prompts, queues) checks it and throws
// nuv::Interrupted. SIGTERM ends a run the same way as Ctrl-C, so its work is saved too.

#include <optional>
#include <string>

#include "common/errors.h"

namespace nuv {

// Installs the SIGINT and SIGTERM handler (without SA_RESTART, so blocking reads return early).
void install_interrupt_handler();
// The exit status of an interrupted run: 130 after Ctrl-C, 143 after SIGTERM.
int interrupt_exit_status();
bool interrupt_requested();
// Throws Interrupted when Ctrl-C has been pressed.
void check_interrupt();
// A file descriptor that becomes readable once Ctrl-C has been pressed; for poll().
int interrupt_fd();
// Sleeps for the given seconds (negative means zero); throws Interrupted when Ctrl-C arrives.
void sleep_interruptible(double seconds);
// Writes the prompt to standard output and reads one line from standard input (without its
// line break). Returns nothing at end of input. Throws Interrupted when Ctrl-C arrives.
std::optional<std::string> read_line_interruptible(const std::string& prompt);
// A question: the prompt, then one line of standard input as the answer, whether it is a
// terminal, a pipe or a file (one line per question, never more). Standard input that is
// closed or at its end gives no answer: then ClientError with `unanswered`, which names the
// option that answers the question in advance.
std::string ask(const std::string& prompt, const std::string& unanswered);
// Puts /dev/null in the place of a closed standard input, output or error, before anything
// else is opened: else the next file or socket would take that number, and a question would
// read its answer from it.
void keep_standard_streams_open();
// Whether standard input is a terminal (a person may be there to answer).
bool input_is_terminal();
// For tests: forget an earlier Ctrl-C.
void clear_interrupt_for_tests();

}  // namespace nuv
