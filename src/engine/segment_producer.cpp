#include "engine/segment_producer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/interrupt.h"
#include "engine/chunk_verifier.h"
#include "engine/prefix_hasher.h"
#include "engine/state_file.h"
#include "engine/utils.h"
#include "log/log.h"

namespace nuv::engine {
namespace {

log::Logger& logger() { return log::get_logger("segment"); }

}  // namespace

SegmentProducer::SegmentProducer(DownloadStream& download, int n_procs, const EngineOptions& options)
    : download_(download),
      n_procs_(std::max(1, n_procs)),
      save_interval_(std::max<std::int64_t>(1, options.save_interval)),
      segment_md5sums_(options.segment_md5sums),
      kind_(options.workers),
      bars_(options.progress_bars),
      save_seconds_(options.state_save_seconds) {
  if (!download_.size()) throw std::logic_error("a segmented download needs the file's size");
  load_state();
  if (done_) return;
  setup_pbar();
  setup_work();
  schedule();
  // The workers spend what an earlier attempt at the file left of its time.
  const auto& clock = download_.clock();
  pool_ = WorkerPool::create(kind_, segments_, clock ? clock->left() : file_time_limit_seconds());
}

SegmentProducer::~SegmentProducer() = default;

void SegmentProducer::setup_pbar() {
  if (!bars_) return;
  pbar_ = log::get_file_transfer_pbar(download_.url(), *download_.size(), "Downloading",
                                     download_.name().value_or(download_.url()), size_kept_);
}

void SegmentProducer::setup_work() {
  unqueued_ = integrate(work_pool_);
  // A file too small for MIN_SEGMENT_BYTES per worker is cut into one segment per worker; a
  // single worker gains nothing from cuts and asks for each missing range whole.
  min_segment_ = std::max<std::int64_t>(1, unqueued_ / n_procs_);
  if (n_procs_ > 1) min_segment_ = std::min(MIN_SEGMENT_BYTES, min_segment_);
  block_size_ = segment_length(unqueued_);
}

std::int64_t SegmentProducer::segment_length(std::int64_t unqueued) const {
  const std::int64_t parts = 2 * static_cast<std::int64_t>(n_procs_);
  std::int64_t length = (unqueued + parts - 1) / parts;
  if (length > MB) length = (length + MB - 1) / MB * MB;
  return std::max(min_segment_, length);
}

std::optional<ByteRange> SegmentProducer::get_next_interval() {
  if (work_pool_.empty()) return std::nullopt;
  const ByteRange& first = *work_pool_.begin();
  ByteRange segment{first.begin, std::min(first.end, first.begin + segment_length(unqueued_)), std::nullopt};
  work_pool_.cut(segment.begin, segment.end);
  unqueued_ -= segment.length();
  return segment;
}

void SegmentProducer::schedule() {
  for (;;) {
    auto segment = get_next_interval();
    if (!segment) {
      NUV_DEBUG(logger(), "Returning interval: None");
      break;
    }
    NUV_DEBUG(logger(), "Returning interval: " + segment->to_string());
    segments_.push_back(*segment);
  }
  total_tasks_ = static_cast<std::int64_t>(segments_.size());
  NUV_DEBUG(logger(), "Total number of tasks: " + std::to_string(total_tasks_));
}

void SegmentProducer::start_workers(WorkerPool::Job job) {
  if (done_ || !pool_) return;
  // Workers beyond the segments still help: each takes over part of a busy one's range.
  std::int64_t missing = 0;
  for (const auto& segment : segments_) missing += segment.length();
  const std::int64_t useful = std::max<std::int64_t>(total_tasks_, missing / (2 * MIN_TAKEOVER_BYTES));
  int n = static_cast<int>(std::min<std::int64_t>(n_procs_, useful));
  if (!job) {
    DownloadStream* stream = &download_;
    job = [stream](const ByteRange& segment, CompletionQueue& q) { stream->write_segment(segment, q); };
  }
  pool_->start(n, std::move(job));
}

void SegmentProducer::print_progress() {
  if (!pbar_) return;
  try {
    pbar_->update(std::min(pbar_->maximum(), size_complete_));
  } catch (const std::exception& e) {
    NUV_DEBUG(logger(), std::string("Unable to update pbar: ") + e.what());
  }
}

void SegmentProducer::advance_prefix_hash() {
  if (!prefix_md5_ && !hasher_) return;
  // The end of the prefix that has arrived whole.
  for (auto it = completed_.first_from(hashed_upto_); it != completed_.end() && it->begin == hashed_upto_;
       it = completed_.first_from(hashed_upto_))
    hashed_upto_ = it->end;
  if (!hasher_) hasher_ = std::make_unique<PrefixHasher>(download_.temp_path(), *download_.size(),
                                                         std::move(prefix_md5_), prefix_start_);
  hasher_->advance_to(hashed_upto_);
}

void SegmentProducer::record(const ByteRange& chunk) {
  completed_.add(chunk);
  size_complete_ += chunk.length();
  unsaved_.push_back(chunk);
  unsaved_bytes_ += chunk.length();
}

bool SegmentProducer::take_reports(int wait_ms, std::int64_t& count) {
  bool received = false;
  for (int n = 0; n < 4096 && count != total_tasks_; ++n) {
    auto item = pool_->next_within(received ? 0 : wait_ms);
    if (!item) break;
    received = true;
    if (item->task_added) {
      ++total_tasks_;
    } else if (item->task_done) {
      ++count;
    } else {
      record(item->chunk);
      if (unsaved_bytes_ >= save_interval_) break;  // saved by the caller, before more come in
    }
  }
  return received;
}

void SegmentProducer::wait_for_completion() {
  if (!pool_) return;
  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(save_seconds_));
  auto last_save = clock::now();
  std::int64_t count = 0;
  try {
    while (count != total_tasks_) {
      // With chunks waiting to be saved, wait no longer than their save is due.
      int wait_ms = -1;
      if (!unsaved_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_save + period - clock::now()).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      }
      if (take_reports(wait_ms, count)) {
        print_progress();
        advance_prefix_hash();
      }
      if (!unsaved_.empty() && (unsaved_bytes_ >= save_interval_ || clock::now() - last_save >= period)) {
        save_progress(unsaved_);
        unsaved_.clear();
        unsaved_bytes_ = 0;
        last_save = clock::now();
      }
    }
    // Workers that met Ctrl-C report their tasks done; the last reports can be read before
    // the poll that would have noticed the stop.
    check_interrupt();
  } catch (...) {
    finish_download(true);
    save_state_on_exit();
    throw;
  }
  finish_download(false);
  end_transfer();
}

