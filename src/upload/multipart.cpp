// The multipart upload: initiate, list, send parts from a pool of threads, complete; and the
// guard that saves the resume file when a step fails.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/interrupt.h"
#include "log/log.h"
#include "log/progress.h"
#include "upload/client.h"
#include "upload/manifest.h"

namespace nuv::upload {

namespace {

log::Logger& logger() { return log::get_logger("upload-client"); }

// A read-only map of one part, released with its file descriptor.
class PartMap {
 public:
  PartMap(const std::string& path, long long offset, long long length) : length_(static_cast<size_t>(length)) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Cannot open '" + path + "'");
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw std::system_error(errno, std::generic_category(), "Cannot read '" + path + "'");
    // Touching a map beyond the end of the file kills the process, so a file that shrank
    // since it was resolved fails this part instead.
    if (st.st_size < offset + length) throw std::runtime_error("The file '" + path + "' became shorter");
    void* p = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset));
    if (p == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "Cannot map '" + path + "'");
    data_ = static_cast<const char*>(p);
    ::madvise(p, length_, MADV_SEQUENTIAL);
  }
  ~PartMap() {
    if (data_) ::munmap(const_cast<char*>(data_), length_);
    if (fd_ >= 0) ::close(fd_);
  }
  PartMap(const PartMap&) = delete;
  PartMap& operator=(const PartMap&) = delete;
  // Hands the part out block by block, releasing pages already sent from this process's
  // resident set, so memory stays near one block per part in flight rather than the whole part.
  size_t read(char* buffer, size_t max) {
    const size_t n = std::min(max, length_ - sent_);
    std::memcpy(buffer, data_ + sent_, n);
    sent_ += n;
    const size_t page = static_cast<size_t>(page_size());
    const size_t done = sent_ / page * page;
    if (done - released_ >= RELEASE_STEP || (sent_ == length_ && done > released_)) {
      ::madvise(const_cast<char*>(data_) + released_, done - released_, MADV_DONTNEED);
      released_ = done;
    }
    return n;
  }

 private:
  static constexpr size_t RELEASE_STEP = 1 << 20;
  int fd_ = -1;
  const char* data_ = nullptr;
  size_t length_;
  size_t sent_ = 0;
  size_t released_ = 0;
};

struct PartTask {
  long long part_number;
  long long offset;
  long long length;
};

enum class Outcome { Stored, Failed, Interrupted };

struct PartResult {
  long long part_number;
  Outcome outcome;
};

}  // namespace

bool upload_multipart(const std::string& file_path, long long offset, long long length,
                      const std::string& url, const std::string& upload_id, long long part_number,
                      const net::Headers& headers, bool verify) {
  const std::string n = std::to_string(part_number);
  int tries = MAX_RETRIES;
  while (tries > 0) {
    check_interrupt();
    NUV_DEBUG(logger(), "Start upload part " + n);
    try {
      net::Response response;
      {
        PartMap map(file_path, offset, length);
        NUV_DEBUG(logger(), "Making http request for part " + n);
        net::Request r;
        r.method = "PUT";
        r.url = url + "?uploadId=" + upload_id + "&partNumber=" + n;
        r.headers = headers;
        r.verify = verify;
        r.read_timeout_seconds = 0;
        r.body_reader = [&map](char* buffer, size_t max) { return map.read(buffer, max); };
        r.body_length = length;
        response = net::perform(r);
      }
      NUV_DEBUG(logger(), "Done making http request for part " + n);
      if (response.status == 200) {
        NUV_DEBUG(logger(), "Finish upload part " + n);
        return true;
      }
      sleep_interruptible(get_sleep_time(tries));
      --tries;
      NUV_DEBUG(logger(), "Retry upload part " + n + ", " + printable(response.body));
    } catch (const std::exception& e) {
      NUV_DEBUG(logger(), "Part " + n + " attempt failed: " + e.what());
      sleep_interruptible(get_sleep_time(tries));
      --tries;
    }
  }
  return false;
}

void NUVUploadClient::multipart_upload() {
  if (!initiate()) return;
  handle_multipart([this] {
    check_multipart();
    upload_parts();
    check_multipart();
    complete();
  });
}

bool NUVUploadClient::initiate() {
  if (upload_id) return true;
  const net::Response response = net::perform(request("POST", *url + "?uploads"));
  if (response.status == 200) {
    XMLResponse xml(response.body);
    upload_id = xml.get_key("UploadId");
    if (!upload_id) throw std::runtime_error("The answer to the start of the multipart upload holds no UploadId");
    NUV_INFO(logger(), "Start multipart upload. UploadId: " + *upload_id);
    return true;
  }
  NUV_ERROR(logger(), "Fail to initiate multipart upload: " + printable(response.body));
  return false;
}

const Multiparts* NUVUploadClient::list_parts() {
  const net::Response response = net::perform(request("GET", *url + "?uploadId=" + upload_id.value_or("")));
  if (response.status == 200) {
    multiparts.emplace(XMLResponse(response.body));
    return &*multiparts;
  }
  if (response.status == 400 || response.status == 403) throw std::runtime_error(printable(response.body));
  return nullptr;
}

