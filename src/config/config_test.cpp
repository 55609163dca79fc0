#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/defaults.h"
#include "log/log.h"
#include "temp_dir_fixture.h"

namespace nuv::config {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh folder for the length of a test, so the per-user file is ours.
class ConfigTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the old value is kept for TearDown; it is
  // optional because HOME may not be set at all.
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    // An unset HOME is restored as unset, which differs from an empty one.
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    else unsetenv("HOME");
  }

  // Replaces a file of the same name, which lets table-driven tests rewrite the user file for each
  // case. The temporary stream is destroyed at the end of its statement, so the text is on file
  // before the path is returned.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  void write_user_file(const std::string& text) { write(".config.kzm", text); }

  // Computes the expected n_processes default independently: the online processor count held
  // within 1 to 8. A count of 16 gives 8, and a failed sysconf, which returns -1, gives 1.
  static std::string processors() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return std::to_string(std::clamp(n, 1L, 8L));
  }

  TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  const fs::path dir_ = temp_.path();
  std::optional<std::string> saved_home_;
};

// Joins the keys with spaces in map order, so one string comparison checks both which keys exist
// and where they stand.
std::string keys_of(const ValueMap& map) {
  std::string out;
  for (const auto& [k, v] : map.entries()) out += (out.empty() ? "" : " ") + k;
  return out;
}

TEST_F(ConfigTest, DefaultDisplaysWithoutConfigurationFiles) {
  const NUVClientConfigShared cfg;
  // Both sections end with these lines because server and n_processes come from the "common"
  // defaults and are appended after the section's own entries.
  const std::string tail = std::string("server = ") + NUV_DEFAULT_SERVER +
                           "\nn_processes = " + processors() + "\n";
  // The whole text is compared, so the order of the defaults matters as much as their values.
  // False defaults must appear too, although get_setting returns null for them.
  EXPECT_EQ(cfg.to_display_string("download"),
            "[download]\n"
            "dir = .\n"
            "save_interval = 1073741824\n"
            "http_chunk_size = 1048576\n"
            "no_segment_md5sums = False\n"
            "no_file_md5sum = False\n"
            "no_verify = False\n"
            "no_related_files = False\n"
            "no_annotations = False\n"
            "no_auto_retry = False\n"
            "retry_amount = 1\n"
            "wait_time = 5.0\n"
            "latest = False\n" +
                tail);
  EXPECT_EQ(cfg.to_display_string("upload"),
            "[upload]\n"
            "path = .\n"
            "upload_part_size = 1073741824\n"
            "insecure = False\n"
            "disable_multipart = False\n" +
                tail);
}

// One row of the table: the user file's text, the setting to look up and the expected value. The
// type held in expected matters as well, since 0LL and 0.0 are different alternatives of Value.
struct SettingCase {
  const char* name;
  const char* user_file;
  const char* section;
  const char* key;
  Value expected;
};

// Looks values up through to_dict, so each row covers the files, the defaults and the overlay
// together. Rows expecting 1 for retry_amount are those where the file's entry must not reach the
// section and the built-in default shows through.
TEST_F(ConfigTest, FileValuesAndFallbacks) {
  const SettingCase cases[] = {
      {"0 stays 0", "[download]\nretry_amount = 0", "download", "retry_amount", 0LL},
      {"0 as a decimal", "[download]\nwait_time = 0", "download", "wait_time", 0.0},
      {"false stays false", "[download]\nno_verify = false", "download", "no_verify", false},
      {"yes is true", "[download]\nno_verify = yes", "download", "no_verify", true},
      {"empty text stays empty", "[download]\ndir =", "download", "dir", std::string()},
      {"key in any case", "[download]\nRetry_Amount = 3", "download", "retry_amount", 3LL},
      {"section name in another case is not read", "[Download]\nretry_amount = 3", "download",
       "retry_amount", 1LL},
      {"DEFAULT alone does not reach download", "[DEFAULT]\nretry_amount = 3", "download",
       "retry_amount", 1LL},
      {"DEFAULT reaches an existing section", "[DEFAULT]\nretry_amount = 3\n[download]\n",
       "download", "retry_amount", 3LL},
      {"section entry beats DEFAULT", "[DEFAULT]\nretry_amount = 3\n[download]\nretry_amount = 4",
       "download", "retry_amount", 4LL},
      {"other section has no effect", "[upload]\nretry_amount = 3\n[common]\nretry_amount = 5",
       "download", "retry_amount", 1LL},
      {"common setting from the file", "[upload]\nserver = https://h\nn_processes = 20", "upload",
       "server", std::string("https://h")},
      {"no range checks", "[upload]\nn_processes = -3", "upload", "n_processes", -3LL},
      {"interpolated text", "[download]\nbase = /data\ndir = %(base)s/in 100%%", "download", "dir",
       std::string("/data/in 100%")},
      {"unknown keys are never read", "[download]\nbogus = 50%\nother = x%y", "download", "dir",
       std::string(".")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file must be rewritten before the configuration is built, as the constructor reads it
    // once.
    write_user_file(c.user_file);
    const NUVClientConfigShared cfg;
    const ValueMap map = cfg.to_dict(c.section);
    const Value* got = map.find(c.key);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, c.expected) << display_value(*got);
  }
}