void SegmentProducer::end_transfer() {
  if (download_.check_file_md5sum()) {
    advance_prefix_hash();
    if (hasher_) {
      const std::int64_t left = *download_.size() - hasher_->hashed();
      NUV_DEBUG(logger(), "Whole-file digest: " + std::to_string(left) + " bytes left to hash after the last byte arrived");
      // Without a digest here the whole-file check reads the file itself.
      if (auto digest = hasher_->finish())
        download_.set_transfer_md5sum(TransferDigest{std::move(digest->md5sum), digest->file});
      hasher_.reset();
    }
  }
  const double before_last = state_seconds_;
  save_state();
  char line[200];
  std::snprintf(line, sizeof line, "State kept with %lld bytes written in %.3f s, %.3f s of it after the last byte",
                static_cast<long long>(state_bytes_), state_seconds_, state_seconds_ - before_last);
  NUV_DEBUG(logger(), line);
}

void SegmentProducer::finish_download(bool abort) {
  if (pool_) {
    NUV_DEBUG(logger(), "Waiting for children to report");
    // Chunks written before the workers stopped are kept like any other.
    pool_->finish(abort, [this](const CompletionItem& item) {
      if (!item.task_done && !item.task_added) record(item.chunk);
    });
    if (download_.clock()) download_.clock()->lose(pool_->time_lost());
  }
  // A bar that stopped short stays short of 100%.
  if (pbar_) pbar_->finish();
}

void SegmentProducer::save_state_on_exit() noexcept {
  try {
    save_state();
  } catch (const std::exception& e) {
    NUV_DEBUG(logger(), std::string("The state could not be saved on the way out: ") + e.what());
  } catch (...) {
  }
}