void NUVUploadClient::check_multipart() {
  int tries = MAX_RETRIES;
  while (tries > 0) {
    if (list_parts()) return;
    --tries;
    sleep_interruptible(get_sleep_time(tries));
  }
  throw std::runtime_error("Can't find multipart upload with upload id " + upload_id.value_or(""));
}

void NUVUploadClient::upload_parts() {
  completed = 0;
  total_parts = 0;
  const long long size = *file_size;
  const long long part_count = (size + upload_part_size - 1) / upload_part_size;
  std::vector<PartTask> tasks;
  for (long long i = 0; i < part_count; ++i) {
    const long long offset = i * upload_part_size;
    const long long number = i + 1;
    if (multiparts && multiparts->uploaded(number)) continue;
    tasks.push_back({number, offset, std::min(size - offset, upload_part_size)});
  }
  if (tasks.empty()) return;
  total_parts = static_cast<long long>(tasks.size());
  if (processes < 1) throw std::runtime_error("The number of processes must be at least 1, not " + std::to_string(processes));
  auto bar = log::get_percentage_pbar(total_parts, log::path_label(*file_path));

  // Workers take tasks in part order and post one result each; the main thread alone counts
  // them and moves the bar. Every worker is joined before this function returns.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<PartResult> results;
  size_t workers_left = 0;
  std::atomic<size_t> next{0};
  const std::string target = *url;
  const std::string id = *upload_id;
  const std::string path = *file_path;
  {
    std::vector<std::jthread> workers;
    const size_t count = std::min(static_cast<size_t>(processes), tasks.size());
    workers_left = count;
    auto post = [&](std::optional<PartResult> result, bool last) {
      std::lock_guard<std::mutex> lock(mutex);
      if (result) results.push_back(*result);
      if (last) --workers_left;
      ready.notify_one();
    };
    auto work = [&] {
      for (;;) {
        if (interrupt_requested()) break;
        const size_t i = next.fetch_add(1);
        if (i >= tasks.size()) break;
        const PartTask& t = tasks[i];
        Outcome outcome;
        try {
          outcome = upload_multipart(path, t.offset, t.length, target, id, t.part_number, headers, verify)
                        ? Outcome::Stored
                        : Outcome::Failed;
        } catch (const Interrupted&) {
          outcome = Outcome::Interrupted;
        } catch (...) {
          outcome = Outcome::Failed;
        }
        post(PartResult{t.part_number, outcome}, false);
      }
      post(std::nullopt, true);
    };
    try {
      for (size_t w = 0; w < count; ++w) workers.emplace_back(work);
    } catch (...) {
      // Threads that did start must end before the shared state goes away.
      next.store(tasks.size());
      std::lock_guard<std::mutex> lock(mutex);
      workers_left = workers.size();
      throw;
    }

    bool interrupted = false;
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return !results.empty() || workers_left == 0; });
      if (results.empty()) break;
      const PartResult r = results.front();
      results.pop_front();
      lock.unlock();
      const std::string n = std::to_string(r.part_number);
      if (r.outcome == Outcome::Stored) {
        NUV_DEBUG(logger(), "Part: " + n + " is done");
        ++completed;
        bar->update(completed);
      } else if (r.outcome == Outcome::Failed) {
        NUV_WARNING(logger(), "Part: " + n + " failed");
      } else {
        interrupted = true;
      }
    }
    if (interrupted || interrupt_requested()) throw Interrupted{};
  }
  bar->finish();
}

void NUVUploadClient::complete() {
  check_multipart();
  if (completed != total_parts)
    throw std::runtime_error("Multipart upload failed for file " + node_id.value_or("") + ":\n" +
                             std::string(16, ' ') + "completed parts: " + std::to_string(completed) +
                             ", total parts: " + std::to_string(total_parts) + ", please try to resume");
  const std::string document = multiparts->to_xml();
  std::string last_body;
  int tries = MAX_RETRIES;
  while (tries > 0) {
    net::Request r = request("POST", *url + "?uploadId=" + *upload_id);
    r.body = document;
    const net::Response response = net::perform(r);
    if (response.status == 200) {
      NUV_INFO(logger(), "Multipart upload finished for file " + node_id.value_or(""));
      return;
    }
    last_body = response.body;
    --tries;
    sleep_interruptible(get_sleep_time(tries));
  }
  throw std::runtime_error("Multipart upload complete failed: " + printable(last_body));
}

void NUVUploadClient::handle_multipart(const std::function<void()>& steps) {
  try {
    steps();
  } catch (const std::exception& e) {
    NUV_WARNING(logger(), "Saving unfinished upload file");
    if (upload_id && !incompleted.empty()) incompleted.front()["upload_id"] = *upload_id;
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& entry : incompleted) entries.push_back(entry);
    write_resume_file(resume_path, entries);
    NUV_INFO(logger(), "Saved to " + resume_path);
    NUV_ERROR(logger(), "Failure: " + std::string(e.what()));
    return;
  }
  upload_id.reset();
  cleanup();
}

}  // namespace nuv::upload