// Values from the file must replace defaults in place instead of moving to the end, and must print
// by the setting's type: "on" becomes True and a wait_time of 0 becomes 0.0.
TEST_F(ConfigTest, FileValuesKeepTheirPlaceAndShowTyped) {
  write_user_file("[download]\nwait_time = 0\nretry_amount = 0\nno_verify = on\n");
  const std::string shown = NUVClientConfigShared().to_display_string("download");
  EXPECT_NE(shown.find("no_verify = True\n"), std::string::npos) << shown;
  // Spanning three lines in one search also proves that these settings are still neighbours in
  // their default order.
  EXPECT_NE(shown.find("\nretry_amount = 0\nwait_time = 0.0\nlatest = False\n"),
            std::string::npos)
      << shown;
}

// Known settings of another group are accepted in a section, but they land behind its own
// defaults.
TEST_F(ConfigTest, ForeignKeysAreAppendedInTableOrder) {
  write_user_file("[download]\npath = /p\nupload_part_size = 5\n");
  const NUVClientConfigShared cfg;
  // upload_part_size stands between server and n_processes because all three are absent from the
  // download defaults and are appended as the settings table is walked; path follows last.
  EXPECT_EQ(keys_of(cfg.to_dict("download")),
            "dir save_interval http_chunk_size no_segment_md5sums no_file_md5sum no_verify "
            "no_related_files no_annotations no_auto_retry retry_amount wait_time latest "
            "server upload_part_size n_processes path");
  const std::string shown = cfg.to_display_string("download");
  EXPECT_TRUE(shown.ends_with("n_processes = " + processors() + "\npath = /p\n")) << shown;
  // The upload section is untouched by the download section's entries.
  EXPECT_EQ(keys_of(cfg.to_dict("upload")),
            "path upload_part_size insecure disable_multipart server n_processes");
  // The /p written under [download] must not leak into the upload section, whose own path default
  // remains.
  EXPECT_EQ(*cfg.to_dict("upload").find("path"), Value(std::string(".")));
}

// Merging works per key: the given file replaces n_processes, while dir and the upload section
// survive from the user file.
TEST_F(ConfigTest, GivenFileWinsOverUserFile) {
  write_user_file("[download]\nn_processes = 3\ndir = /user\n[upload]\npath = /up\n");
  const std::string given = write("given.ini", "[download]\nn_processes = 5\n");
  const NUVClientConfigShared cfg(given);
  const ValueMap download = cfg.to_dict("download");
  EXPECT_EQ(*download.find("n_processes"), Value(5LL));
  EXPECT_EQ(*download.find("dir"), Value(std::string("/user")));
  EXPECT_EQ(*cfg.to_dict("upload").find("path"), Value(std::string("/up")));
}

TEST_F(ConfigTest, GivenPathThatCannotBeOpenedIsIgnored) {
  write_user_file("[download]\ndir = /user\n");
  // The first path does not exist and the second is a directory; in both cases the user file's
  // values must remain in force.
  for (const std::string& path : {(dir_ / "missing.ini").string(), dir_.string()}) {
    SCOPED_TRACE(path);
    const NUVClientConfigShared cfg(path);
    EXPECT_EQ(*cfg.to_dict("download").find("dir"), Value(std::string("/user")));
  }
}

