#include "engine/chunk_verifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/interrupt.h"
#include "common/thread_pool.h"
#include "engine/chunk_digest.h"

namespace nuv::engine {
namespace {

// Reads [begin, end) in blocks, handing each to `sink`; false when the file ends early or a
// read fails (the chunk then counts as damaged).
template <class Sink>
bool read_blocks(int fd, std::int64_t begin, std::int64_t end, std::vector<char>& buffer, const Sink& sink) {
  try {
    read_range(fd, begin, end, buffer, sink, "");
    return true;
  } catch (const LocalIoError&) {
    return false;
  }
}

// What one chunk is read through: a hash of its recorded kind and, for a chunk of an earlier
// release, the fast one as well.
struct ChunkCheck {
  explicit ChunkCheck(const ByteRange& chunk) : own(chunk.digest_kind) {
    if (chunk.digest_kind != DigestKind::XXH3) fresh.emplace();
  }
  void update(std::string_view piece) {
    own.update(piece);
    if (fresh) fresh->update(piece);
  }
  ChunkHash own;
  std::optional<ChunkHash> fresh;
};

// The shared state of one verification pass.
class Pass {
 public:
  Pass(int fd, const std::vector<ByteRange>& chunks, const VerifyOptions& options)
      : fd_(fd), chunks_(chunks), options_(options) {
    // The chunks that start the file without a gap; only they can feed the whole-file digest.
    if (options.prefix_digest) {
      std::int64_t pos = 0;
      while (prefix_chunks_ < chunks.size() && chunks[prefix_chunks_].begin == pos) pos = chunks[prefix_chunks_++].end;
      prefix_md5_ = std::make_unique<Md5>();
    }
    corrupt_flags_.assign(chunks.size(), 0);
    fresh_digests_.resize(chunks.size());
  }

  // One worker's share: chunks taken in turn until none is left. The last worker to end
  // wakes the caller; a worker that fails stops the others, none waits for its turn for ever.
  void work() {
    try {
      take_chunks();
    } catch (...) {
      stop();
      worker_ended();
      throw;
    }
    worker_ended();
  }

