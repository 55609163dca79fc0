#include "upload/client.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log/progress.h"

namespace nuv::upload {
namespace {

TEST(PartSize, PageAligned) {
  struct Case {
    long long requested, page, expected;
  };
  const Case cases[] = {
      {1073741824, 4096, 1073745920},  // already aligned: one page more
      {5242880, 4096, 5246976},        {0, 4096, 5246976},
      {-7, 4096, 5246976},             {1, 4096, 5246976},
      {67108864 + 1, 4096, 67112960},  {67108863, 4096, 67108864},
      {5242880, 65536, 5308416},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const long long size = aligned_part_size(c.requested, c.page);
    EXPECT_EQ(size, c.expected);
    EXPECT_EQ(size % c.page, 0);
    EXPECT_GT(size, std::max(c.requested, MIN_PARTSIZE));
  }
  EXPECT_EQ(page_size() & (page_size() - 1), 0);  // a power of two
}

TEST(Backoff, DrawnFromHalfToFullCap) {
  struct Case {
    int tries;
    double cap;
  };
  const Case cases[] = {{10, 1}, {9, 2}, {5, 32}, {4, 60}, {0, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tries);
    EXPECT_DOUBLE_EQ(get_sleep_time(c.tries, 0.0), c.cap / 2);
    EXPECT_DOUBLE_EQ(get_sleep_time(c.tries, 0.5), c.cap * 0.75);
    EXPECT_LT(get_sleep_time(c.tries, 0.999999), c.cap);
  }
  for (int i = 0; i < 50; ++i) {
    const double t = get_sleep_time(7);  // T = 8
    if (std::getenv("NUV_INTERNAL_BACKOFF_SCALE") == nullptr) {
      EXPECT_GE(t, 4.0);
      EXPECT_LT(t, 8.0);
    }
  }
}

TEST(Printable, EscapesControlAndBrokenBytes) {
  EXPECT_EQ(printable("plain <Error>\n\tx</Error>"), "plain <Error>\n\tx</Error>");
  EXPECT_EQ(printable(std::string("a\x1b[31mb\r\x00", 9)), "a\\x1b[31mb\\x0d\\x00");
  EXPECT_EQ(printable("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(printable("\xff\xc3"), "\\xff\\xc3");
  EXPECT_EQ(printable("\xc2\x9b"), "\\xc2\\x9b");  // a C1 control in UTF-8
}

TEST(Client, SetUp) {
  NUVUploadClient c(" tok\n", 4, "127.0.0.1:8080", 0, true,
                    nlohmann::json::array({{{"id", "a"}}, {{"id", "b"}}}), true, "lists/m.yml");
  EXPECT_EQ(c.headers, (net::Headers{{"X-Auth-Token", "tok"}}));
  EXPECT_EQ(c.server, "https://127.0.0.1:8080");
  EXPECT_EQ(c.graphql_url, "https://127.0.0.1:8080/v0/submission/graphql");
  EXPECT_EQ(c.resume_path, "lists/resume_m.yml");
  EXPECT_EQ(c.upload_part_size, aligned_part_size(0, page_size()));
  ASSERT_EQ(c.incompleted.size(), 2u);
  c.incompleted.front()["upload_id"] = "u";  // copies, not views of `files`
  EXPECT_FALSE(c.files[0].contains("upload_id"));

  NUVUploadClient plain("t", 1, "http://h/api", 0);
  EXPECT_EQ(plain.graphql_url, "http://h/v0/submission/graphql");
  NUVUploadClient kept("t", 1, "https://h/api/", 0);
  EXPECT_EQ(kept.graphql_url, "https://h/api/v0/submission/graphql");
  NUVUploadClient upper("t", 1, "HTTP://h", 0);
  EXPECT_EQ(upper.server, "https://HTTP://h");
}

}  // namespace
}  // namespace nuv::upload

namespace nuv::upload {
namespace {

class FakeBar : public log::ProgressBar {
 public:
  explicit FakeBar(std::int64_t max) : max_(max) {}
  void update(std::int64_t v) override {
    value_ = v;
    seen.push_back(v);
  }
  std::int64_t value() const override { return value_; }
  std::int64_t maximum() const override { return max_; }
  void finish() override {}
  std::vector<std::int64_t> seen;