TEST_F(ConfigTest, MistakesAreNamedOncePerFileAndKeyAndTheRunGoesOn) {
  write_user_file("[download]\nservr = https://x\nretry_amount = 3\n[Download]\ndir = /d\n");
  const std::string given = write("given.ini",
                                  "[DEFAULT]\nbase = /data\n[upload]\npath = %(base)s/up\nlimit-rate = 2M\n"
                                  "token_file = ~/tok\nquiet = yes\ncolour = 1\n[common]\nserver = x\n");
  const std::string user = (dir_ / ".config.kzm").string();
  const NUVClientConfigShared cfg(given);
  const std::vector<std::string> want = {
      "The configuration file '" + user + "' has a section [Download] that is not read (only [download], "
          "[upload] and [DEFAULT] are): its entries are ignored. Did you mean [download]?",
      "The configuration file '" + user + "' has a key \"servr\" in section [download] that no setting knows: it "
          "is ignored. Did you mean \"server\"?",
      "The configuration file '" + given + "' has a section [common] that is not read (only [download], "
          "[upload] and [DEFAULT] are): its entries are ignored.",
      "The configuration file '" + given + "' has a key \"colour\" in section [upload] that no setting knows: it "
          "is ignored.",
      "The configuration file '" + given + "' has a key \"limit-rate\" in section [upload] that no setting knows: "
          "it is ignored. Did you mean \"limit_rate\"?",
      "The configuration file '" + given + "' has a key \"quiet\" in section [upload] that no setting knows: it "
          "is ignored. It is given on the command line, with -q.",
      "The configuration file '" + given + "' has a key \"token_file\" in section [upload] that no setting "
          "knows: it is ignored. It is given on the command line, with -t/--token-file.",
  };
  EXPECT_EQ(cfg.warnings(), want);
  // Everything else still applies.
  EXPECT_EQ(*cfg.to_dict("download").find("retry_amount"), Value(3LL));
  EXPECT_EQ(*cfg.to_dict("upload").find("path"), Value(std::string("/data/up")));

  const std::string missing = (dir_ / "missing.ini").string();
  EXPECT_EQ(NUVClientConfigShared(missing).warnings().back(),
            "The configuration file '" + missing +
                "' given with --config cannot be read (No such file or directory): none of its settings apply. "
                "Check the path.");
  // The per-user file is optional: its absence is no mistake.
  fs::remove(user);
  EXPECT_TRUE(NUVClientConfigShared().warnings().empty());
}

TEST(NearestName, OnlySlipsOfTheKeyboardAreSuggested) {
  const std::vector<std::string> known = {"server", "dir", "limit_rate", "n_processes", "download"};
  const std::pair<const char*, const char*> cases[] = {
      {"servr", "server"},        {"Server", "server"}, {"limit-rate", "limit_rate"}, {"n-processes", "n_processes"},
      {"DOWNLOAD", "download"},   {"dri", ""},          {"token_file", ""},           {"quiet", ""},
      {"n_procs", ""},            {"x", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(nearest_name(name, known), want) << name;
}

// Calls get_setting directly, where a false default yields null; to_dict would show the same
// setting as false.
TEST_F(ConfigTest, GetSettingFallbackRule) {
  const NUVClientConfigShared cfg;
  // A truthy default of the section's group.
  EXPECT_EQ(cfg.get_setting("download", "retry_amount"), Value(1LL));
  // A false default gives way to "common", which lacks it: null.
  EXPECT_TRUE(is_null(cfg.get_setting("download", "no_verify")));
  // Settings of "common" reach every section.
  EXPECT_EQ(cfg.get_setting("upload", "server"), Value(std::string(NUV_DEFAULT_SERVER)));
  EXPECT_EQ(cfg.get_setting("download", "n_processes"), Value(processes()));
  // A setting of another group, and a name outside the table.
  EXPECT_TRUE(is_null(cfg.get_setting("upload", "dir")));
  EXPECT_TRUE(is_null(cfg.get_setting("download", "colour")));
}

// Bad values must not block construction, and the error must name both the offending text and the
// section. The last row fails in interpolation, not in type conversion: a lone percent sign is not
// valid there.
TEST_F(ConfigTest, UnreadableValuesFailWhenReadNamingTheText) {
  const std::pair<const char*, const char*> cases[] = {
      {"[download]\nlatest = maybe\n", "\"maybe\""},
      {"[download]\nretry_amount = 1.5\n", "\"1.5\""},
      {"[download]\nwait_time = soon\n", "\"soon\""},
      {"[download]\ndir = 50%\n", "\"%\""},
  };
  for (const auto& [text, fragment] : cases) {
    SCOPED_TRACE(text);
    write_user_file(text);
    const NUVClientConfigShared cfg;  // construction reads the file without converting
    try {
      // to_dict reads every known setting, so it reaches the bad one without the row having to
      // name it.
      cfg.to_dict("download");
      ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("section [download]"), std::string::npos) << e.what();
    }
  }
}

// A size reads as its command-line option does: suffixes K, M, G in powers of 1024, and the
// option's lower bound.
TEST_F(ConfigTest, SizesReadLikeTheirCommandLineOptions) {
  struct Case {
    const char* section;
    const char* key;
    const char* text;
    std::optional<long long> bytes;  // nothing: refused
  };
  const Case cases[] = {
      {"download", "http_chunk_size", "64K", 65536},
      {"download", "http_chunk_size", "1048576", 1048576},
      {"download", "http_chunk_size", "0", std::nullopt},
      {"download", "save_interval", "2G", 2147483648LL},
      {"download", "save_interval", "0", 0},
      {"download", "save_interval", "-1", std::nullopt},
      {"upload", "upload_part_size", "8M", 8388608},
      {"upload", "upload_part_size", " 1.5M ", 1572864},
      {"upload", "upload_part_size", "8X", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.text);
    write_user_file("[" + std::string(c.section) + "]\n" + c.key + " = " + c.text + "\n");
    const NUVClientConfigShared cfg;
    if (c.bytes) {
      EXPECT_EQ(cfg.get_setting(c.section, c.key), Value(*c.bytes));
      continue;
    }
    try {
      cfg.to_dict(c.section);
      ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("\"" + std::string(c.key) + "\" in section [" + c.section + "]"), std::string::npos) << msg;
      EXPECT_NE(msg.find("suffix K, M or G"), std::string::npos) << msg;
    }
  }
}