  // Waits until every worker has ended or Ctrl-C arrives, reporting the chunks examined about
  // every tenth of a second; on Ctrl-C the workers are told to stop.
  void watch(int workers) {
    std::unique_lock lock(ended_mutex_);
    std::int64_t shown = -1;
    while (ended_ < workers && !interrupt_requested()) {
      ended_cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return ended_ >= workers; });
      if (options_.progress && examined() != shown) {
        lock.unlock();
        options_.progress(shown = examined());
        lock.lock();
      }
    }
    if (ended_ < workers) stop();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);  // no waiter misses it between its test and its wait
      stop_.store(true);
    }
    turn_.notify_all();
  }
  std::int64_t examined() const { return examined_.load(); }

  VerifyResult result() {
    VerifyResult out;
    for (size_t i = 0; i < chunks_.size(); ++i) {
      if (corrupt_flags_[i]) out.corrupt.push_back(chunks_[i]);
      else if (!fresh_digests_[i].empty())
        out.rehashed.push_back(ByteRange{chunks_[i].begin, chunks_[i].end, fresh_digests_[i], DigestKind::XXH3});
    }
    if (prefix_md5_) {
      out.prefix_md5 = std::move(prefix_md5_);
      out.prefix_end = prefix_end_;
    }
    return out;
  }

 private:
  void take_chunks() {
    std::vector<char> buffer(static_cast<size_t>(std::max<std::int64_t>(options_.block_size, 4096)));
    std::string whole;  // a small prefix chunk kept until its turn to feed the whole-file digest
    for (;;) {
      if (stop_.load() || interrupt_requested()) return;
      const size_t i = next_.fetch_add(1);
      if (i >= chunks_.size()) return;
      const ByteRange& chunk = chunks_[i];
      const bool in_prefix = i < prefix_chunks_;
      bool ok;
      if (!in_prefix) {
        ok = check(i, buffer, nullptr);
      } else if (chunk.length() <= static_cast<std::int64_t>(buffer.size())) {
        // Read and check it now; feed it once every chunk before it has been fed.
        whole.clear();
        ChunkCheck hashes(chunk);
        ok = read_blocks(fd_, chunk.begin, chunk.end, buffer, [&](std::string_view piece) {
          hashes.update(piece);
          whole.append(piece);
        });
        ok = ok && finish(i, hashes);
        if (!wait_turn(i)) {
          mark(i, ok);
          continue;
        }
        if (ok) prefix_md5_->update(whole);
        end_turn(i, ok, ok);
      } else {
        // Too big to hold: wait for its turn and feed it while it is read.
        if (!wait_turn(i)) {
          mark(i, check(i, buffer, nullptr));
          continue;
        }
        ok = check(i, buffer, prefix_md5_.get());
        // Bytes that failed were fed already: the digest is of no use any more.
        end_turn(i, ok, ok);
        if (!ok) {
          std::lock_guard lock(mutex_);
          prefix_md5_.reset();
          prefix_end_ = 0;
        }
      }
      if (!in_prefix) mark(i, ok);
    }
  }

  bool check(size_t i, std::vector<char>& buffer, Md5* also) {
    const ByteRange& chunk = chunks_[i];
    ChunkCheck hashes(chunk);
    bool ok = read_blocks(fd_, chunk.begin, chunk.end, buffer, [&](std::string_view piece) {
      hashes.update(piece);
      if (also) also->update(piece);
    });
    return ok && finish(i, hashes);
  }
  // True when chunk i matches its record; keeps its fast digest when it was made anew.
  bool finish(size_t i, ChunkCheck& hashes) {
    if (hashes.own.hex_digest() != *chunks_[i].digest) return false;
    if (hashes.fresh) fresh_digests_[i] = hashes.fresh->hex_digest();
    return true;
  }
  void mark(size_t i, bool ok) {
    if (!ok) corrupt_flags_[i] = 1;
    ++examined_;
    turn_.notify_all();
  }
  void worker_ended() {
    {
      std::lock_guard lock(ended_mutex_);
      ++ended_;
    }
    ended_cv_.notify_all();
  }
  // Waits until chunk i may feed the whole-file digest; false once the digest has ended
  // before it (a damaged chunk) or the pass stops.
  bool wait_turn(size_t i) {
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return fed_ == i || prefix_broken_ || stop_.load(); });
    return fed_ == i && !prefix_broken_ && prefix_md5_ && !stop_.load();
  }
  void end_turn(size_t i, bool ok, bool fed) {
    {
      std::lock_guard lock(mutex_);
      if (fed) {
        fed_ = i + 1;
        prefix_end_ = chunks_[i].end;
      } else {
        prefix_broken_ = true;
      }
    }
    mark(i, ok);
  }

  int fd_;
  const std::vector<ByteRange>& chunks_;
  const VerifyOptions& options_;
  size_t prefix_chunks_ = 0;
  std::unique_ptr<Md5> prefix_md5_;
  std::int64_t prefix_end_ = 0;
  std::vector<char> corrupt_flags_;  // one writer per index
  std::vector<std::string> fresh_digests_;  // likewise
  std::atomic<size_t> next_{0};
  std::atomic<std::int64_t> examined_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable turn_;
  size_t fed_ = 0;
  bool prefix_broken_ = false;
  std::mutex ended_mutex_;
  std::condition_variable ended_cv_;
  int ended_ = 0;  // workers that have returned
};

}  // namespace

VerifyResult verify_chunks(const std::string& path, const std::vector<ByteRange>& chunks, const VerifyOptions& options) {
  UniqueFd fd = open_file(path, O_RDONLY | O_CLOEXEC);
  Pass pass(fd.get(), chunks, options);
  const int n = static_cast<int>(std::clamp<std::int64_t>(options.threads, 1, std::max<std::int64_t>(1, static_cast<std::int64_t>(chunks.size()))));
  std::vector<std::future<void>> workers;
  {
    ThreadPool pool(static_cast<size_t>(n));
    for (int t = 0; t < n; ++t) workers.push_back(pool.submit([&pass] { pass.work(); }));
    // The calling thread reports progress and watches for Ctrl-C while the workers read.
    pass.watch(n);
  }  // every worker has returned once the pool is gone
  // After Ctrl-C a worker may never have started; its future holds no result.
  check_interrupt();
  for (auto& worker : workers) worker.get();
  if (options.progress) options.progress(pass.examined());
  return pass.result();
}

}  // namespace nuv::engine
