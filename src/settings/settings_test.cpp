/*
 * Runs the settings parser from its arguments through to the bound handler and checks what reaches
 * the log. The fixture is itself the log handler: it collects INFO messages while HOME points at a
 * temporary folder, and puts HOME and the logger's level back afterwards. The remaining tests
 * check the parser alone, for a missing section and for the help text.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/argparse.h"
#include "log/log.h"
#include "temp_dir_fixture.h"

namespace nuv::settings {
namespace {

namespace fs = std::filesystem;

// Collects what the logger "nuv-client" writes at INFO, with HOME pointed at a fresh folder.
class SettingsTest : public ::testing::Test, public log::Handler {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    setenv("HOME", dir_.c_str(), 1);
    // The fixture is owned by the test framework, so the shared pointer gets a deleter that does
    // nothing; the default one would delete the fixture a second time.
    capture_ = std::shared_ptr<log::Handler>(this, [](log::Handler*) {});
    logger().add_handler(capture_);
    saved_level_ = logger().level();
    logger().set_level(log::Level::INFO);
  }
  void TearDown() override {
    logger().set_level(saved_level_);
    // The logger outlives the test, so it must drop this handler before the fixture is destroyed.
    logger().remove_handler(this);
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    else unsetenv("HOME");
  }
  void handle(const log::Record& record) override {
    if (record.level == log::Level::INFO) infos.push_back(record.message);
  }
  static log::Logger& logger() { return log::get_logger("nuv-client"); }

  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }

  std::vector<std::string> infos;
  TempDir temp_;
  // Initialised from temp_, so it has to stay declared after it.
  const fs::path dir_ = temp_.path();

 private:
  std::optional<std::string> saved_home_;
  std::shared_ptr<log::Handler> capture_;
  log::Level saved_level_ = log::Level::NOTSET;
};

TEST_F(SettingsTest, ChosenSectionIsDisplayedWithThePreParsedPath) {
  // The two files overlap on dir, so the download case shows the given file winning (/given, not
  // /user), while the upload case shows that a section absent from it still comes from the file in
  // HOME.
  write(".config.kzm", "[download]\ndir = /user\nretry_amount = 4\n[upload]\npath = /up\n");
  const std::string given = write("given.ini", "[download]\ndir = /given\n");
  const std::pair<std::string, std::string> cases[] = {
      {"download", "[download]\ndir = /given\n"},
      {"upload", "[upload]\npath = /up\n"},
  };
  for (const auto& [section, start] : cases) {
    SCOPED_TRACE(section);
    infos.clear();
    cli::ArgumentParser parser("nuv-client settings");
    config(parser, given);
    cli::Namespace args = parser.parse_args({section});
    EXPECT_EQ(args.get_string("section"), section);
    ASSERT_TRUE(args.func);
    EXPECT_FALSE(args.func(args));
    ASSERT_EQ(infos.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(infos[0].rfind(start, 0), 0u) << infos[0];
    EXPECT_EQ(infos[0], config::NUVClientConfigShared(given).to_display_string(section));
  }
}

TEST_F(SettingsTest, SectionChoiceIsRequired) {
  cli::ArgumentParser parser("nuv-client settings");
  config(parser, std::nullopt);
  EXPECT_THROW(parser.parse_args({}), cli::ParserExit);
}

TEST_F(SettingsTest, HelpShowsTheConfigOptionAndTheChoices) {
  cli::ArgumentParser parser("nuv-client settings");
  config(parser, std::nullopt);
  const std::string help = parser.format_help();
  for (const char* part : {"--config FILE", "Settings to display", "download", "upload",
                           "Display download settings", "Display upload settings",
                           "Path to INI-type config file."})
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
}

}  // namespace
}  // namespace nuv::settings