 private:
  std::int64_t max_, value_ = 0;
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "nuv-upload-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& data) const {
    const auto p = path / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
};

TEST(Stream, BarStopsAtTheAnnouncedSize) {
  TempDir dir;
  struct Case {
    std::string data;
    long long filesize;
    std::vector<size_t> reads;
    std::vector<std::int64_t> bar;
    bool error;
  };
  const Case cases[] = {
      {"0123456789", 10, {4, 4, 2, 0}, {4, 8, 10}, false},
      {"0123456789AB", 10, {4, 4, 2, 0}, {4, 8, 10}, false},  // grew: no more than announced
      {"0123", 10, {4, 0}, {4, 4}, true},                      // shrank: the body ends early
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const int fd = ::open(dir.write("f", c.data).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FakeBar bar(c.filesize);
    Stream stream(fd, &bar, c.filesize);
    char buffer[4];
    std::vector<size_t> reads;
    size_t n;
    do {
      n = stream.read(buffer, sizeof buffer);
      reads.push_back(n);
    } while (n > 0);
    ::close(fd);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(bar.seen, c.bar);
    EXPECT_EQ(stream.error().has_value(), c.error);
  }
}

// Local path rules that need no look-up: no `path`, and a project id in the entry.
TEST(Resolution, LocalPathRules) {
  TempDir dir;
  struct Cwd {
    std::filesystem::path old = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(old); }
  } restore;
  std::filesystem::current_path(dir.path);
  dir.write("named.bin", "12345");
  dir.write("sub/local.bin", "123");
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000abcd";
  struct Case {
    const char* name;
    nlohmann::json entry;
    std::optional<std::string> file_path;
    long long size;
  };
  const Case cases[] = {
      {"local_file_path first", {{"local_file_path", "sub/local.bin"}, {"file_name", "named.bin"}}, "sub/local.bin", 3},
      {"file_name in the current folder", {{"local_file_path", "nowhere.bin"}, {"file_name", "named.bin"}}, "named.bin", 5},
      {"a path ending in a separator is no file", {{"local_file_path", "sub/"}, {"file_name", "named.bin"}}, "named.bin", 5},
      {"nothing local: the name is looked up", {{"file_name", "nowhere.bin"}}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json entry = c.entry;
    entry["id"] = id;
    entry["project_id"] = "abc-def-ghi";
    entry["path"] = "";
    // Nothing listens on port 1, so a look-up fails at once.
    NUVUploadClient client("t", 1, "http://127.0.0.1:1", 0, true, nlohmann::json::array({entry}));
    const bool ok = client.get_files();
    EXPECT_EQ(ok, c.file_path.has_value());
    if (c.file_path) {
      ASSERT_EQ(client.file_entities.size(), 1u);
      const FileEntity& e = client.file_entities[0];
      EXPECT_EQ(e.url, "http://127.0.0.1:1/v0/submission/ABC/DEF-GHI/files/" + id);
      EXPECT_EQ(e.file_path, c.file_path);
      EXPECT_EQ(e.file_size, c.size);
      EXPECT_EQ(e.upload_id, std::nullopt);
    } else {
      EXPECT_TRUE(client.file_entities.empty());
    }
  }
  // Deleting needs no local file at all.
  NUVUploadClient deleting("t", 1, "http://127.0.0.1:1", 0, true,
                           nlohmann::json::array({{{"id", id}, {"project_id", "a-b"}}}));
  EXPECT_TRUE(deleting.get_files("delete"));
  EXPECT_EQ(deleting.file_entities.at(0).file_path, std::nullopt);
}

}  // namespace
}  // namespace nuv::upload
