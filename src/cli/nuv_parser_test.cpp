/*
 * Checks, on a small command tree, that a bad command line ends with status 2, nothing on standard
 * output and the right help on standard error. One helper turns the thrown exit into plain values,
 * and a table pairs each argument list with the parser that has to report it.
 */
#include "cli/nuv_parser.h"

#include <gtest/gtest.h>

namespace nuv::cli {
namespace {

struct Faulted {
  // Stays -1 when parsing returns without throwing, so a missed fault cannot look like the
  // expected 2.
  int status = -1;
  std::string out, err;
};

Faulted parse(ArgumentParser& p, const std::vector<std::string>& args) {
  Faulted f;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    p.parse_args(args);
  } catch (const ParserExit& e) {
    f.status = e.status;
  }
  // Reached after a ParserExit as well as a normal return, so both captures end before the next
  // case starts its own.
  f.out = testing::internal::GetCapturedStdout();
  f.err = testing::internal::GetCapturedStderr();
  return f;
}

// The parser that finds a fault reports it with its own full help; sub-commands inherit the type.
TEST(NUVClientArgumentParser, FaultsShowTheHelpOfTheParserThatFoundThem) {
  NUVClientArgumentParser main("nuv-client", "Main description");
  auto& commands = main.add_subparsers("commands", "pick one", "command", true);
  auto& get = commands.add_parser("get", "fetch things");
  Argument n;
  n.flags = {"-n", "--n-processes"};
  n.type = to_int;
  get.add_argument(n);
  auto& show = commands.add_parser("show", "show things");
  show.add_subparsers("Settings to display", "", "section", true).add_parser("one", "first");

  struct Case {
    std::vector<std::string> args;
    // Not simply the deepest parser: for `get extra` main reports the leftover word, while a bad
    // value for -n is reported by get.
    ArgumentParser* reporter;
    std::string message;
  } cases[] = {
      {{}, &main, "the following arguments are required: command"},
      {{"get", "extra"}, &main, "unrecognized arguments: extra"},
      {{"get", "-n", "x"}, &get, "argument -n/--n-processes: invalid int value: 'x'"},
      {{"show"}, &show, "the following arguments are required: section"},
  };
  for (const auto& c : cases) {
    auto f = parse(main, c.args);
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, c.reporter->format_help() + "\nnuv-client error: " + c.message + "\n");
  }

  // A handler reporting its own argument fault goes through the same path.
  testing::internal::CaptureStderr();
  EXPECT_THROW(get.error("must specify something"), ParserExit);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            get.format_help() + "\nnuv-client error: must specify something\n");
}

}  // namespace
}  // namespace nuv::cli
