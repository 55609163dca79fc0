/*
 * Table-driven checks of the download code's pure string results: the data address, the archive's
 * path, the superseded-files notice and the text of a wait time. No test here starts a download.
 * The client tests build their options through one helper and pair them with an index client,
 * while the other two call free functions directly.
 */
#include "download/client.h"

#include <gtest/gtest.h>

#include "download/command.h"

namespace {

using nuv::download::DownloadOptions;
using nuv::download::is_superseded_notice;

DownloadOptions at(const std::string& server, const std::string& directory = ".") {
  DownloadOptions options;
  options.server = server;
  options.engine.directory = directory;
  return options;
}

TEST(DownloadClient, DataAddressFollowsReferenceResolution) {
  // The last path segment is replaced unless it ends in a slash: "/api" gives "/data/", but
  // "/api/" gives "/api/data/".
  const std::pair<const char*, const char*> cases[] = {
      {"https://h", "https://h/data/"},
      {"https://h:8443/api", "https://h:8443/data/"},
      {"https://h/api/", "https://h/api/data/"},
  };
  // The client keeps a reference to the index, so the index must be declared first and outlive
  // every client built on it.
  nuv::query::NUVIndexClient index("https://h");
  for (const auto& [server, data] : cases) {
    SCOPED_TRACE(server);
    nuv::download::NUVHTTPDownloadClient client(index, at(server));
    EXPECT_EQ(client.data_uri, data);
    EXPECT_EQ(client.base_uri, server);
  }
}

TEST(DownloadClient, ArchivePathFromContentDispositionStaysInTheDownloadDirectory) {
  nuv::query::NUVIndexClient index("https://h");
  nuv::download::NUVHTTPDownloadClient client(index, at("https://h", "dl"));
  const std::pair<const char*, const char*> cases[] = {
      {"attachment; filename=nuv_download_1.tar", "dl/nuv_download_1.tar"},
      {"attachment; filename=\"a.tar\"", "dl/a.tar"},
      {"attachment; filename=../../x/evil.tar", "dl/evil.tar"},
      {"attachment; filename=../g.tar", "dl/g.tar"},
      {"attachment; filename=a=b", "dl/a"},
      {"attachment; filename=\"g\x1b[31m.tar\"", "dl/g_[31m.tar"},
      // Nothing usable: a time-stamped name, still in the download folder.
      {"attachment; filename=..", nullptr},
      {"attachment; filename=.", nullptr},
      {"attachment; filename=", nullptr},
      {"attachment; filename=dir/", nullptr},
      {"attachment", nullptr},
      {"inline", nullptr},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    const std::string path = client.archive_path(std::string(value));
    // A null `want` marks a name that depends on the clock, so only its fixed prefix and suffix
    // can be compared.
    if (want) {
      EXPECT_EQ(path, want);
    } else {
      EXPECT_EQ(path.rfind("dl/nuv-client-", 0), 0u) << path;
      EXPECT_EQ(path.substr(path.size() - 4), ".tar");
    }
  }
}

TEST(DownloadClient, SupersededNotice) {
  const std::pair<const char*, bool> cases[] = {
      {"superseded_files_20240101_101010.txt", true},
      {"dir/superseded_files.1.txt", true},
      {"superseded_files_x.txt", false},
      {"superseded_files.txt", false},  // needs at least one digit, dot or underscore, then any char
      {"u1/file.bam", false},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_superseded_notice(name), expected);
  }
}

TEST(DownloadCommand, WaitTimeFormat) {
  // Whole numbers gain ".0", so 5 becomes "5.0"; 1e-05 already contains an "e" and is left as it
  // is.
  const std::pair<double, const char*> cases[] = {
      {5.0, "5.0"}, {0.5, "0.5"}, {0.0, "0.0"}, {2.25, "2.25"}, {-1.0, "-1.0"}, {1e-5, "1e-05"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(nuv::download::format_seconds(value), text);
}

}  // namespace