// ---- state file and resume ----

void SegmentProducer::load_state() {
  work_pool_ = RangeSet({ByteRange{0, *download_.size(), std::nullopt}});
  completed_.clear();
  size_complete_ = 0;
  total_tasks_ = 0;
  const bool fresh = !recover_intervals();
  if (fresh) {
    completed_.clear();
    size_complete_ = 0;
    work_pool_ = RangeSet({ByteRange{0, *download_.size(), std::nullopt}});
    download_.setup_file();
  } else {
    NUV_DEBUG(logger(), "State loaded successfully");
  }
  if (done_) return;
  size_kept_ = size_complete_;
  if (download_.check_file_md5sum() && !prefix_md5_) {
    prefix_md5_ = std::make_unique<Md5>();
    hashed_upto_ = prefix_start_ = 0;
  }
  if (fresh) {
    // No older download's state may be mistaken for this one's.
    for (const std::string& path : {download_.state_path(), journal_path()})
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw LocalIoError(local_io_message(errno, path));
  } else if (state_changed_) {
    // The full form now: it takes in the journal and drops the chunks that failed their check.
    save_state();
  }
}

std::optional<RangeSet> SegmentProducer::read_recorded_state() {
  const std::string state_path = download_.state_path();
  // A run killed before its first full save leaves only the journal.
  const auto journal = read_journal(journal_path(), *download_.size());
  const bool has_journal = journal && !journal->empty();
  if (!regular_file_at(state_path) && !has_journal) {
    NUV_DEBUG(logger(), "State file " + state_path + " does not exist. Beginning new download...");
    return std::nullopt;
  }
  NUV_DEBUG(logger(), "Found state file " + state_path + ", attempting to resume download");
  try {
    RangeSet loaded;
    if (regular_file_at(state_path)) {
      const std::string text = read_file(state_path);
      try {
        loaded = decode_state(text);
      } catch (const StateDecodeError&) {
        throw StateDecodeError("Bad save state: " + state_path);
      }
      // Ranges past the end belong to some other file of that name.
      for (const auto& m : loaded)
        if (m.end > *download_.size()) throw StateDecodeError("Bad save state: " + state_path);
    }
    if (has_journal) {
      NUV_DEBUG(logger(), std::to_string(journal->size()) + " chunk records found in " + journal_path());
      apply_journal(loaded, *journal);
      state_changed_ = true;
    }
    return loaded;
  } catch (const std::exception& e) {
    NUV_ERROR(logger(), std::string("Unable to resume file state: ") + e.what() + ", will restart entire download");
    return std::nullopt;
  }
}

bool SegmentProducer::final_file_is_good(const std::string& path) {
  NUV_DEBUG(logger(), "A file named " + path + " found, will attempt to validate file");
  if (!is_complete(path)) {
    NUV_WARNING(logger(), "Downloaded file is not complete, proceeding to restart entire download");
    return false;
  }
  try {
    validate_file_md5sum(download_, path);
  } catch (const std::exception& e) {
    NUV_ERROR(logger(), log::strip_whitespace("MD5 check of downloaded file failed due to following reason: " +
                                   std::string(e.what()) + ". Proceeding to restart entire download"));
    return false;
  }
  NUV_DEBUG(logger(), "File is complete, will not attempt to re-download file.");
  return true;
}

bool SegmentProducer::recover_intervals() {
  auto recorded = read_recorded_state();
  if (!recorded) return false;
  completed_ = std::move(*recorded);
  const std::string path = download_.path();
  if (regular_file_at(path)) {
    if (!final_file_is_good(path)) return false;
    done_ = true;
    work_pool_.clear();
    return true;
  }
  const std::string temp_path = download_.temp_path();
  if (!regular_file_at(temp_path)) {
    NUV_DEBUG(logger(), "State file exists but no previous partial file " + temp_path +
                            " detected. Restarting entire download.");
    return false;
  }
  NUV_DEBUG(logger(), "Partial file " + temp_path + " detected. Validating already downloaded segments");
  validate_segment_md5sums(temp_path);
  NUV_DEBUG(logger(), "Segments checksum validation complete");
  size_complete_ = integrate(completed_);
  NUV_DEBUG(logger(), "size complete: " + std::to_string(size_complete_));
  for (const auto& m : completed_) work_pool_.cut(m.begin, m.end);
  return true;
}

