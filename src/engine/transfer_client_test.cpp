#include "engine/transfer_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/md5.h"
#include "temp_dir_fixture.h"
#include "fake_http_edge.h"

namespace nuv::engine {
namespace {

namespace fs = std::filesystem;

std::string bytes_of(std::int64_t size, int seed) {
  std::string out(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 17 + i / 977) & 0xff);
  return out;
}

class TransferClientTest : public TempDirTest {
 protected:
  static std::string url(const std::string& id) { return "http://127.0.0.1:1/data/" + id; }

  EngineOptions options() const {
    EngineOptions o;
    o.directory = temp_.path().string();
    o.http_chunk_size = 16 * 1024;
    o.n_procs = 2;
    o.workers = WorkerKind::THREADS;  // the edge's request log stays in this process
    o.progress_bars = false;
    o.token = "tok";
    return o;
  }
  std::string final_file(const std::string& id, const std::string& name = "f.bin") const {
    return (temp_.path() / id / name).string();
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::shared_ptr<FakeHttpEdge> edge = std::make_shared<FakeHttpEdge>();
};

// One outcome per URL, in the order given, each failure with the kind its cause means; a file
// that failed keeps no final name, the others are on disk whole.
TEST(WorkersForSize, OneWorkerBelowAHundredthOfAGiBAndNoOverflowForAnySize) {
  const std::int64_t edge = (GB + 99) / 100;  // the first size with size * 100 >= GB
  const std::pair<std::int64_t, int> cases[] = {
      {1, 1}, {edge - 1, 1}, {edge, 8}, {std::int64_t{1} << 60, 8}, {INT64_MAX, 8}};
  for (const auto& [size, want] : cases) EXPECT_EQ(workers_for_size(size, 8), want) << size;
}

TEST_F(TransferClientTest, OneOutcomePerUrlWithTheKindOfItsFailure) {
  const std::string good = bytes_of(100000, 1);
  edge->serve(url("good"), {.data = good});
  edge->serve(url("refused"), {.data = good, .info_status = 403});
  edge->serve(url("broken"), {.data = good, .info_status = 500});
  edge->serve(url("wrong"), {.data = good, .md5 = md5_hex("other bytes")});
  // No length: the body is taken whole, and the metadata says it is longer.
  edge->serve(url("short"), {.data = good.substr(0, 5000), .send_length = false});
  TransferClient client(options(), edge);
  const std::vector<std::string> urls = {url("refused"), url("good"), url("absent"), url("broken"),
                                         url("wrong"), url("short")};
  auto known = [](const std::string& u) {
    KnownFile k;
    if (u.ends_with("/short")) k.size = 100000;
    return k;
  };
  const auto outcomes = client.download_files(urls, {}, known);
  struct Want {
    const char* id;
    std::optional<FailureKind> kind;
  } wants[] = {{"refused", FailureKind::refused}, {"good", std::nullopt},
               {"absent", FailureKind::not_found}, {"broken", FailureKind::rejected},
               {"wrong", FailureKind::checksum}, {"short", FailureKind::incomplete}};
  ASSERT_EQ(outcomes.size(), std::size(wants));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(wants[i].id);
    EXPECT_EQ(outcomes[i].url, urls[i]);
    EXPECT_EQ(outcomes[i].failure, wants[i].kind) << outcomes[i].message;
    EXPECT_EQ(outcomes[i].done(), !wants[i].kind);
    EXPECT_EQ(fs::exists(final_file(wants[i].id)), !wants[i].kind);
    if (wants[i].kind) {
      EXPECT_FALSE(outcomes[i].message.empty());
    }
  }
  EXPECT_EQ(slurp(final_file("good")), good);
  // Information and range requests carry the token.
  for (const auto& seen : edge->seen())
    if (seen.headers_only || seen.first) {
      EXPECT_TRUE(seen.token) << seen.url;
    }
}

// A segmented file whose answers are cut short or break off is asked again from the first
// byte not written, and arrives whole under its final name; nothing is left to resume.
TEST_F(TransferClientTest, BrokenAnswersResumeFromTheFirstByteNotWritten) {
  const std::string data = bytes_of(200000, 2);
  edge->serve(url("f1"), {.data = data});
  edge->script(url("f1"), {{.break_after = 50000}, {.at_most = 30000}});
  EngineOptions o = options();
  o.n_procs = 1;
  TransferClient client(o, edge);
  const auto outcomes = client.download_files({url("f1")});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].done()) << outcomes[0].message;
  EXPECT_EQ(slurp(final_file("f1")), data);
  EXPECT_EQ(edge->ranges(url("f1")),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 199999}, {50000, 199999}, {80000, 199999}}));
  EXPECT_FALSE(client.kept_work());
}

// Without a whole-file check a gap left by a segment that never arrived is caught as
// incomplete, and the bytes that did arrive are kept for the next run.
TEST_F(TransferClientTest, AGapWithoutTheWholeFileCheckIsIncompleteAndKept) {
  const std::string data = bytes_of(100000, 3);
  edge->serve(url("f1"), {.data = data});
  using Fault = FakeHttpEdge::Fault;
  // One answer cut short at 10000 bytes, then answers without a byte until the range's
  // budget is spent. The backoff knob is read once per process: ctest runs each test alone.
  ::setenv("NUV_INTERNAL_BACKOFF_SCALE", "0.001", 1);
  std::vector<Fault> faults{Fault{.at_most = 10000}};
  faults.insert(faults.end(), SEGMENT_RETRIES + 1, Fault{.status = 500});
  edge->script(url("f1"), faults);
  EngineOptions o = options();
  o.n_procs = 1;
  o.file_md5sum = false;
  TransferClient client(o, edge);
  const auto outcomes = client.download_files({url("f1")});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].failure, FailureKind::incomplete) << outcomes[0].message;
  EXPECT_FALSE(fs::exists(final_file("f1")));
  const auto kept = client.kept_work();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kept, 10000);
  EXPECT_EQ(kept->total, 100000);
}

}  // namespace
}  // namespace nuv::engine
