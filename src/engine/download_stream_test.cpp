#include "engine/download_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/errors.h"
#include "common/md5.h"
#include "engine/utils.h"
#include "fake_http_edge.h"
#include "temp_dir_fixture.h"

namespace nuv::engine {
namespace {

// Sets only the folder and the token; every other option keeps its default.
EngineOptions under(const std::string& directory, std::optional<std::string> token = std::nullopt) {
  EngineOptions options;
  options.directory = directory;
  options.token = std::move(token);
  return options;
}

// The value is cut down to one plain file name. With two filename parts the later one wins, and a
// value without one still yields its last path component. "." and ".." name folders, so they fall
// back to "untitled", even as the end of "a/..". Each control byte becomes one underscore.
TEST(FileNameFromDisposition, TakesTheLastFilenameAndItsLastComponent) {
  // The literal with control bytes is split after \x07 because a hex escape takes every hex digit
  // that follows, and the "b" of "bell" is one.
  struct Case {
    std::optional<std::string> value;
    const char* want;
  } cases[] = {
      {"attachment; filename=\"x.dat\"", "x.dat"},
      {"attachment; filename=dir/sub/x.dat", "x.dat"},
      {"attachment; filename='y.bam'", "y.bam"},
      {"attachment; filename=a.txt; filename=\"b.txt\"", "b.txt"},
      {"inline/z.bin", "z.bin"},
      {std::nullopt, "untitled"},
      {"", "untitled"},
      {"attachment; filename=\"\"", "untitled"},
      {"attachment; filename=..", "untitled"},
      {"attachment; filename=a/..", "untitled"},
      {"attachment; filename=\".\"", "untitled"},
      {"attachment; filename=\"red\x1b[31m\x07" "bell.dat\"", "red_[31m_bell.dat"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_name_from_disposition(c.value), c.want) << c.value.value_or("<none>");
}

TEST(DownloadStreamPaths, FolderFromUrlAndPathsFromName) {
  DownloadStream s("https://h.org/api/data/abc?x=1", under("/base"));
  // The folder comes from the last component of the URL's path, so the query "?x=1" leaves no
  // trace in it.
  EXPECT_EQ(s.directory(), "/base/abc");
  s.set_information("f.bam", 10, std::nullopt);
  EXPECT_EQ(s.path(), "/base/abc/f.bam");
  EXPECT_EQ(s.temp_path(), "/base/abc/f.bam.partial");
  EXPECT_EQ(s.state_path(), "/base/abc/logs/f.bam.florn");
  // A stream given its folder (a related file beside its big file) keeps every path there.
  DownloadStream beside("https://h.org/api/data/rel", "/elsewhere", under("/base"));
  EXPECT_EQ(beside.directory(), "/elsewhere");
  beside.set_information("f.bam", 10, std::nullopt);
  EXPECT_EQ(beside.state_path(), "/elsewhere/logs/f.bam.florn");

  // A last component that is empty or ".." names no folder of its own, so the base folder is used
  // and ".." cannot climb above it.
  EXPECT_EQ(DownloadStream::get_directory_name("https://h.org/data/", "/base"), "/base");
  EXPECT_EQ(DownloadStream::get_directory_name("https://h.org/data/..", "/base"), "/base");
  // "a,b" is not taken as a folder name; the generated one differs between runs, so only its shape
  // is matched.
  EXPECT_TRUE(std::regex_match(DownloadStream::get_directory_name("https://h.org/data/a,b", "/base"),
                               std::regex("/base/florn-\\d{8}-\\d{6}")));
}

TEST(DownloadStreamHeaders, TokenOnlyWhenGivenRangeEndInclusive) {
  DownloadStream anonymous("http://h.org:8080/data/x", under("/b"));
  EXPECT_TRUE(anonymous.header().empty());
  DownloadStream with_token("http://h.org:8080/data/x", under("/b", std::string("")));
  // Headers form a sequence, so this comparison fixes their order as well as their values. The
  // host entry keeps the port because the URL names one.
  net::Headers want = {{"X-Auth-Token", ""},
                       {"Range", "bytes=0-9"},
                       {"host", "h.org:8080"},
                       {"Accept-Encoding", "identity"}};
  EXPECT_EQ(with_token.header(0, 9), want);
}

// Both ends are inclusive: "5-5" is one byte, and with a total of 100 the last valid position is
// 99.
TEST(ContentRange, ParsesOnlyWellFormedByteRanges) {
  struct Case {
    const char* value;
    // An empty optional here means the text is refused; an empty third field inside a value means
    // the total was given as "*".
    std::optional<ContentRange> want;
  } cases[] = {
      {"bytes 0-9/100", ContentRange{0, 9, 100}},
      {"bytes 5-5/*", ContentRange{5, 5, std::nullopt}},
      {"bytes 10-9/100", std::nullopt},   // last before first
      {"bytes 0-100/100", std::nullopt},  // past the total
      {"bytes 0-9", std::nullopt},
      {"bytes */100", std::nullopt},
      {"items 0-9/100", std::nullopt},
      {"bytes -1-9/100", std::nullopt},
      {"bytes 0-9/1x0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_range(c.value), c.want) << c.value;
}

// Every call asks for bytes 100 to 199 of a 1000-byte file. The answer must be a 206 that starts
// at exactly 100, may end early but not late, and must agree on the length if it states one. The
// return value is the last byte covered, so a capped answer gives 149.
TEST(RangeAnswer, A206FromTheFirstAskedByteUpToTheLastIsTaken) {
  struct Case {
    long status;
    std::optional<std::string> content_range;
    std::optional<std::int64_t> last;  // the last byte kept; none: refused
  } cases[] = {
      {206, "bytes 100-199/1000", 199},
      {206, "bytes 100-199/*", 199},
      {206, "bytes 100-149/1000", 149},            // a server that caps its answers
      {206, "bytes 100-100/1000", 100},
      {200, std::nullopt, std::nullopt},           // the whole file instead of the range
      {200, "bytes 100-199/1000", std::nullopt},
      {206, std::nullopt, std::nullopt},
      {206, "bytes 1100-1199/1000", std::nullopt},  // honest label, other bytes
      {206, "bytes 101-199/1000", std::nullopt},    // starts elsewhere
      {206, "bytes 0-149/1000", std::nullopt},
      {206, "bytes 100-299/1000", std::nullopt},    // more than asked
      {206, "bytes 100-199/5000", std::nullopt},    // a file of another length
      {206, "bytes 100-149/5000", std::nullopt},
  };
  // The bytes of a range are the file's own: an encoded answer is refused.
  for (const char* encoding : {"gzip", "br"}) {
    net::Response answer;
    answer.status = 206;
    answer.headers = {{"Content-Range", "bytes 100-199/1000"}, {"Content-Encoding", encoding}};
    EXPECT_THROW(check_range_answer(answer, 100, 199, 1000), TransferError) << encoding;
  }
  net::Response plain;
  plain.status = 206;
  plain.headers = {{"Content-Range", "bytes 100-199/1000"}, {"Content-Encoding", "identity"}};
  EXPECT_EQ(check_range_answer(plain, 100, 199, 1000), 199);
  for (const auto& c : cases) {
    net::Response answer;
    answer.status = c.status;
    // The name is in lower case here and capitalised above, so the lookup has to ignore case.
    if (c.content_range) answer.headers.emplace_back("content-range", *c.content_range);
    SCOPED_TRACE(std::to_string(c.status) + " " + c.content_range.value_or("<none>"));
    if (c.last) {
      EXPECT_EQ(check_range_answer(answer, 100, 199, 1000), *c.last);
    } else {
      // Caught by hand because the kind of the error is checked too; ADD_FAILURE lets the
      // remaining rows run.
      try {
        check_range_answer(answer, 100, 199, 1000);
        ADD_FAILURE() << "taken";
      } catch (const TransferError& e) {
        EXPECT_EQ(e.kind(), FailureKind::transport);
      }
    }
  }
}

// A completion queue that keeps the chunks and has as much of the file's time as a test says.
class KeepingQueue : public CompletionQueue {
 public:
  explicit KeepingQueue(bool time_left) : time_left_(time_left) {}
  void put_chunk(const ByteRange& chunk) override { written += chunk.length(); }
  void put_task_done() override {}
  bool may_lose(double) const override { return time_left_; }
  std::int64_t written = 0;

 private:
  bool time_left_;
};

// Attempts that bring bytes are progress and are made again at once, however many there are;
// one that brings none draws on the range's budget; and none is made once the file's time is
// spent, whatever the last one brought.
class SegmentAttempts : public TempDirTest {};

TEST_F(SegmentAttempts, DrawOnTheBudgetOnlyWhenTheyBringNothing) {
  using Fault = FakeHttpEdge::Fault;
  const std::int64_t size = 20000;
  const std::string url = "http://127.0.0.1:1/data/f1";
  struct Case {
    const char* what;
    std::vector<Fault> script;
    bool time_left;
    size_t requests;
    std::int64_t written;
    int failed;
    bool fails;
  } cases[] = {
      {"ten short answers, then the rest", std::vector<Fault>(10, Fault{.at_most = 1000}), true, 11, size, 0, false},
      {"no byte and no time left", {Fault{.status = 500}}, false, 1, 0, 1, true},
      {"bytes but no time left", {Fault{.at_most = 1000}}, false, 1, 1000, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto edge = std::make_shared<FakeHttpEdge>();
    const std::string data(static_cast<size_t>(size), 'x');
    edge->serve(url, {.data = data});
    edge->script(url, c.script);
    std::filesystem::remove_all(temp_.path() / "f1");
    DownloadStream stream(url, under(temp_.path().string()), KnownFile{}, edge);
    stream.set_information("f.bin", size, md5_hex(data));
    stream.setup_file();
    KeepingQueue queue(c.time_left);
    if (c.fails) {
      try {
        stream.write_segment(ByteRange{0, size, std::nullopt}, queue);
        ADD_FAILURE() << "no failure";
      } catch (const TransferError& e) {
        EXPECT_NE(std::string(e.what()).find("longer than this file may lose"), std::string::npos) << e.what();
      }
    } else {
      EXPECT_EQ(stream.write_segment(ByteRange{0, size, std::nullopt}, queue), size - 10 * 1000);
    }
    EXPECT_EQ(edge->ranges(url).size(), c.requests);
    EXPECT_EQ(queue.written, c.written);
    EXPECT_EQ(queue.failed_attempts(), c.failed);
  }
}

TEST(SetupFile, FailsAtOnceWhenTheFileCannotFitNamingBothSizes) {
  TempDir dir;
  DownloadStream stream("https://h.org/data/abc", under(dir.path().string()));
  stream.set_information("huge.bin", std::int64_t{1} << 60, std::nullopt);
  try {
    stream.setup_file();
    FAIL() << "a file of 2^60 bytes was pre-sized";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.kind(), FailureKind::no_space);
    EXPECT_NE(std::string(e.what()).find(std::to_string(std::int64_t{1} << 60) + " bytes"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find(" bytes are free"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(stream.temp_path()));

  stream.set_information("huge.bin", 4096, std::nullopt);  // one that fits is sized as before
  stream.setup_file();
  EXPECT_EQ(std::filesystem::file_size(stream.temp_path()), 4096u);
}

TEST(WholeFileCheck, TransferDigestStandsOnlyForTheFileItWasTakenOf) {
  TempDir dir;
  DownloadStream stream("https://h.org/data/abc", under(dir.path().string()));
  stream.set_information("f.bin", 4, md5_hex("good"));
  stream.setup_directories();
  dir.write("abc/f.bin.partial", "good");
  // The digest is tied to the identity of the file now at this path, so the file has to exist
  // before this line.
  stream.set_transfer_md5sum(TransferDigest{md5_hex("good"), *file_identity(stream.temp_path())});
  EXPECT_NO_THROW(validate_file_md5sum(stream, stream.temp_path()));

  // Another file of the same length renamed over it: its own bytes are read and refused.
  const std::string other = dir.write("abc/other", "bad!");
  // Path and length (4 bytes) stay the same, so only the file's identity shows that the stored
  // digest no longer applies.
  std::filesystem::rename(other, stream.temp_path());
  EXPECT_THROW(validate_file_md5sum(stream, stream.temp_path()), MD5ValidationError);
}

}  // namespace
}  // namespace nuv::engine