void SegmentProducer::validate_segment_md5sums(const std::string& path) {
  if (!segment_md5sums_) return;
  std::vector<ByteRange> chunks = completed_.items();
  NUV_DEBUG(logger(), "Checksumming " + download_.url() + ":");
  for (const auto& chunk : chunks) {
    if (!chunk.digest) {
      NUV_ERROR(logger(), log::strip_whitespace("User opted to check segment md5sums on restart. Previous download did not "
                                     "record segment md5sums (--no-segment-md5sums)."));
      return;
    }
  }
  std::unique_ptr<log::ProgressBar> bar;
  if (bars_)
    bar = log::get_percentage_pbar(static_cast<std::int64_t>(chunks.size()),
                                   "Checking " + download_.name().value_or(download_.url()));
  VerifyOptions options;
  options.threads = n_procs_;
  // Chunks of an earlier release are read through MD5 anyway, so the good ones that start the
  // file also start the whole-file digest. Fast digests are checked alone: the whole-file MD5
  // of the kept bytes then follows the transfer, and new ranges are asked for sooner.
  options.prefix_digest = download_.check_file_md5sum() &&
                          std::any_of(chunks.begin(), chunks.end(),
                                      [](const ByteRange& c) { return c.digest_kind == DigestKind::MD5; });
  if (bar) options.progress = [&bar](std::int64_t examined) { bar->update(examined); };
  VerifyResult result;
  try {
    result = verify_chunks(path, chunks, options);
  } catch (...) {
    if (bar) bar->finish();
    throw;
  }
  if (bar) bar->finish();
  for (const auto& chunk : result.corrupt) {
    NUV_DEBUG(logger(), "Redownloading corrupt segment " + chunk.to_string() + ".");
    completed_.remove(chunk);
    state_changed_ = true;
  }
  // Chunks of an earlier release's state keep their place with the digest this release records.
  for (const auto& chunk : result.rehashed) {
    completed_.add(chunk);
    state_changed_ = true;
  }
  if (result.prefix_md5) {
    prefix_md5_ = std::move(result.prefix_md5);
    hashed_upto_ = prefix_start_ = result.prefix_end;
  }
  if (!result.corrupt.empty())
    NUV_WARNING(logger(), "Redownloading " + std::to_string(result.corrupt.size()) + " corrupt segments.");
}

bool SegmentProducer::is_complete(const std::string& file_path) const {
  return integrate(completed_) == *download_.size() && check_file_existence_and_size(file_path, *download_.size());
}

std::string SegmentProducer::journal_path() const { return download_.journal_path(); }

void SegmentProducer::save_state() {
  const auto started = std::chrono::steady_clock::now();
  try {
    // The temporary file's prefix keeps the suffix of earlier releases' state files.
    AtomicFile file(std::filesystem::absolute(download_.state_path()).string(), ".florn_");
    const std::string text = encode_state(completed_);
    file.write(text);
    file.commit();
    state_bytes_ += static_cast<std::int64_t>(text.size());
    // Everything the journal held is in the full form now.
    journal_.reset();
    if (::unlink(journal_path().c_str()) != 0 && errno != ENOENT)
      throw LocalIoError(local_io_message(errno, journal_path()));
    unsaved_.clear();
    unsaved_bytes_ = 0;
    state_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  } catch (const std::exception& e) {
    NUV_ERROR(logger(), std::string("Unable to save state: ") + e.what());
    throw;
  }
}

void SegmentProducer::save_progress(const std::vector<ByteRange>& batch) {
  try {
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t before = journal_ ? journal_->bytes_written() : 0;
    if (!journal_) journal_ = std::make_unique<JournalWriter>(journal_path(), *download_.size());
    journal_->append(batch);
    state_bytes_ += journal_->bytes_written() - before;
    state_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  } catch (const std::exception& e) {
    NUV_ERROR(logger(), std::string("Unable to save state: ") + e.what());
    throw;
  }
}

}  // namespace nuv::engine
