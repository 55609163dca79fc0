#pragma once
// Runs the parallel download of one file of known size: cuts the missing bytes into segments,
// queues them all before the workers start, merges the workers' chunk reports, drives the bar,
// keeps the state on disk and stops the workers.
// State: while bytes arrive, new chunks are appended to the journal in batches, at most
// STATE_SAVE_SECONDS or `save_interval` bytes apart; the full state file is written on resume
// and whenever the download ends, by success, failure or interruption alike.
// Also decides on construction whether an earlier attempt is finished, resumable, or void.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/md5.h"
#include "engine/download_stream.h"
#include "engine/options.h"
#include "engine/prefix_hasher.h"
#include "engine/range_set.h"
#include "engine/state_journal.h"
#include "engine/workers.h"
#include "log/progress.h"

namespace nuv::engine {

class SegmentProducer {
 public:
  // Loads the state and, unless done(), sets up the bar, the queues and every segment. Of the
  // options it uses the save interval, the segment digests and the worker kind.
  SegmentProducer(DownloadStream& download, int n_procs, const EngineOptions& options);
  virtual ~SegmentProducer();

  // True when an earlier run finished the file: nothing is queued and no worker starts.
  bool done() const { return done_; }
  // The chunks on disk: kept from earlier runs, then reported by the workers.
  const RangeSet& completed() const { return completed_; }
  std::int64_t size_complete() const { return size_complete_; }
  // Bytes of the partial file that were already there when this run started.
  std::int64_t size_kept() const { return size_kept_; }
  // The work queue, in the order queued, and the first (largest) segment's length.
  const std::vector<ByteRange>& segments() const { return segments_; }
  std::int64_t block_size() const { return block_size_; }
  // Segments queued plus the pieces workers took over from each other.
  std::int64_t total_tasks() const { return total_tasks_; }
  // The file's own bar; none when bars are off or the file was done.
  const log::ProgressBar* pbar() const { return pbar_.get(); }

  // Starts the workers (no more of them than there are segments). Each runs `job` on the
  // segments it takes; by default the stream's write_segment.
  void start_workers(WorkerPool::Job job = {});
  // Merges reports until every segment is done; errors and Ctrl-C propagate after the
  // workers were stopped and the state was saved.
  void wait_for_completion();

 protected:
  // The full state file, written atomically; the journal is then removed.
  virtual void save_state();
  // Appends a batch of new chunks to the journal.
  virtual void save_progress(const std::vector<ByteRange>& batch);

 private:
  void load_state();
  // Reads the state file and journal and checks what they record against the disk; false
  // when the download starts anew.
  bool recover_intervals();
  // The recorded state (state file and journal), or nothing when there is none.
  std::optional<RangeSet> read_recorded_state();
  // An earlier run left the final file: true when it is whole and passes its check.
  bool final_file_is_good(const std::string& path);
  void validate_segment_md5sums(const std::string& path);
  bool is_complete(const std::string& file_path) const;
  std::string journal_path() const;
  void setup_pbar();
  void setup_work();
  void schedule();
  std::optional<ByteRange> get_next_interval();
  // Each segment takes 1/(2N) of the bytes not yet queued (whole chunks), never less than
  // `min_segment_`, so early segments are long and the last ones short.
  std::int64_t segment_length(std::int64_t unqueued) const;
  void print_progress();
  // Takes reports for one turn of the coordinator's loop: at most `wait_ms` for the first
  // (-1: no limit). Counts finished tasks into `count`; true when any report came.
  bool take_reports(int wait_ms, std::int64_t& count);
  // Stops the workers (at once when `abort`), taking the reports still on their way, and ends
  // the bar (at its maximum only when every byte arrived).
  void finish_download(bool abort = false);
  // Hands the hashing thread the completed prefix as it grows, so the whole-file digest is
  // nearly ready when the transfer ends.
  void advance_prefix_hash();
  void record(const ByteRange& chunk);
  // Writes the full state once the transfer has ended some way; logs rather than throws,
  // so the first error stays the one reported.
  void save_state_on_exit() noexcept;
  // The state is kept on disk once the whole transfer succeeded; logs what keeping it cost.
  void end_transfer();

  DownloadStream& download_;
  const int n_procs_;
  std::unique_ptr<log::ProgressBar> pbar_;
  bool done_ = false;
  RangeSet work_pool_;
  RangeSet completed_;
  std::int64_t size_complete_ = 0;
  std::int64_t size_kept_ = 0;
  std::int64_t block_size_ = 0;
  std::int64_t total_tasks_ = 0;
  std::vector<ByteRange> segments_;

  const std::int64_t save_interval_;
  const bool segment_md5sums_;
  const WorkerKind kind_;
  const bool bars_;
  const double save_seconds_;
  std::unique_ptr<WorkerPool> pool_;
  // The digest of the bytes before prefix_start_, until the hashing thread takes it on.
  std::unique_ptr<Md5> prefix_md5_;
  std::int64_t prefix_start_ = 0;
  std::int64_t hashed_upto_ = 0;  // the completed prefix handed to the hasher
  std::unique_ptr<PrefixHasher> hasher_;
  std::int64_t min_segment_ = 1;
  std::int64_t unqueued_ = 0;
  std::unique_ptr<JournalWriter> journal_;
  std::vector<ByteRange> unsaved_;
  std::int64_t unsaved_bytes_ = 0;
  // What keeping the state cost this run, for the debug log.
  std::int64_t state_bytes_ = 0;
  // The loaded state differs from the state file (a journal was folded in, chunks failed).
  bool state_changed_ = false;
  double state_seconds_ = 0;
};

}  // namespace nuv::engine
