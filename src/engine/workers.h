#pragma once
// Download workers and the two queues between them and the coordinator. Work is a list of
// segments known before any worker starts; workers take them first come first served. A worker
// left without a segment takes over from the busy one whose range will take longest at its
// measured rate, the tail that lets both end together (at least MIN_TAKEOVER_BYTES); the busy
// one then stops where that tail begins, so every byte is still fetched once and no single
// slow connection makes the tail of the download. Workers
// report through one completion channel (a pipe of fixed-size records, so memory stays
// bounded and writes from several workers never interleave). Child processes or threads.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/download_stream.h"
#include "engine/file_clock.h"
#include "engine/options.h"
#include "engine/range_set.h"

namespace nuv::engine {

WorkerKind resolve_worker_kind(WorkerKind kind);

// A busy worker's range as an idle one sees it: bytes from `pos` (all before it are claimed)
// up to `end` still to come, at `rate` bytes a second (none while not measured yet), measured
// over the last `seconds` of its current request.
struct BusyRange {
  std::int64_t pos = 0;
  std::int64_t end = 0;
  std::optional<double> rate;
  double seconds = 0;
};
struct TakeOverPlan {
  size_t victim;       // index into the busy ranges
  std::int64_t split;  // the idle worker takes [split, end); the busy one stops at split
};
// The busy range whose rest takes longest at its rate, split in proportion to the two rates so
// both end together. A worker slower than a tenth of the median rate keeps only what it has
// claimed. Otherwise the piece taken is at most TAKE_OVER_PIECE_SECONDS of the taker's rate, so
// the rest of a slow range goes out in pieces to every worker that is free, not to one of them.
// Without any rate measured yet, the largest range is halved. Nothing when the piece taken would
// be shorter than `min_piece`, or than TAKE_OVER_PIECE_SECONDS at a slow taker's rate (not
// below MIN_TAKEOVER_FLOOR_BYTES). With `settled` > 0, only ranges that are delivering and whose
// rate has been measured for that many seconds are taken from: a worker that found nothing to
// take looks again while the last ranges run, and must not take one whose request has only
// just begun; it then only splits, and only where the range ends sooner by `settled` seconds.
// A range that has brought nothing on its current request is taken (whole) only once it has
// done so for TAKE_OVER_STALLED_SECONDS.
std::optional<TakeOverPlan> plan_take_over(const std::vector<BusyRange>& busy, std::optional<double> own_rate,
                                           std::int64_t min_piece, double settled = 0);

// How many queued segments from `first` on a worker takes as one request: enough for
// REQUEST_ROUND_TRIPS round trips at `rate` (bounded by MAX_REQUEST_BYTES and by a `workers`th
// of the bytes still queued), as long as they follow each other; at least one. Without a rate
// or a round trip measured, one.
size_t segments_per_request(const std::vector<ByteRange>& segments, size_t first, std::optional<double> rate,
                            std::optional<double> round_trip, int workers);

struct CompletionItem {
  bool task_done = false;
  // A worker took over the tail of another's range: one more task-done marker will come.
  bool task_added = false;  // neither: a chunk report
  ByteRange chunk;
};

class WorkerPool {
 public:
  using Job = std::function<void(const ByteRange& segment, CompletionQueue& q_complete)>;

  // Holds the work queue and creates the completion channel; no worker runs yet. The workers
  // share `time_left` seconds of the file's time (FileClock).
  static std::unique_ptr<WorkerPool> create(WorkerKind kind, std::vector<ByteRange> segments,
                                            double time_left = file_time_limit_seconds());
  virtual ~WorkerPool() = default;

  // Starts `n` workers. Each takes segments until none is left or the pool is stopped, runs
  // `job` on each and then puts one task-done marker ("Download aborted: ..." when it threw).
  virtual void start(int n, Job job) = 0;
  // The next item from the completion channel. Throws nuv::Interrupted on Ctrl-C, a
  // TransferError (incomplete) when every worker has ended although items are still awaited,
  // and LocalIoError when the channel cannot be read.
  CompletionItem next() { return *next_within(-1); }
  // As next(), but nothing when no item came within `timeout_ms` (-1: no limit).
  virtual std::optional<CompletionItem> next_within(int timeout_ms) = 0;
  // Ends the workers and waits for them. With `abort` they stop at once (their current
  // request is abandoned); otherwise they end when the work is used up. Reports still arriving
  // go to `on_item` when given, so chunks written before the end are not lost.
  using ItemSink = std::function<void(const CompletionItem&)>;
  virtual void finish(bool abort, const ItemSink& on_item = {}) = 0;
  virtual int running() const = 0;
  // Seconds of the file's time the workers have lost so far.
  virtual double time_lost() const = 0;
};

}  // namespace nuv::engine
