#include "engine/prefix_hasher.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "common/unique_fd.h"

namespace nuv::engine {
namespace {

// Mapped at a time: large enough that mapping costs little, small enough that the mapped
// pages add little to the process's resident size.
constexpr std::int64_t WINDOW_BYTES = 16 << 20;
// Hashed between looks at whether to stop.
constexpr std::int64_t STEP_BYTES = 4 << 20;

std::int64_t page_size() {
  static const std::int64_t size = std::max<long>(4096, ::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

PrefixHasher::PrefixHasher(std::string path, std::int64_t size, std::unique_ptr<Md5> digest, std::int64_t from)
    : path_(std::move(path)), size_(size), digest_(std::move(digest)), ready_(from), hashed_(from) {}

PrefixHasher::~PrefixHasher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PrefixHasher::advance_to(std::int64_t end) {
  {
    std::lock_guard lock(mutex_);
    ready_ = std::max(ready_, std::min(end, size_));
    if (!started_) {
      started_ = true;
      thread_ = std::thread([this] { run(); });
    }
  }
  changed_.notify_all();
}

std::int64_t PrefixHasher::hashed() const {
  std::lock_guard lock(mutex_);
  return hashed_;
}

std::optional<PrefixHasher::Result> PrefixHasher::finish() {
  advance_to(size_);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ended_; });
  if (failed_ || hashed_ != size_ || !identity_) return std::nullopt;
  return Result{digest_->hex_digest(), *identity_};
}

bool PrefixHasher::hash_window(int fd, std::int64_t begin, std::int64_t end) {
  const std::int64_t base = begin / page_size() * page_size();
  const auto length = static_cast<size_t>(end - base);
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, static_cast<off_t>(base));
  if (map == MAP_FAILED) return false;
  const char* bytes = static_cast<const char*>(map);
  bool whole = true;
  for (std::int64_t at = begin; at < end;) {
    const std::int64_t step = std::min(STEP_BYTES, end - at);
    digest_->update(std::string_view(bytes + (at - base), static_cast<size_t>(step)));
    at += step;
    std::lock_guard lock(mutex_);
    hashed_ = at;
    if (stop_) {
      whole = at == end;
      break;
    }
  }
  ::munmap(map, length);
  return whole;
}

void PrefixHasher::run() {
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  auto fail = [&] {
    std::lock_guard lock(mutex_);
    failed_ = true;
  };
  if (!fd) {
    fail();
  } else {
    for (;;) {
      std::int64_t begin = 0, end = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || ready_ > hashed_ || hashed_ == size_; });
        if (stop_) break;
        if (hashed_ == size_) {
          lock.unlock();
          // Bound to the file hashed: no file that later takes its name may pass with this
          // digest.
          auto identity = file_identity(fd.get());
          lock.lock();
          identity_ = identity;
          break;
        }
        begin = hashed_;
        end = std::min(ready_, begin + WINDOW_BYTES);
      }
      try {
        if (!hash_window(fd.get(), begin, end)) {
          fail();
          break;
        }
      } catch (...) {
        fail();
        break;
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

}  // namespace nuv::engine
