#include "engine/segment_producer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/interrupt.h"
#include "common/mapped_file.h"
#include "engine/state_file.h"
#include "engine/utils.h"
#include "log/log.h"

namespace nuv::engine {
namespace {

log::Logger& logger() { return log::get_logger("segment"); }

// The bytes of [begin, end) of a mapped file, clamped to what the file holds.
std::string_view bytes_of(const MappedFile& map, std::int64_t begin, std::int64_t end) {
  const auto size = static_cast<std::int64_t>(map.size());
  const auto b = static_cast<size_t>(std::clamp<std::int64_t>(begin, 0, size));
  const auto e = static_cast<size_t>(std::clamp<std::int64_t>(end, 0, size));
  return map.view().substr(b, e > b ? e - b : 0);
}

}  // namespace

SegmentProducer::SegmentProducer(DownloadStream& download_, int n_procs_, const EngineOptions& options)
    : download(download_),
      n_procs(std::max(1, n_procs_)),
      save_interval_(std::max<std::int64_t>(1, options.save_interval)),
      segment_md5sums_(options.segment_md5sums),
      kind_(options.workers) {
  if (!download.size) throw std::logic_error("a segmented download needs the file's size");
  load_state();
  if (done) return;
  setup_pbar();
  setup_work();
  schedule();
  pool_ = WorkerPool::create(kind_, segments);
  if (download.check_file_md5sum) prefix_md5_ = std::make_unique<Md5>();
}

SegmentProducer::~SegmentProducer() = default;

void SegmentProducer::setup_pbar() { pbar = log::get_file_transfer_pbar(download.url, *download.size, "Downloading", download.name.value_or(download.url)); }

void SegmentProducer::setup_work() {
  std::int64_t missing = integrate(work_pool);
  // Fewer missing bytes than workers still gives segments of at least one byte.
  block_size = std::max<std::int64_t>(1, missing / n_procs);
  total_tasks = 0;
  for (const auto& m : work_pool) total_tasks += (m.length() + block_size - 1) / block_size;
  NUV_DEBUG(logger(), "Total number of tasks: " + std::to_string(total_tasks));
}

std::optional<ByteRange> SegmentProducer::get_next_interval() {
  if (work_pool.empty()) return std::nullopt;
  const ByteRange& first = *work_pool.begin();
  ByteRange segment{first.begin, std::min(first.end, first.begin + block_size), std::nullopt};
  work_pool.cut(segment.begin, segment.end);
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
    segments.push_back(*segment);
  }
}

void SegmentProducer::start_workers(WorkerPool::Job job) {
  if (done || !pool_) return;
  int n = static_cast<int>(std::min<std::int64_t>(n_procs, total_tasks));
  if (!job) {
    DownloadStream* stream = &download;
    job = [stream](const ByteRange& segment, CompletionQueue& q) { stream->write_segment(segment, q); };
  }
  pool_->start(n, std::move(job));
}

void SegmentProducer::print_progress() {
  if (!pbar) return;
  try {
    pbar->update(std::min(pbar->maximum(), size_complete));
  } catch (const std::exception& e) {
    NUV_DEBUG(logger(), std::string("Unable to update pbar: ") + e.what());
  }
}

void SegmentProducer::advance_prefix_hash() {
  if (!prefix_md5_) return;
  std::vector<char> buffer;
  UniqueFd fd;
  for (;;) {
    // The member that starts where the hashed prefix ends, if any.
    auto it = completed.first_from(hashed_upto_);
    if (it == completed.end() || it->begin != hashed_upto_) break;
    if (!fd) {
      fd.reset(::open(download.temp_path().c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) {
        prefix_md5_.reset();  // the whole-file check reads the file itself
        return;
      }
      buffer.resize(static_cast<size_t>(std::min<std::int64_t>(4 * MB, std::max<std::int64_t>(it->length(), MB))));
    }
    std::int64_t pos = it->begin;
    const std::int64_t end = it->end;
    while (pos < end) {
      size_t want = static_cast<size_t>(std::min<std::int64_t>(end - pos, static_cast<std::int64_t>(buffer.size())));
      ssize_t n = ::pread(fd.get(), buffer.data(), want, pos);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        prefix_md5_.reset();  // the whole-file check reads the file itself
        return;
      }
      prefix_md5_->update(std::string_view(buffer.data(), static_cast<size_t>(n)));
      pos += n;
    }
    hashed_upto_ = end;
  }
  if (hashed_upto_ == *download.size) {
    download.transfer_md5sum = prefix_md5_->hex_digest();
    prefix_md5_.reset();
  }
}

void SegmentProducer::wait_for_completion() {
  if (!pool_) return;
  std::int64_t since_save = 0;
  std::int64_t count = 0;
  const std::int64_t interval = save_interval_;
  try {
    if (total_tasks > 0 && prefix_md5_) advance_prefix_hash();
    while (count != total_tasks) {
      while (since_save < interval) {
        CompletionItem item = pool_->next();
        if (item.task_done) {
          if (++count == total_tasks) break;
          continue;
        }
        completed.add(item.chunk);
        size_complete += item.chunk.length();
        since_save += item.chunk.length();
        print_progress();
        if (prefix_md5_ && item.chunk.begin == hashed_upto_) advance_prefix_hash();
      }
      since_save = 0;
      save_state();
    }
  } catch (...) {
    finish_download(true);
    throw;
  }
  finish_download(false);
}

