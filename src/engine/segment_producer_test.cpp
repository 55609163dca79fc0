#include "engine/segment_producer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/interrupt.h"
#include "common/md5.h"
#include "engine/chunk_digest.h"
#include "engine/state_file.h"
#include "engine/state_journal.h"
#include "temp_dir_fixture.h"

#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <thread>
#include "engine/utils.h"
#include "common/errors.h"

namespace nuv::engine {
namespace {
namespace fs = std::filesystem;

// Threads unless a test asks for processes.
EngineOptions with(WorkerKind kind, std::int64_t save_interval = SAVE_INTERVAL) {
  EngineOptions options;
  options.workers = kind;
  options.save_interval = save_interval;
  return options;
}

class ProducerTest : public TempDirTest {
 protected:
  void SetUp() override { base = temp_.path(); }

  std::unique_ptr<DownloadStream> stream(std::int64_t size) {
    EngineOptions options;
    options.directory = base.string();
    auto s = std::make_unique<DownloadStream>("http://127.0.0.1:1/data/f1", options);
    s->set_information("f.bin", size, "");
    return s;
  }
  void write_file(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::vector<std::pair<std::int64_t, std::int64_t>> bounds(const std::vector<ByteRange>& v) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& r : v) out.emplace_back(r.begin, r.end);
    return out;
  }
  fs::path base;
};

using Bounds = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST_F(ProducerTest, FreshDownloadSegmentTable) {
  struct Case {
    std::int64_t size;
    int n_procs;
    std::int64_t block_size;
    Bounds segments;
  } cases[] = {
      {10, 3, 3, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {3, 8, 1, {{0, 1}, {1, 2}, {2, 3}}},  // fewer bytes than workers
      {5, 0, 5, {{0, 5}}},                  // no usable worker count: one worker
      {5, -2, 5, {{0, 5}}},
  };
  for (const auto& c : cases) {
    fs::remove_all(base / "f1");
    auto s = stream(c.size);
    SegmentProducer p(*s, c.n_procs, with(WorkerKind::THREADS));
    EXPECT_EQ(p.block_size(), c.block_size) << c.size << "/" << c.n_procs;
    EXPECT_EQ(bounds(p.segments()), c.segments) << c.size << "/" << c.n_procs;
    EXPECT_EQ(p.total_tasks(), static_cast<std::int64_t>(c.segments.size()));
    EXPECT_TRUE(check_file_existence_and_size(s->temp_path(), c.size));
  }
}

// Segments come in file order and shrink towards the end, so the completed prefix (and the
// whole-file digest that follows it) trails the last byte by a few short segments only.
TEST_F(ProducerTest, SegmentsShrinkTowardsTheEndOfTheFile) {
  struct Case {
    std::int64_t size;
    int n_procs;
    std::int64_t first;
  } cases[] = {
      {100 * MB, 8, 7 * MB},  // 100/16 MiB, rounded up to whole chunks
      {GB, 8, 64 * MB},
      {GB + 12345, 2, 257 * MB},
  };
  for (const auto& c : cases) {
    fs::remove_all(base / "f1");
    auto s = stream(c.size);
    SegmentProducer p(*s, c.n_procs, with(WorkerKind::THREADS));
    ASSERT_FALSE(p.segments().empty());
    EXPECT_EQ(p.block_size(), c.first) << c.size;
    EXPECT_EQ(p.segments().front().length(), c.first) << c.size;
    EXPECT_EQ(p.total_tasks(), static_cast<std::int64_t>(p.segments().size()));
    std::int64_t pos = 0;
    std::int64_t previous = c.first;
    for (size_t i = 0; i < p.segments().size(); ++i) {
      const ByteRange& seg = p.segments()[i];
      EXPECT_EQ(seg.begin, pos) << c.size << " segment " << i;
      EXPECT_EQ(seg.begin % MB, 0) << c.size << " segment " << i;
      EXPECT_LE(seg.length(), previous) << c.size << " segment " << i;
      if (i + 1 < p.segments().size()) {
        EXPECT_GE(seg.length(), MIN_SEGMENT_BYTES) << c.size << " segment " << i;
      }
      previous = seg.length();
      pos = seg.end;
    }
    EXPECT_EQ(pos, c.size);
    // The last N segments, one per worker at the end, are all at the smallest length.
    ASSERT_GT(p.segments().size(), static_cast<size_t>(c.n_procs));
    for (size_t i = p.segments().size() - static_cast<size_t>(c.n_procs); i < p.segments().size(); ++i)
      EXPECT_LE(p.segments()[i].length(), MIN_SEGMENT_BYTES) << c.size << " segment " << i;
    // Still few requests: each worker sends a few dozen at most.
    EXPECT_LE(p.segments().size(), static_cast<size_t>(c.n_procs) * 12) << c.size;
  }
}

TEST_F(ProducerTest, ResumeCutsEachFragmentOnItsOwn) {
  auto s = stream(24);
  std::string zeros(24, '\0');
  write_file(s->temp_path(), zeros);
  RangeSet recorded({{4, 10, chunk_digest(zeros.substr(4, 6))}, {14, 20, chunk_digest(zeros.substr(14, 6))}});
  write_file(s->state_path(), encode_state(recorded));
  SegmentProducer p(*s, 2, with(WorkerKind::THREADS));
  EXPECT_FALSE(p.done());
  EXPECT_EQ(p.size_complete(), 12);
  EXPECT_EQ(p.block_size(), 6);
  EXPECT_EQ(bounds(p.segments()), (Bounds{{0, 4}, {10, 14}, {20, 24}}));
  EXPECT_EQ(p.total_tasks(), 3);
}

TEST_F(ProducerTest, ResumeDropsChunksWhoseBytesChanged) {
  auto s = stream(30);
  std::string content(30, 'a');
  RangeSet recorded({{0, 10, chunk_digest(content.substr(0, 10))},
                     {10, 20, chunk_digest(content.substr(10, 10))},
                     {20, 30, chunk_digest(content.substr(20, 10))}});
  content[15] = 'X';
  write_file(s->temp_path(), content);
  write_file(s->state_path(), encode_state(recorded));
  SegmentProducer p(*s, 4, with(WorkerKind::THREADS));
  EXPECT_EQ(bounds(p.completed().items()), (Bounds{{0, 10}, {20, 30}}));
  EXPECT_EQ(bounds(p.segments()), (Bounds{{10, 12}, {12, 14}, {14, 16}, {16, 18}, {18, 20}}));
}

TEST_F(ProducerTest, StateDecisions) {
  std::string content = "0123456789";
  RangeSet whole({{0, 10, chunk_digest(content)}});
  struct Case {
    const char* what;
    std::optional<std::string> state, final_file, partial;
    bool done;
    std::int64_t missing;
  } cases[] = {
      {"nothing on disk", std::nullopt, std::nullopt, std::nullopt, false, 10},
      {"finished file", encode_state(whole), content, std::nullopt, true, 0},
      {"finished file and a partial", encode_state(whole), content, std::string("zzz"), true, 0},
      {"final file too short", encode_state(whole), content.substr(1), std::nullopt, false, 10},
      {"state alone", encode_state(whole), std::nullopt, std::nullopt, false, 10},
      {"garbled state", std::string("florn-state 1\n0 10 -\nend 1 00\n"), std::nullopt, content, false, 10},
      {"empty state with partial", encode_state(RangeSet()), std::nullopt, content, false, 10},
      {"state past the end", encode_state(RangeSet({{0, 11}})), std::nullopt, content, false, 10},
  };
  for (const auto& c : cases) {
    fs::remove_all(base / "f1");
    auto s = stream(10);
    s->set_information("f.bin", 10, md5_hex(content));
    if (c.state) write_file(s->state_path(), *c.state);
    if (c.final_file) write_file(s->path(), *c.final_file);
    if (c.partial) write_file(s->temp_path(), *c.partial);
    SegmentProducer p(*s, 2, with(WorkerKind::THREADS));
    EXPECT_EQ(p.done(), c.done) << c.what;
    std::int64_t queued = 0;
    for (const auto& seg : p.segments()) queued += seg.length();
    EXPECT_EQ(queued, c.missing) << c.what;
    EXPECT_EQ(p.pbar() != nullptr, !c.done) << c.what;
  }
}

TEST_F(ProducerTest, FinishedFileWithWrongDigestStartsAgain) {
  std::string content = "0123456789";
  auto s = stream(10);
  s->set_information("f.bin", 10, md5_hex("something else"));
  write_file(s->state_path(), encode_state(RangeSet({{0, 10, chunk_digest(content)}})));
  write_file(s->path(), content);
  SegmentProducer p(*s, 1, with(WorkerKind::THREADS));
  EXPECT_FALSE(p.done());
  EXPECT_EQ(bounds(p.segments()), (Bounds{{0, 10}}));
}

}  // namespace
}  // namespace nuv::engine

