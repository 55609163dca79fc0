/*
 * Runs each path rule over a table of inputs and expected results, with the edge cases next to the
 * plain ones. Only the home folder tests need a fixture, since they depend on the HOME variable of
 * the whole process.
 */
#include "common/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>

namespace nuv {
namespace {

// Gives each test a fixed HOME and puts the earlier one back afterwards. saved_ stays empty when
// HOME was not set, so that TearDown removes the variable instead of leaving it as an empty text.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_ = home;
    ::setenv("HOME", "/home/tester", 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  std::optional<std::string> saved_;
};

TEST_F(HomeFixture, ExpandsOnlyTheUsersOwnHome) {
  const std::pair<std::string, std::string> cases[] = {
      {"~", "/home/tester"},
      {"~/dl", "/home/tester/dl"},
      {"~/", "/home/tester/"},
      {"~user/dl", "~user/dl"},
      {"dl/~", "dl/~"},
      {"/abs/~/x", "/abs/~/x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(expand_home(in), want) << in;
}

TEST(JoinPath, NameInsideFolder) {
  // An absolute name replaces the folder, and an empty name leaves the folder with a slash at its
  // end.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"dl", "x.dat", "dl/x.dat"}, {"dl/", "x.dat", "dl/x.dat"}, {"", "x.dat", "x.dat"},
      {".", "x", "./x"},           {"dl", "/abs", "/abs"},       {"dl", "", "dl/"},
  };
  for (const auto& [folder, name, want] : cases) EXPECT_EQ(join_path(folder, name), want) << folder << " + " << name;
}

TEST(LastPathComponent, TakesWhatFollowsTheLastSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"x.dat", "x.dat"}, {"a/b/x.dat", "x.dat"}, {"/x", "x"}, {"dir/", ""},
      {"..", ""},         {"a/..", ""},           {".", ""},   {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(last_path_component(in), want) << in;
}

TEST(NormaliseRelativePath, KeepsNamesInsideTheirFolder) {
  // "d/.." stays inside the folder but leaves no name, so it is refused just like "." and the
  // empty text.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a.txt", "a.txt"},
      {"d/a.txt", "d/a.txt"},
      {"./d//a.txt/", "d/a.txt"},
      {"d/../a.txt", "a.txt"},
      {"d/e/../../a.txt", "a.txt"},
      {"../a.txt", std::nullopt},
      {"d/../../a.txt", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {".", std::nullopt},
      {"d/..", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalise_relative_path(in), want) << in;
}

TEST(WithoutControlCharacters, ReplacesEachControlByte) {
  // The literal is split after \x07 because the "be" of "bell" would be read as more hexadecimal
  // digits. The length 7 is given because the text holds a zero byte, where a plain C string would
  // end.
  const std::pair<std::string, std::string> cases[] = {
      {"plain.dat", "plain.dat"},
      {"red\x1b[31m\x07" "bell.dat", "red_[31m_bell.dat"},
      {std::string("a\0b\n\t\r\x7f", 7), "a_b____"},
      {"caf\xc3\xa9" ".txt", "caf\xc3\xa9" ".txt"},  // UTF-8 stays
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(without_control_characters(in), want);
}

}  // namespace
}  // namespace nuv
