#pragma once
// Runs the parallel download of one file of known size: cuts the missing bytes into segments,
// queues them all before the workers start, merges the workers' chunk reports, drives the bar,
// saves the state file every `save_interval` bytes of completed chunks and at the end, and
// stops the workers.
// Also decides on construction whether an earlier attempt is finished, resumable, or void.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/md5.h"
#include "engine/download_stream.h"
#include "engine/options.h"
#include "engine/range_set.h"
#include "engine/workers.h"
#include "log/progress.h"

namespace nuv::engine {

class SegmentProducer {
 public:
  // Loads the state and, unless `done`, sets up the bar, the queues and every segment. Of the
  // options it uses the save interval, the segment digests and the worker kind.
  SegmentProducer(DownloadStream& download, int n_procs, const EngineOptions& options);
  virtual ~SegmentProducer();

  DownloadStream& download;
  int n_procs;
  std::unique_ptr<log::ProgressBar> pbar;
  bool done = false;
  RangeSet work_pool;
  RangeSet completed;
  std::int64_t size_complete = 0;
  std::int64_t block_size = 0;
  std::int64_t total_tasks = 0;
  std::vector<ByteRange> segments;  // the work queue, in the order queued

  // Starts the workers (no more of them than there are segments). Each runs `job` on the
  // segments it takes; by default the stream's write_segment.
  void start_workers(WorkerPool::Job job = {});
  // Merges reports until every segment is done; errors and Ctrl-C propagate after the
  // workers were stopped.
  void wait_for_completion();
  void print_progress();
  // Stops the workers (at once when `abort`) and finishes the bar.
  void finish_download(bool abort = false);

  void load_state();
  bool recover_intervals();
  void validate_segment_md5sums(const std::string& path);
  bool is_complete(const std::string& file_path) const;
  bool check_file_exists_and_size(const std::string& file_path) const;
  virtual void save_state();

 private:
  void setup_pbar();
  void setup_work();
  void schedule();
  std::optional<ByteRange> get_next_interval();
  // Hashes the file in order as the completed prefix grows, so the whole-file digest is ready
  // when the transfer ends.
  void advance_prefix_hash();

  const std::int64_t save_interval_;
  const bool segment_md5sums_;
  const WorkerKind kind_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<Md5> prefix_md5_;
  std::int64_t hashed_upto_ = 0;
};

}  // namespace nuv::engine
