// The download and upload option tables on top of merged settings, as start-up builds them.

#include <gtest/gtest.h>

#include <iostream>

#include "cli/nuv_parser.h"
#include "download/parser.h"
#include "upload/parser.h"

namespace nuv {
namespace {

// Checks how defaults, configured values and command-line options combine in the parsed namespace.
// Tree registers the real download and upload options under a bare main parser, without the shared
// logging and token parent, and each test parses one line that leaves the defaults alone and one
// that overrides them. The two settings functions supply the configured values, so an expected
// value can be traced to either the map or the arguments.
struct Tree {
  cli::NUVClientArgumentParser main{"nuv-client"};
  Tree(const ValueMap& download_settings, const ValueMap& upload_settings) {
    auto& commands = main.add_subparsers("commands", "", "command", true);
    download::config(commands.add_parser("download", "download data"), download_settings);
    upload::config(commands.add_parser("upload", "upload data"), upload_settings);
  }
  cli::Namespace parse(const std::vector<std::string>& args) { return main.parse_args(args); }
};

ValueMap download_settings() {
  ValueMap m;
  m.set("dir", std::string("."));
  m.set("http_chunk_size", 1048576LL);
  m.set("no_verify", true);  // as if a configuration file said so
  m.set("no_annotations", false);
  m.set("retry_amount", 1LL);
  m.set("wait_time", 5.0);
  m.set("server", std::string("https://configured"));
  m.set("n_processes", 4LL);
  // Download has no such option; the key is here to show that an unknown setting still reaches the
  // namespace.
  m.set("path", std::string("not-an-option-of-download"));
  return m;
}

ValueMap upload_settings() {
  ValueMap m;
  m.set("path", std::string("."));
  m.set("upload_part_size", 1073741824LL);
  m.set("insecure", false);
  m.set("server", std::string("https://configured"));
  m.set("n_processes", 4LL);
  return m;
}

TEST(CommandTree, DownloadOptionsStartFromTheMergedSettings) {
  Tree t(download_settings(), upload_settings());
  auto d = t.parse({"download", "a", "b"});
  EXPECT_EQ(d.get_string("dir"), ".");
  EXPECT_TRUE(d.get_bool("no_verify"));
  EXPECT_FALSE(d.get_bool("no_annotations"));
  EXPECT_FALSE(d.get_bool("latest"));  // in no settings map: a flag's own false
  EXPECT_EQ(d.get_int("n_processes"), 4);
  EXPECT_DOUBLE_EQ(d.get_double("wait_time"), 5.0);
  EXPECT_EQ(d.get_string("path"), "not-an-option-of-download");
  // Without -m, the same destination reads as an empty list and as a null file.
  EXPECT_EQ(d.get_list("manifest"), std::vector<std::string>{});
  EXPECT_EQ(d.get_file("manifest"), nullptr);
  EXPECT_EQ(d.get_list("file_ids"), (std::vector<std::string>{"a", "b"}));
  // dispatch throws when no handler is stored, so parsing a command must set one.
  EXPECT_TRUE(d.func);

  // --no-ann is a shortened --no-annotations. The zero for --retry-amount must replace the
  // configured 1, not pass for an option left out.
  auto o = t.parse({"download", "-c", "10", "--wait-time", "0.5", "-s", "http://127.0.0.1:9",
                    "--no-ann", "-n", "2", "--retry-amount", "0", "-d", "out", "-m", "-"});
  EXPECT_EQ(o.get_int("http_chunk_size"), 10);
  EXPECT_DOUBLE_EQ(o.get_double("wait_time"), 0.5);
  EXPECT_EQ(o.get_string("server"), "http://127.0.0.1:9");
  EXPECT_TRUE(o.get_bool("no_annotations"));
  EXPECT_EQ(o.get_int("n_processes"), 2);
  EXPECT_EQ(o.get_int("retry_amount"), 0);
  EXPECT_EQ(o.get_string("dir"), "out");
  // Stops the test on null, since the next line dereferences the pointer.
  ASSERT_NE(o.get_file("manifest"), nullptr);
  EXPECT_EQ(o.get_file("manifest")->stream.get(), &std::cin);
  EXPECT_TRUE(o.get_list("file_ids").empty());
}

TEST(CommandTree, UploadOptions) {
  ValueMap configured = upload_settings();
  // The configured true differs from the false in upload_settings(), so the result can only come
  // from this map.
  configured.set("insecure", true);
  Tree t(download_settings(), configured);
  auto d = t.parse({"upload", "U1"});
  EXPECT_TRUE(d.get_bool("insecure"));
  EXPECT_TRUE(is_null(d.get("part_size")));
  EXPECT_TRUE(is_null(d.get("project_id")));
  EXPECT_TRUE(is_null(d.get("upload_id")));
  EXPECT_EQ(d.get_file("manifest"), nullptr);
  EXPECT_EQ(d.get_int("upload_part_size"), 1073741824);
  EXPECT_FALSE(d.get_bool("abort") || d.get_bool("resume") || d.get_bool("delete") ||
               d.get_bool("disable_multipart"));

  // --part-size and -c fill separate destinations: 5 lands in part_size, while 7 replaces the
  // configured 1073741824 in upload_part_size. --disable is short for the option behind
  // disable_multipart.
  auto o = t.parse({"upload", "-p", "P-1", "-f", "dir", "-u", "UP", "--part-size", "5", "-c",
                    "7", "-r", "--abort", "--delete", "--disable", "U1", "U2"});
  EXPECT_EQ(o.get_string("project_id"), "P-1");
  EXPECT_EQ(o.get_string("path"), "dir");
  EXPECT_EQ(o.get_string("upload_id"), "UP");
  EXPECT_EQ(o.get_int("part_size"), 5);
  EXPECT_EQ(o.get_int("upload_part_size"), 7);
  EXPECT_TRUE(o.get_bool("resume") && o.get_bool("abort") && o.get_bool("delete") &&
              o.get_bool("disable_multipart"));
  EXPECT_EQ(o.get_list("file_ids"), (std::vector<std::string>{"U1", "U2"}));
}

}  // namespace
}  // namespace nuv
