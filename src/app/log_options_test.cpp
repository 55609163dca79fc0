#include "log/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/log_options.h"
#include "app/token_option.h"
#include "auth/token.h"
#include "cli/argparse.h"
#include "throwing_parser.h"
#include "log/log.h"

namespace nuv::log {
namespace {

namespace fs = std::filesystem;

using Fault = ParserFault;
using TestParser = ThrowingParser;

class SetupTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nuv-setup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    root_logger().clear_handlers();
    root_logger().set_level(Level::WARNING);
    fs::remove_all(dir_);
  }

  cli::Namespace parse(const std::vector<std::string>& args) {
    TestParser parser;
    app::add_logging_options(parser);
    app::add_token_option(parser);
    return parser.parse_args(args);
  }

  static void set_up(const cli::Namespace& args, const std::string& secret = {}) {
    setup_logging(app::logging_options(args), secret);
  }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(SetupTest, CommonOptionsAndTheirDefaults) {
  const cli::Namespace none = parse({});
  EXPECT_EQ(none.get_list("log_levels"), std::vector<std::string>{"INFO"});
  EXPECT_FALSE(none.get_optional_string("log_file"));
  EXPECT_FALSE(none.get_bool("color_off"));
  EXPECT_FALSE(none.get_optional_string(auth::TOKEN_DEST));

  const fs::path log = dir_ / "run.log";
  const fs::path token = dir_ / "token";
  std::ofstream(token) << "tok\n";
  fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
  const cli::Namespace all = parse(
      {"--debug", "--color_off", "--debug", "--log-file", log.string(), "-t", token.string()});
  const auto levels = all.get_list("log_levels");
  EXPECT_NE(std::find(levels.begin(), levels.end(), "DEBUG"), levels.end());
  EXPECT_TRUE(all.get_bool("color_off"));
  EXPECT_EQ(all.get_optional_string("log_file"), log.string());
  EXPECT_TRUE(fs::exists(log));  // opened (created) while parsing
  EXPECT_EQ(all.get_optional_string(auth::TOKEN_DEST), "tok");
}

TEST_F(SetupTest, LogFileIsAppendedNeverTruncated) {
  const fs::path log = dir_ / "run.log";
  std::ofstream(log) << "earlier run\n";
  parse({"--log-file", log.string()});
  EXPECT_EQ(slurp(log), "earlier run\n");

  set_up(parse({"--log-file", log.string()}));
  testing::internal::CaptureStdout();
  NUV_WARNING(get_logger("setup-test"), "careful");
  testing::internal::GetCapturedStdout();
  const std::string text = slurp(log);
  EXPECT_EQ(text.substr(0, 12), "earlier run\n");
  EXPECT_TRUE(std::regex_match(text.substr(12), std::regex(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}: WARNING: careful\n)")))
      << text;
}

TEST_F(SetupTest, UnopenableLogFileIsAnArgumentFault) {
  const std::string path = (dir_ / "missing" / "run.log").string();
  try {
    parse({"--log-file", path});
    FAIL() << "expected a fault";
  } catch (const Fault& e) {
    EXPECT_EQ(std::string(e.what()),
              "argument --log-file: can't open '" + path + "': No such file or directory");
  }
}

TEST_F(SetupTest, DebugGoesToConsoleAndFileInTheirFormats) {
  const fs::path log = dir_ / "run.log";
  set_up(parse({"--debug", "--log-file", log.string()}));
  auto& logger = get_logger("setup-test");
  testing::internal::CaptureStdout();
  NUV_DEBUG(logger, "details");
  const int line = __LINE__ - 1;
  NUV_INFO(logger, "plain");
  NUV_INFO(get_logger(HTTP_LOGGER), "library chatter");
  // A message may bring its own colours (the download summary's labels do).
  NUV_WARNING(logger, "\x1b[31mFailed downloads\x1b[0m: 1");
  const std::string out = testing::internal::GetCapturedStdout();

  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})";
  const std::string esc = "(\x1b\\[34m)?";
  const std::string reset = "(\x1b\\[0m)?";
  EXPECT_TRUE(std::regex_match(out, std::regex(esc + stamp + " - DEBUG: log_options_test: " +
                                               std::to_string(line) + ": " + reset +
                                               "details\nplain\n.*WARNING: " + reset +
                                               "\x1b\\[31mFailed downloads\x1b\\[0m: 1\n")))
      << out;
  const std::string text = slurp(log);
  EXPECT_TRUE(std::regex_match(text, std::regex(stamp + ": DEBUG: details\n" + stamp +
                                                ": INFO: plain\n" + stamp +
                                                ": WARNING: Failed downloads: 1\n")))
      << text;
}

TEST_F(SetupTest, TheSecretReachesNeitherConsoleNorFile) {
  const fs::path log = dir_ / "run.log";
  set_up(parse({"--log-file", log.string()}), "s3cr3t");
  const auto& logger = get_logger("setup-test");
  testing::internal::CaptureStdout();
  NUV_ERROR(logger, "the service said: bad token s3cr3t");
  logger.log(Level::ERROR, "failed", __FILE__, __LINE__, "raised with s3cr3t");
  const std::string out = testing::internal::GetCapturedStdout();
  for (const auto& [where, text] : {std::pair{"console", out}, {"log file", slurp(log)}}) {
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << where << ":\n" << text;
    EXPECT_NE(text.find("the service said: bad token <token>"), std::string::npos) << where << ":\n" << text;
    EXPECT_NE(text.find("raised with <token>"), std::string::npos) << where << ":\n" << text;
  }
}

TEST_F(SetupTest, LevelsColourSwitchAndArgumentsWithoutOptions) {
  auto& logger = get_logger("setup-test");
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})";
  struct Case {
    cli::Namespace args;
    std::string expected;  // pattern of the output of one DEBUG and one INFO record
  };
  cli::Namespace debug_twice;
  debug_twice.values.set("log_levels", std::vector<std::string>{"INFO", "DEBUG", "DEBUG"});
  debug_twice.values.set("color_off", true);
  Case cases[] = {
      {cli::Namespace{}, "hello\n"},  // the settings command: INFO, default console mode
      {parse({"--color_off"}), stamp + " - INFO: hello\n"},
      {debug_twice, stamp + " - DEBUG: hidden\n" + stamp + " - INFO: hello\n"},
  };
  for (auto& c : cases) {
    set_up(c.args);
    testing::internal::CaptureStdout();
    NUV_DEBUG(logger, "hidden");
    NUV_INFO(logger, "hello");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(c.expected))) << out;
  }
}

}  // namespace
}  // namespace nuv::log
