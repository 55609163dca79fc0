#include "engine/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "temp_dir_fixture.h"
#include "engine/download_stream.h"
#include "fake_http_edge.h"

namespace nuv::engine {
namespace {

constexpr std::int64_t M = 1 << 20;

TEST(PlanTakeOver, PicksTheLongestToFinishAndSplitsByRate) {
  struct Case {
    const char* what;
    std::vector<BusyRange> busy;
    std::optional<double> own;
    std::optional<TakeOverPlan> expected;
  } cases[] = {
      {"both end together", {{0, 10 * M, 1.0 * M}}, 4.0 * M, TakeOverPlan{0, 2 * M}},
      {"the longest to finish, not the largest", {{0, 10 * M, 10.0 * M}, {M, 5 * M, 1.0 * M}}, 1.0 * M,
       TakeOverPlan{1, 3 * M}},
      {"below a tenth of the median keeps what it claimed", {{3 * M, 8 * M, 50e3}, {0, 8 * M, 4.0 * M}}, 4.0 * M,
       TakeOverPlan{0, 3 * M}},
      {"stalled", {{0, 2 * M, 1.0 * M}, {5, 4 * M, 0.0, 5.0}}, 1.0 * M, TakeOverPlan{1, 5}},
      {"still waiting for its first byte, while another delivers", {{0, 4 * M, 1.0 * M}, {5, 4 * M, 0.0, 0.3}}, 1.0 * M,
       TakeOverPlan{0, 2 * M}},
      {"still waiting for its first byte, alone", {{5, 4 * M, 0.0, 0.3}}, 1.0 * M, std::nullopt},
      {"not measured yet counts at the median", {{0, 8 * M, std::nullopt}, {0, 2 * M, 2.0 * M}}, 2.0 * M,
       TakeOverPlan{0, 4 * M}},
      {"own rate not measured yet", {{0, 6 * M, 1.0 * M}, {0, 6 * M, 3.0 * M}}, std::nullopt, TakeOverPlan{0, 2 * M}},
      {"nothing measured halves the largest", {{0, 3 * M, std::nullopt}, {0, 8 * M, std::nullopt}}, std::nullopt,
       TakeOverPlan{1, 4 * M}},
      {"piece too short", {{0, 3 * M / 2, 1.0 * M}}, 1.0 * M, std::nullopt},
      {"a delivering range gives up at most a few seconds of the taker's rate", {{0, 64 * M, 0.5 * M}}, 2.0 * M,
       TakeOverPlan{0, 56 * M}},
      {"a slow taker takes what it ends in a few seconds", {{0, 8 * M, 0.1 * M}}, 0.1 * M,
       TakeOverPlan{0, 8 * M - 4 * M / 10}},
      {"never below the floor however slow", {{0, 8 * M, 0.01 * M}}, 0.01 * M, TakeOverPlan{0, 8 * M - M / 4}},
      {"a slow taker's piece too short", {{0, 3 * M / 10, 0.1 * M}}, 0.1 * M, std::nullopt},
      {"nothing busy", {}, 1.0 * M, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto plan = plan_take_over(c.busy, c.own, M);
    ASSERT_EQ(plan.has_value(), c.expected.has_value()) << c.what;
    if (!plan) continue;
    EXPECT_EQ(plan->victim, c.expected->victim) << c.what;
    EXPECT_EQ(plan->split, c.expected->split) << c.what;
  }
}

// A worker that looks again while the last ranges run takes only from requests that have run
// long enough to be measured and are bringing bytes.
TEST(PlanTakeOver, LookingAgainTakesOnlyFromSettledDeliveringRanges) {
  const double settled = 1.0;
  struct Case {
    const char* what;
    std::vector<BusyRange> busy;
    std::optional<size_t> victim;
  } cases[] = {
      {"settled and slow", {{0, 8 * M, 0.1 * M, 5.0}}, 0},
      {"just begun, however slow it looks", {{0, 8 * M, 0.0, 0.5}, {0, M, 1.0 * M, 3.0}}, std::nullopt},
      {"bringing nothing, not yet for long", {{0, 8 * M, 0.0, 1.5}}, std::nullopt},
      {"bringing nothing for long: stalled", {{0, 8 * M, 0.0, 5.0}, {0, 4 * M, 0.5 * M, 3.0}}, 0},
      {"not measured", {{0, 8 * M, std::nullopt, 5.0}}, std::nullopt},
      {"the slowest of the settled ones", {{0, 8 * M, 0.1 * M, 0.2}, {0, 6 * M, 0.2 * M, 2.0}, {0, 4 * M, 1.0 * M, 2.0}}, 1},
      {"not worth a new request's start-up", {{0, 26 * M / 10, 1.5 * M, 5.0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto plan = plan_take_over(c.busy, 1.0 * M, M, settled);
    ASSERT_EQ(plan.has_value(), c.victim.has_value()) << c.what;
    if (plan) EXPECT_EQ(plan->victim, *c.victim) << c.what;
  }
  // Taken on finishing, where a worker that takes nothing ends.
  EXPECT_TRUE(plan_take_over({{0, 26 * M / 10, 1.5 * M, 5.0}}, 1.0 * M, M).has_value());
  // Stalled for long, it goes whole.
  const auto stalled = plan_take_over({{0, 8 * M, 0.0, 5.0}}, 1.0 * M, M, settled);
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ(stalled->split, 0);
  // Far below the others (a request just past its start-up): split by the rates, not taken whole.
  const auto slowest = plan_take_over({{0, 8 * M, 0.05 * M, 2.0}, {0, M, 2.0 * M, 2.0}}, 2.0 * M, M, settled);
  ASSERT_TRUE(slowest.has_value());
  EXPECT_EQ(slowest->victim, 0u);
  EXPECT_GT(slowest->split, 0);
}

// A connection that stays slow near the end: the free workers, each looking again as it ends its
// piece, share the slow range's rest out in pieces they finish in a few seconds, until the slow
// one keeps only what it ends as soon as they do.
TEST(PlanTakeOver, ASlowRangeNearTheEndGoesOutInPiecesToTheFastOnes) {
  const double slow = 0.2 * M, fast = 1.0 * M;
  BusyRange slow_range{0, 8 * M, slow, 10.0};
  std::vector<std::int64_t> pieces;
  // The fast workers in turn, each free; a taker's own piece is too new to be taken from.
  for (int round = 0; round < 64; ++round) {
    const auto plan = plan_take_over({slow_range}, fast, M, TAKE_OVER_SETTLED_SECONDS);
    if (!plan) break;
    ASSERT_EQ(plan->victim, 0u);
    pieces.push_back(slow_range.end - plan->split);
    slow_range.end = plan->split;
  }
  ASSERT_GE(pieces.size(), 2u) << "the rest went out in one piece or not at all";
  for (auto piece : pieces) {
    EXPECT_GE(piece, M);
    EXPECT_LE(piece, static_cast<std::int64_t>(fast * TAKE_OVER_PIECE_SECONDS));
  }
  // What the slow one keeps ends within one piece's time of the fast ones.
  EXPECT_LE(static_cast<double>(slow_range.end - slow_range.pos) / slow, TAKE_OVER_PIECE_SECONDS * 1.01);
}

// A request's size grows with rate x round trip, within its bounds, over queued segments that
// follow each other.
TEST(SegmentsPerRequest, EnoughRoundTripsAtTheMeasuredRate) {
  std::vector<ByteRange> queued;
  for (std::int64_t b = 0; b < 64 * M; b += 4 * M) queued.emplace_back(b, b + 4 * M);  // 16 of 4 MiB
  std::vector<ByteRange> gap = {{0, 4 * M}, {8 * M, 12 * M}, {12 * M, 16 * M}};
  struct Case {
    const char* what;
    const std::vector<ByteRange>* segments;
    size_t first;
    std::optional<double> rate, round_trip;
    int workers;
    size_t expected;
  } cases[] = {
      {"no rate yet", &queued, 0, std::nullopt, 0.1, 1, 1},
      {"no round trip yet", &queued, 0, 16.0 * M, std::nullopt, 1, 1},
      {"short link: one segment already lasts many round trips", &queued, 0, 16.0 * M, 0.001, 1, 1},
      {"long link: 8 round trips of 100 ms at 16 MiB/s", &queued, 0, 16.0 * M, 0.1, 1, 3},
      {"twice the round trip, twice the bytes", &queued, 0, 16.0 * M, 0.2, 1, 6},
      {"never above the largest request", &queued, 0, 1024.0 * M, 1.0, 1, 16},
      {"never above a worker's share of what is queued", &queued, 8, 1024.0 * M, 1.0, 4, 2},
      {"only segments that follow each other", &gap, 0, 16.0 * M, 0.2, 1, 1},
      {"from the one asked for", &gap, 1, 16.0 * M, 0.2, 1, 2},
      {"the last one", &queued, 15, 16.0 * M, 0.2, 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(segments_per_request(*c.segments, c.first, c.rate, c.round_trip, c.workers), c.expected) << c.what;
}

std::string bytes_of(std::int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7919 + i / 4093) & 0xff);
  return out;
}

// Workers fetching one file through a scripted edge, and the coordinator's side of the
// channel: every report taken until each task has said it is done.
class WorkerLoopTest : public TempDirTest {
 protected:
  static constexpr const char* URL = "http://127.0.0.1:1/data/f1";

  std::unique_ptr<DownloadStream> stream(const std::string& data) {
    EngineOptions options;
    options.directory = temp_.path().string();
    options.http_chunk_size = 64 * 1024;
    edge->serve(URL, {.data = data});
    auto s = std::make_unique<DownloadStream>(URL, options, KnownFile{}, edge);
    s->set_information("f.bin", static_cast<std::int64_t>(data.size()), md5_hex(data));
    s->setup_file();
    return s;
  }
  struct Run {
    std::vector<ByteRange> chunks;  // in file order
    int added = 0;                  // tasks taken over from a busy worker
  };
  static Run run(WorkerKind kind, DownloadStream& s, std::vector<ByteRange> segments, int workers) {
    const auto tasks = static_cast<std::int64_t>(segments.size());
    auto pool = WorkerPool::create(kind, std::move(segments));
    pool->start(workers, [&s](const ByteRange& segment, CompletionQueue& q) { s.write_segment(segment, q); });
    Run out;
    for (std::int64_t done = 0; done < tasks + out.added;) {
      const CompletionItem item = pool->next();
      if (item.task_added) ++out.added;
      else if (item.task_done) ++done;
      else out.chunks.push_back(item.chunk);
    }
    pool->finish(false);
    std::sort(out.chunks.begin(), out.chunks.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
    return out;
  }
  std::string on_disk(const DownloadStream& s) {
    std::ifstream in(s.temp_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The chunk reports tile [0, size): no byte reported twice, none missing.
  static void expect_tiled(const std::vector<ByteRange>& chunks, std::int64_t size) {
    std::int64_t pos = 0;
    for (const auto& c : chunks) {
      EXPECT_EQ(c.begin, pos) << "a byte reported twice or never near " << pos;
      EXPECT_TRUE(c.digest.has_value());
      pos = c.end;
    }
    EXPECT_EQ(pos, size);
  }

  std::shared_ptr<FakeHttpEdge> edge = std::make_shared<FakeHttpEdge>();
};

// Short and broken answers: each next request starts at the first byte not written, and in the
// end every byte is on disk once, whether the worker is a thread or a child process.
TEST_F(WorkerLoopTest, ShortOrBrokenAnswersAreAskedAgainFromTheFirstByteNotWritten) {
  const std::int64_t size = 300000, last = size - 1;
  using Fault = FakeHttpEdge::Fault;
  struct Case {
    const char* what;
    std::vector<Fault> script;
    std::vector<std::pair<std::int64_t, std::int64_t>> requests;
  } cases[] = {
      {"whole answer", {}, {{0, last}}},
      {"short answers", {{.at_most = 100000}, {.at_most = 150000}}, {{0, last}, {100000, last}, {250000, last}}},
      {"break mid-body", {{.break_after = 70000}}, {{0, last}, {70000, last}}},
      {"break inside a chunk, then a short answer",
       {{.break_after = 1000}, {.at_most = 5}}, {{0, last}, {1000, last}, {1005, last}}},
  };
  const std::string data = bytes_of(size);
  for (const auto& c : cases) {
    for (WorkerKind kind : {WorkerKind::THREADS, WorkerKind::PROCESSES}) {
      SCOPED_TRACE(std::string(c.what) + (kind == WorkerKind::THREADS ? " (threads)" : " (processes)"));
      std::filesystem::remove_all(temp_.path() / "f1");
      edge = std::make_shared<FakeHttpEdge>();
      edge->script(URL, c.script);
      auto s = stream(data);
      const Run r = run(kind, *s, {ByteRange{0, size, std::nullopt}}, 1);
      expect_tiled(r.chunks, size);
      EXPECT_EQ(on_disk(*s), data);
      // A child's requests are seen by its own copy of the edge only.
      if (kind == WorkerKind::THREADS) {
        EXPECT_EQ(edge->ranges(URL), c.requests);
      }
    }
  }
}

// A worker left without a segment takes over the tail of a busy one's range; the busy one
// stops where the tail begins, so the ranges together cover the segment once. (The first to
// finish may in turn take over from the other: each take-over is one request for its piece.)
TEST_F(WorkerLoopTest, IdleWorkerTakesOverTheTailOfABusyOne) {
  const std::int64_t size = 4 * MIN_TAKEOVER_BYTES;
  const std::string data = bytes_of(size);
  // The first answer holds after 64 KiB until the second worker has asked for its part.
  edge->script(URL, {{.hold_after = 64 * 1024}});
  auto s = stream(data);
  const Run r = run(WorkerKind::THREADS, *s, {ByteRange{0, size, std::nullopt}}, 2);
  EXPECT_GE(r.added, 1);
  expect_tiled(r.chunks, size);
  EXPECT_EQ(on_disk(*s), data);
  auto requests = edge->ranges(URL);
  ASSERT_EQ(requests.size(), 1u + static_cast<size_t>(r.added));
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests[0].first, 0);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GT(requests[i].first, requests[i - 1].first);
    EXPECT_GE(requests[i].second - requests[i].first + 1, MIN_TAKEOVER_BYTES) << "piece " << i;
  }
  EXPECT_EQ(std::max_element(requests.begin(), requests.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; })->second,
            size - 1);
}

// The attempt budget belongs to the range: a worker taking over part of a range on which three
// attempts brought nothing goes on with that count, not with a fresh one; a queued segment
// starts with its own.
TEST(WorkerPoolBudget, ARangeTakenOverKeepsItsFailedAttempts) {
  const std::int64_t size = 4 * MIN_TAKEOVER_BYTES;
  auto pool = WorkerPool::create(WorkerKind::THREADS, {ByteRange{0, size, std::nullopt}, ByteRange{size, size + 1, std::nullopt}});
  std::atomic<bool> failing{false};
  std::mutex mutex;
  std::vector<int> fresh, inherited;
  pool->start(2, [&](const ByteRange& segment, CompletionQueue& q) {
    if (segment.begin == 0) {
      for (int i = 0; i < 3; ++i) q.note_failed_attempt();
      failing = true;
      // Held until the other worker has taken over part of this range.
      while (q.segment_end(segment.end) == segment.end) std::this_thread::yield();
      return;
    }
    std::lock_guard lock(mutex);
    if (segment.begin == size) {
      fresh.push_back(q.failed_attempts());
      while (!failing) std::this_thread::yield();
      q.claim(segment.begin, 1);  // its one byte arrived
    } else {
      inherited.push_back(q.failed_attempts());
    }
  });
  for (std::int64_t done = 0, tasks = 2; done < tasks;) {
    const CompletionItem item = pool->next();
    if (item.task_added) ++tasks;
    else if (item.task_done) ++done;
  }
  pool->finish(false);
  EXPECT_EQ(fresh, std::vector<int>{0});
  ASSERT_FALSE(inherited.empty());
  // One more when the range had brought nothing for a while: the attempt the take-over ends.
  for (int count : inherited) EXPECT_TRUE(count == 3 || count == 4) << count;
}

// The workers of a file share its time: what each loses counts divided among them, and what
// they lost comes back to the caller.
TEST(WorkerPoolBudget, WorkersShareTheFileTime) {
  auto pool = WorkerPool::create(WorkerKind::THREADS, {ByteRange{0, 10, std::nullopt}, ByteRange{10, 20, std::nullopt}}, 30);
  std::atomic<int> allowed{0};
  pool->start(2, [&](const ByteRange&, CompletionQueue& q) {
    q.lose(20);
    if (q.may_lose(1)) ++allowed;
  });
  for (int done = 0; done < 2;)
    if (pool->next().task_done) ++done;
  pool->finish(false);
  EXPECT_DOUBLE_EQ(pool->time_lost(), 20);
  // 20 of 30 seconds lost, and a pause of 1 s costs each worker's share, 0.5 s.
  EXPECT_EQ(allowed.load(), 2);
}

}  // namespace
}  // namespace nuv::engine