namespace nuv::engine {
namespace {

// Counts saves (journal batches and full ones alike) instead of writing them.
class CountingProducer : public SegmentProducer {
 public:
  using SegmentProducer::SegmentProducer;
  void save_state() override {
    ++saves;
    saved_lengths.push_back(integrate(completed()));
  }
  void save_progress(const std::vector<ByteRange>&) override { save_state(); }
  int saves = 0;
  std::vector<std::int64_t> saved_lengths;
};

// Reports a segment in 64-byte chunks without any network; segments starting at `fail_at`
// report nothing and throw, like a segment whose attempts all failed.
WorkerPool::Job fake_job(std::int64_t fail_at = -1) {
  return [fail_at](const ByteRange& segment, CompletionQueue& q) {
    if (segment.begin == fail_at) throw TransferError(FailureKind::incomplete, "Segment corruption. Max retries exceeded.");
    for (std::int64_t b = segment.begin; b < segment.end; b += 64)
      q.put_chunk(ByteRange{b, std::min(b + 64, segment.end), std::string(32, 'a')});
  };
}

TEST_F(ProducerTest, CoordinatorSavesEveryIntervalAndAtTheEnd) {
  struct Case {
    std::int64_t size;
    int n_procs;
    std::vector<std::int64_t> saved;
  } cases[] = {
      {3584, 1, {1024, 2048, 3072, 3584}},  // three times during, once at the end
      {1024, 1, {1024, 1024}},              // threshold reached before the last marker
      {4096, 4, {1024, 2048, 3072, 4096, 4096}},
  };
  for (WorkerKind kind : {WorkerKind::THREADS, WorkerKind::PROCESSES}) {
    for (const auto& c : cases) {
      fs::remove_all(base / "f1");
      auto s = stream(c.size);
      CountingProducer p(*s, c.n_procs, with(kind, 1024));
      p.start_workers(fake_job());
      p.wait_for_completion();
      EXPECT_EQ(p.size_complete(), c.size);
      if (c.n_procs == 1) EXPECT_EQ(p.saved_lengths, c.saved) << c.size;
      else EXPECT_EQ(p.saves, static_cast<int>(c.saved.size())) << c.size;
    }
  }
}

TEST_F(ProducerTest, FailedSegmentStillCountsAndLeavesItsGap) {
  for (WorkerKind kind : {WorkerKind::THREADS, WorkerKind::PROCESSES}) {
    fs::remove_all(base / "f1");
    auto s = stream(1000);
    CountingProducer p(*s, 4, with(kind));
    ASSERT_EQ(p.segments().size(), 4u);
    p.start_workers(fake_job(250));
    p.wait_for_completion();
    EXPECT_EQ(p.size_complete(), 750);
    EXPECT_EQ(bounds(p.completed().items()).front(), (std::pair<std::int64_t, std::int64_t>{0, 64}));
    EXPECT_EQ(p.completed().first_from(250)->begin, 500);
  }
}

}  // namespace
}  // namespace nuv::engine