// Keys are compared without case, so Path on the third line repeats path and the file is refused.
// The user file is valid, and the message must point at the given file instead.
TEST_F(ConfigTest, UnparsableFileFailsAtConstruction) {
  write_user_file("[download]\ndir = a\n");
  const std::string given = write("given.ini", "[upload]\npath = a\nPath = b\n");
  try {
    NUVClientConfigShared cfg(given);
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find(given), std::string::npos) << msg;
    EXPECT_NE(msg.find("line 3"), std::string::npos) << msg;
  }
}

// Collects the records of the logger "nuv-client" at DEBUG while alive.
class CaptureNotes : public log::Handler {
 public:
  // logger_ is declared before saved_level_, so it is already bound when the old level is read
  // from it. That level must be saved before DEBUG replaces it.
  CaptureNotes() : logger_(log::get_logger("nuv-client")), saved_level_(logger_.level()) {
    logger_.set_level(log::Level::DEBUG);
  }
  // The logger is shared by name, so its level is put back for whatever logs next.
  ~CaptureNotes() override { logger_.set_level(saved_level_); }
  void handle(const log::Record& record) override {
    if (record.level == log::Level::DEBUG) messages.push_back(record.message);
  }
  std::vector<std::string> messages;

 private:
  log::Logger& logger_;
  log::Level saved_level_;
};

// Each reason for a fallback has its own message, and a value found in the file produces none.
TEST_F(ConfigTest, GetSettingNotesWhyItFellBack) {
  write_user_file("[download]\ndir = /d\n");
  const NUVClientConfigShared cfg;
  auto notes = std::make_shared<CaptureNotes>();
  auto& logger = log::get_logger("nuv-client");
  logger.add_handler(notes);
  // Found in the file, so these four calls leave three messages, in call order.
  cfg.get_setting("download", "dir");
  cfg.get_setting("download", "retry_amount");
  cfg.get_setting("upload", "path");
  cfg.get_setting("download", "colour");
  // Detaches the handler by its address before the messages are compared.
  logger.remove_handler(notes.get());
  EXPECT_EQ(notes->messages,
            (std::vector<std::string>{
                "Setting named \"retry_amount\" not found in section \"download\"",
                "No section named \"upload\" found", "Invalid setting \"colour\""}));
}

// The rows sit on both sides of each switch in notation: 0.0001 and 1e15 are still fixed, while
// 1e-05 and 1e16 are scientific. Negative zero must keep its sign.
TEST(DisplayValue, ShortestRoundTripDecimals) {
  const std::pair<double, const char*> cases[] = {
      {5.0, "5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-42.5, "-42.5"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e300, "1e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_decimal(v), text) << text;
  EXPECT_EQ(display_value(true), "True");
  EXPECT_EQ(display_value(false), "False");
  EXPECT_EQ(display_value(-7LL), "-7");
  EXPECT_EQ(display_value(std::string("a b")), "a b");
}

// Changing a returned group must not alter the built-in defaults: after retry_amount is set to 9
// in one copy, a new lookup still gives 1. An unknown group name yields an empty map.
TEST(Defaults, FreshCopiesInOrder) {
  auto groups = defaults();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].first, "common");
  EXPECT_EQ(groups[1].first, "download");
  EXPECT_EQ(groups[2].first, "upload");
  groups[1].second.set("retry_amount", 9LL);
  EXPECT_EQ(*default_group("download").find("retry_amount"), Value(1LL));
  EXPECT_TRUE(default_group("settings").empty());
}

}  // namespace
}  // namespace nuv::config
