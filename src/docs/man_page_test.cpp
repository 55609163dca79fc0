#include "docs/man_page.h"

#include <gtest/gtest.h>

#include "cli/argparse.h"

namespace nuv::docs {
namespace {

TEST(ManPageTest, RoffEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"--no-verify", "\\-\\-no\\-verify"},       // plain hyphens, fit to copy
      {"C:\\dir", "C:\\edir"},                     // a backslash is not an escape
      {".config.kzm", "\\&.config.kzm"},           // not a request at a line's start
      {"one\n'two", "one\n\\&'two"},
      {"don't", "don't"},                          // only at a line's start
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(roff_escape(in), want) << in;
}

TEST(ManPageTest, EveryParserHasItsSectionWithItsArguments) {
  cli::ArgumentParser main("tool", "A tool.");
  auto& commands = main.add_subparsers("commands", "pick one", "command", true);
  auto& get = commands.add_parser("get", "fetch things");
  get.add_argument(cli::option({"-o", "--out"}, "Where to put .things", nullptr, "DIR"));
  get.add_argument(cli::flag({"--dry-run"}, "Say what would happen"));

  const std::string page = man_page(main, "1.2");
  EXPECT_EQ(page.find(".TH tool 1 \"\" \"tool 1.2\""), page.find(".TH"));
  EXPECT_NE(page.find(".SH NAME\ntool \\- A tool.\n"), std::string::npos) << page;
  EXPECT_NE(page.find(".SS \\fBtool get\\fR\nfetch things\n"), std::string::npos) << page;
  EXPECT_NE(page.find(".TP\n\\fB\\-o\\fR \\fIDIR\\fR, \\fB\\-\\-out\\fR \\fIDIR\\fR\n"
                      "Where to put .things\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(".TP\n\\fB\\-\\-dry\\-run\\fR\nSay what would happen\n"), std::string::npos);
  EXPECT_NE(page.find("Commands:\npick one\n"), std::string::npos) << page;
  // The synopsis holds the usage of the main parser and of each command without choices.
  EXPECT_NE(page.find(".nf\ntool get [\\-h] [\\-o DIR] [\\-\\-dry\\-run]\n.fi"), std::string::npos)
      << page;
}

}  // namespace
}  // namespace nuv::docs