namespace nuv::engine {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A run killed before its first full save leaves a journal only; one killed later, a state file
// of the current release's form and a journal. Either resumes from all of it, and the resume
// folds the journal into the full form.
TEST_F(ProducerTest, ResumeTakesStateFileAndJournalAndCompactsThem) {
  std::string data(4096, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  auto chunk = [&](std::int64_t b, std::int64_t e) {
    return ByteRange{b, e, chunk_digest(std::string_view(data).substr(static_cast<size_t>(b), static_cast<size_t>(e - b)))};
  };
  for (bool with_state_file : {false, true}) {
    fs::remove_all(base / "f1");
    auto s = stream(4096);
    write_file(s->temp_path(), data);
    if (with_state_file) write_file(s->state_path(), encode_state(RangeSet({chunk(0, 1024)})));
    std::string journal = encode_journal_header(4096) + encode_journal_record(chunk(1024, 2048)) +
                          encode_journal_record(chunk(3072, 4096));
    write_file(s->state_path() + "-journal", journal + "30");  // a torn last record
    SegmentProducer p(*s, 2, with(WorkerKind::THREADS));
    Bounds kept = with_state_file ? Bounds{{0, 1024}, {1024, 2048}, {3072, 4096}} : Bounds{{1024, 2048}, {3072, 4096}};
    EXPECT_EQ(bounds(p.completed().items()), kept);
    EXPECT_EQ(p.size_kept(), integrate(p.completed()));
    EXPECT_FALSE(fs::exists(s->state_path() + "-journal"));
    EXPECT_EQ(decode_state(slurp(s->state_path())), p.completed());
  }
}

// An earlier release's state file and journal, with MD5 chunk digests: the chunks are checked
// with MD5, a changed one is dropped, and the state is written again in the current form, the
// good chunks carrying their fast digest.
TEST_F(ProducerTest, EarlierReleaseStateIsCheckedWithMd5AndRewritten) {
  std::string data(4096, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
  auto md5_of = [&](std::int64_t b, std::int64_t e) {
    return md5_hex(std::string_view(data).substr(static_cast<size_t>(b), static_cast<size_t>(e - b)));
  };
  auto crc_line = [](const std::string& body) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08lx", ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return body + " " + crc + "\n";
  };
  auto s = stream(4096);
  // Written as those releases wrote them, not through this release's encoders.
  const std::string body = "florn-state 1\n0 1024 " + md5_of(0, 1024) + "\n1024 2048 " + md5_of(1024, 2048) + "\n";
  write_file(s->state_path(), body + "end 2 " + md5_hex(body) + "\n");
  write_file(s->state_path() + "-journal", "florn-journal 1 4096\n" + crc_line("2048 3072 " + md5_of(2048, 3072)) +
                                               crc_line("3072 4096 " + md5_of(3072, 4096)));
  std::string disk = data;
  disk[1500] ^= 1;  // in the second chunk
  write_file(s->temp_path(), disk);

  SegmentProducer p(*s, 2, with(WorkerKind::THREADS));
  EXPECT_EQ(bounds(p.segments()), (Bounds{{1024, 1536}, {1536, 2048}}));
  const RangeSet saved = decode_state(slurp(s->state_path()));
  EXPECT_EQ(saved, p.completed());
  EXPECT_EQ(slurp(s->state_path()).rfind("florn-state 2\n", 0), 0u);
  EXPECT_FALSE(fs::exists(s->state_path() + "-journal"));
  Bounds kept;
  for (const auto& m : saved) {
    kept.emplace_back(m.begin, m.end);
    EXPECT_EQ(m.digest_kind, DigestKind::XXH3);
    EXPECT_EQ(m.digest, chunk_digest(std::string_view(data).substr(static_cast<size_t>(m.begin), static_cast<size_t>(m.length()))));
  }
  EXPECT_EQ(kept, (Bounds{{0, 1024}, {2048, 3072}, {3072, 4096}}));
}

// Ctrl-C in the middle: the reports already sent are kept, the full state is on disk, and the
// bar is not drawn as finished.
TEST_F(ProducerTest, InterruptSavesEveryReportedChunk) {
  install_interrupt_handler();
  for (WorkerKind kind : {WorkerKind::THREADS, WorkerKind::PROCESSES}) {
    clear_interrupt_for_tests();
    fs::remove_all(base / "f1");
    auto s = stream(4096);
    SegmentProducer p(*s, 1, with(kind));
    const pid_t coordinator = ::getpid();
    p.start_workers([coordinator](const ByteRange& segment, CompletionQueue& q) {
      q.put_chunk(ByteRange{segment.begin, segment.begin + 64, std::string(32, 'a')});
      q.put_chunk(ByteRange{segment.begin + 64, segment.begin + 128, std::string(32, 'a')});
      ::kill(coordinator, SIGINT);
      // Like a worker amid its request: it ends when the coordinator stops it.
      while (!q.stopping() && !interrupt_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_THROW(p.wait_for_completion(), Interrupted);
    clear_interrupt_for_tests();
    EXPECT_EQ(bounds(p.completed().items()), (Bounds{{0, 64}, {64, 128}}));
    EXPECT_LT(p.pbar()->value(), p.pbar()->maximum());
    EXPECT_EQ(decode_state(slurp(s->state_path())), p.completed());
    EXPECT_FALSE(fs::exists(s->state_path() + "-journal"));
  }
}

// While bytes arrive, saves are journal appends; the full form is written at the end only.
TEST_F(ProducerTest, RunAppendsToTheJournalBetweenFullSaves) {
  auto s = stream(4096);
  EngineOptions o = with(WorkerKind::THREADS, 1024);
  SegmentProducer p(*s, 1, o);
  std::vector<std::string> journals;
  p.start_workers([&](const ByteRange& segment, CompletionQueue& q) {
    for (std::int64_t b = segment.begin; b < segment.end; b += 256) {
      q.put_chunk(ByteRange{b, b + 256, std::string(32, 'a')});
      if (b == 2048) {
        // Wait until the coordinator has saved the first 2 KiB, then look at the disk.
        for (int i = 0; i < 2000 && slurp(s->state_path() + "-journal").size() < 8 * 40; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        journals.push_back(slurp(s->state_path() + "-journal"));
        journals.push_back(slurp(s->state_path()));
      }
    }
  });
  p.wait_for_completion();
  ASSERT_EQ(journals.size(), 2u);
  auto records = decode_journal(journals[0], 4096);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 8u);
  EXPECT_EQ(journals[1], "");  // a fresh download writes its full form at the end only
  EXPECT_EQ(decode_state(slurp(s->state_path())).size(), 16u);
  EXPECT_FALSE(fs::exists(s->state_path() + "-journal"));
}

}  // namespace
}  // namespace nuv::engine
