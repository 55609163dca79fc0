/*
 * Fills a parsed command line by hand and checks the settings that read_download_options() makes
 * of it. One test follows the values through, including the flags whose sense is reversed; the
 * other looks only at how a leading "~" in the folder is replaced. Both start from parsed(), which
 * varies only the folder.
 */
#include "download/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/token.h"
#include "cli/argparse.h"

namespace nuv::download {
namespace {

// The parsed command line of a download with every setting at a value of its own.
cli::Namespace parsed(const std::string& dir) {
  cli::Namespace args;
  auto& v = args.values;
  v.set("file_ids", std::vector<std::string>{"a", "b"});
  v.set("latest", true);
  v.set("server", std::string("https://h"));
  v.set(auth::TOKEN_DEST, std::string("tok"));
  v.set("n_processes", 3LL);
  v.set("dir", dir);
  // Of the two md5sum flags one is set and the other not, so a forgotten negation shows in either
  // direction; the two flags for related files and annotations do the same.
  v.set("no_segment_md5sums", true);
  v.set("no_file_md5sum", false);
  v.set("http_chunk_size", 4096LL);
  v.set("save_interval", 8192LL);
  v.set("no_verify", true);
  v.set("no_related_files", true);
  v.set("no_annotations", false);
  v.set("retry_amount", 2LL);
  v.set("wait_time", 0.5);
  // "yes" is left unset: with it, no_auto_retry would come out false.
  v.set("no_auto_retry", true);
  v.set("color_off", true);
  return args;
}

TEST(DownloadOptions, ReadOnceWithNegationsTurnedAround) {
  const DownloadOptions o = read_download_options(parsed("out"));
  EXPECT_EQ(o.file_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.manifest, nullptr);
  EXPECT_TRUE(o.latest);
  EXPECT_EQ(o.server, "https://h");
  EXPECT_EQ(o.engine.token, "tok");
  EXPECT_EQ(o.engine.n_procs, 3);
  EXPECT_EQ(o.engine.directory, "out");
  EXPECT_FALSE(o.engine.segment_md5sums);
  EXPECT_TRUE(o.engine.file_md5sum);
  EXPECT_EQ(o.engine.http_chunk_size, 4096);
  // The threshold has no option of its own; it is copied from the chunk size.
  EXPECT_EQ(o.small_file_threshold, 4096);
  EXPECT_EQ(o.engine.save_interval, 8192);
  EXPECT_FALSE(o.engine.verify);
  EXPECT_FALSE(o.related_files);
  EXPECT_TRUE(o.annotations);
  EXPECT_EQ(o.retry_amount, 2);
  EXPECT_EQ(o.wait_time, 0.5);
  EXPECT_TRUE(o.no_auto_retry);
  EXPECT_TRUE(o.color_off);
}

TEST(DownloadOptions, HomeInTheFolderIsExpanded) {
  const char* home = std::getenv("HOME");
  // The expected paths are built from HOME, so the test cannot go on without it.
  ASSERT_TRUE(home && *home);
  const std::pair<std::string, std::string> cases[] = {
      {"~/dl", std::string(home) + "/dl"},
      {"~", home},
      {"dl/~", "dl/~"},
      {".", "."},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(read_download_options(parsed(given)).engine.directory, want) << given;
}

}  // namespace
}  // namespace nuv::download