void SegmentProducer::finish_download(bool abort) {
  if (pool_) {
    NUV_DEBUG(logger(), "Waiting for children to report");
    pool_->finish(abort);
  }
  if (pbar) pbar->finish();
}

// ---- state file and resume ----

void SegmentProducer::load_state() {
  work_pool = RangeSet({ByteRange{0, *download.size, std::nullopt}});
  completed.clear();
  size_complete = 0;
  total_tasks = 0;
  if (!recover_intervals()) {
    download.setup_file();
    completed.clear();
  } else {
    NUV_DEBUG(logger(), "State loaded successfully");
  }
}

bool SegmentProducer::recover_intervals() {
  const std::string state_path = download.state_path();
  const std::string path = download.path();
  const std::string temp_path = download.temp_path();
  if (!regular_file_at(state_path)) {
    NUV_DEBUG(logger(), "State file " + state_path + " does not exist. Beginning new download...");
    return false;
  }
  NUV_DEBUG(logger(), "Found state file " + state_path + ", attempting to resume download");
  try {
    std::ifstream in(state_path, std::ios::binary);
    if (!in) throw LocalIoError(local_io_message(errno, state_path));
    std::stringstream ss;
    ss << in.rdbuf();
    RangeSet loaded;
    try {
      loaded = decode_state(ss.str());
    } catch (const StateDecodeError&) {
      throw std::runtime_error("Bad save state: " + state_path);
    }
    // Ranges past the end belong to some other file of that name.
    for (const auto& m : loaded)
      if (m.end > *download.size) throw std::runtime_error("Bad save state: " + state_path);
    completed = std::move(loaded);
  } catch (const std::exception& e) {
    NUV_ERROR(logger(), std::string("Unable to resume file state: ") + e.what() + ", will restart entire download");
    return false;
  }

  if (regular_file_at(path)) {
    NUV_DEBUG(logger(), "A file named " + path + " found, will attempt to validate file");
    if (!is_complete(path)) {
      NUV_WARNING(logger(), "Downloaded file is not complete, proceeding to restart entire download");
      return false;
    }
    try {
      validate_file_md5sum(download, path);
    } catch (const std::exception& e) {
      NUV_ERROR(logger(), log::strip_whitespace("MD5 check of downloaded file failed due to following reason: " +
                                     std::string(e.what()) + ". Proceeding to restart entire download"));
      return false;
    }
    NUV_DEBUG(logger(), "File is complete, will not attempt to re-download file.");
    done = true;
    work_pool.clear();
    return true;
  }
  if (!regular_file_at(temp_path)) {
    NUV_DEBUG(logger(), "State file exists but no previous partial file " + temp_path +
                            " detected. Restarting entire download.");
    return false;
  }
  NUV_DEBUG(logger(), "Partial file " + temp_path + " detected. Validating already downloaded segments");
  validate_segment_md5sums(temp_path);
  NUV_DEBUG(logger(), "Segments checksum validation complete");
  size_complete = integrate(completed);
  NUV_DEBUG(logger(), "size complete: " + std::to_string(size_complete));
  for (const auto& m : completed) work_pool.cut(m.begin, m.end);
  return true;
}

void SegmentProducer::validate_segment_md5sums(const std::string& path) {
  if (!segment_md5sums_) return;
  std::vector<ByteRange> chunks = completed.items();
  NUV_DEBUG(logger(), "Checksumming " + download.url + ":");
  auto bar = log::get_percentage_pbar(static_cast<std::int64_t>(chunks.size()), "Checking " + download.name.value_or(download.url));
  MappedFile map(path);
  std::int64_t corrupt = 0;
  std::int64_t examined = 0;
  for (const auto& chunk : chunks) {
    check_interrupt();
    NUV_DEBUG(logger(), "Checking segment md5: " + chunk.to_string());
    if (!chunk.md5sum) {
      NUV_ERROR(logger(), log::strip_whitespace("User opted to check segment md5sums on restart. Previous download did not "
                                     "record segment md5sums (--no-segment-md5sums)."));
      bar->finish();
      return;
    }
    std::string actual = md5_hex(bytes_of(map, chunk.begin, chunk.end));
    if (actual != *chunk.md5sum) {
      NUV_DEBUG(logger(), "Redownloading corrupt segment " + chunk.to_string() + ", " + actual + ".");
      ++corrupt;
      completed.remove(chunk);
    }
    bar->update(++examined);
  }
  bar->finish();
  if (corrupt > 0) NUV_WARNING(logger(), "Redownloading " + std::to_string(corrupt) + " corrupt segments.");
}

bool SegmentProducer::check_file_exists_and_size(const std::string& file_path) const {
  return check_file_existence_and_size(file_path, *download.size);
}

bool SegmentProducer::is_complete(const std::string& file_path) const {
  return integrate(completed) == *download.size && check_file_exists_and_size(file_path);
}

void SegmentProducer::save_state() {
  try {
    // The temporary file's prefix keeps the suffix of earlier releases' state files.
    AtomicFile file(std::filesystem::absolute(download.state_path()).string(), ".florn_");
    file.write(encode_state(completed));
    file.commit();
  } catch (const std::exception& e) {
    NUV_ERROR(logger(), std::string("Unable to save state: ") + e.what());
    throw;
  }
}

}  // namespace nuv::engine
