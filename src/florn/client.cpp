/*
 * Downloads a list of URLs one after another and collects successes and error texts in one result.
 * Each URL gets a DownloadStream; when its size is known and not zero, a SegmentProducer fetches
 * it with several workers, otherwise a single request writes the body straight to the final path.
 * The checksum step follows, and only then does a partial file lose its extension. A
 * std::exception from one URL is recorded and the next URL is tried.
 */
#include "florn/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/errors.h"
#include "florn/segment_producer.h"
#include "florn/utils.h"
#include "log/log.h"
#include "log/progress.h"

namespace nuv::florn {
namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get_logger("client"); }

// The steady clock keeps elapsed times right when the system time is changed during a download.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string expand_home(const std::string& dir) {
  if (dir.empty() || dir[0] != '~') return dir;
  // Only "~" and "~/..." are expanded; a form such as "~bob/x" is returned unchanged.
  if (dir.size() > 1 && dir[1] != '/') return dir;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + dir.substr(1);
}

std::string file_id(const std::string& url) {
  size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace

// Keeps one entry per URL: a repeated URL gets the newer text but stays at its first position, so
// errors are listed in the order they first occurred.
void ErrorMap::set(const std::string& url, const std::string& text) {
  for (auto& e : entries_)
    if (e.first == url) {
      e.second = text;
      return;
    }
  entries_.emplace_back(url, text);
}

const std::string* ErrorMap::find(const std::string& url) const {
  for (const auto& e : entries_)
    if (e.first == url) return &e.second;
  return nullptr;
}

int workers_for_size(std::int64_t size, int n_procs) {
  // Below 0.01 GB one worker; the comparison is exact in integers: size * 100 < GB.
  if (size * 100 < GB) return 1;
  // A zero or negative n_procs still gives one worker.
  return std::max(1, n_procs);
}

Client::Client(const std::string&, std::optional<std::string> token_, int n_procs_,
               std::optional<std::string> directory_, bool verify_, const EngineSettings& settings)
    : n_procs(n_procs_), token(std::move(token_)), verify(verify_), worker_kind(settings.workers) {
  // These are class-wide values, so each new Client replaces them for the whole process. A chunk
  // size or save interval that is not positive falls back to a usable one.
  DownloadStream::http_chunk_size = settings.http_chunk_size > 0 ? settings.http_chunk_size : HTTP_CHUNK_SIZE;
  DownloadStream::check_segment_md5sums = settings.segment_md5sums;
  DownloadStream::check_file_md5sum_default = settings.file_md5sum;
  SegmentProducer::save_interval = settings.save_interval > 0 ? settings.save_interval : 1;
  directory = directory_ ? expand_home(*directory_) : fs::current_path().string();
}

// Tests the directory by really creating a file in it and removing it again, so a missing folder
// or a read-only mount is found as well as missing permissions.
void Client::raise_for_write_permissions(const std::string& dir) {
  std::string pattern = (fs::path(dir) / "tmpXXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) {
    // The message drops the six placeholder characters: for "/data/tmpXXXXXX" it shows
    // '/data/tmp'.
    std::string err = std::string(std::strerror(errno)) + ": '" + pattern.substr(0, pattern.size() - 6) + "'";
    throw OSError(log::STRIP(
        "Unable to write to download to directory '" + dir + "': " + err +
        ". This error likely occurred because the program was launched from (or specified to download to) a "
        "protected directory. If you are running this executable from an archive (*.zip, *.tar.gz, etc.) then "
        "extracting it from the archive might solve this problem. Otherwise, please see documentation on how to "
        "change/specify directory."));
  }
  ::close(fd);
  ::unlink(buf.data());
}

std::string Client::fix_uri(const std::string& url) {
  if (url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0) return url;
  return "https://" + url;
}

void Client::start_timer() { start_time = now_seconds(); }

void Client::stop_timer(std::optional<std::int64_t> file_size) {
  stop_time = now_seconds();
  double elapsed = stop_time - start_time;
  if (file_size && *file_size > 0 && elapsed > 0) {
    // Decimal gigabits per second: 1,000,000,000 bytes in 4 seconds give 2.00.
    double rate = static_cast<double>(*file_size) * 8 / 1000000000.0 / elapsed;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", rate);
    NUV_DEBUG(logger(), std::string("Download complete: ") + buf + " Gbps average");
  } else {
    NUV_DEBUG(logger(), "Download complete");
  }
}

std::optional<DownloadResult> Client::download_files(const std::vector<std::string>& urls) {
  if (urls.empty()) {
    NUV_WARNING(logger(), "No file urls given.");
    return std::nullopt;
  }
  // Runs outside the per-URL try block, so an unwritable directory ends the whole call instead of
  // becoming an error for each URL.
  raise_for_write_permissions(directory);
  for (const auto& url : urls) NUV_DEBUG(logger(), "Given url: " + url);

  DownloadResult result;
  for (const auto& given : urls) {
    const std::string url = fix_uri(given);
    try {
      DownloadStream stream(url, directory, token);
      parallel_download(stream);
      std::string temp = stream.name ? stream.temp_path() : std::string();
      // True when the content still lies under its temporary name. A body fetched by the single
      // request is already at its final path and is checked there.
      bool partial = !temp.empty() && !stream.whole_body && check_regular(temp);
      validate_file_md5sum(stream, partial ? temp : stream.path());
      if (partial) remove_partial_extension(temp);
      result.downloaded.push_back(url);
    } catch (const std::exception& e) {
      result.errors.set(url, e.what());
    } catch (...) {
      // Anything not derived from std::exception ends the whole run, but the closing header is
      // still printed first.
      log::print_closing_header(url);
      throw;
    }
    log::print_closing_header(url);
  }
  for (const auto& [url, text] : result.errors) NUV_ERROR(logger(), file_id(url) + ": " + text);
  return result;
}

void Client::parallel_download(DownloadStream& stream) { download(n_procs, stream); }

void Client::download(int nprocs, DownloadStream& stream) {
  log::print_opening_header(stream.url);
  NUV_DEBUG(logger(), "Getting file information...");
  stream.init();
  // Without a positive size there are no byte ranges to share out among workers.
  if (!stream.size || *stream.size == 0) {
    standard_tcp_download(stream);
    return;
  }
  SegmentProducer producer(stream, workers_for_size(*stream.size, nprocs), worker_kind);
  // The producer can be done as soon as it is built; then no worker or timer is started.
  if (producer.done) return;
  producer.start_workers();
  start_timer();
  producer.wait_for_completion();
  stop_timer(stream.size);
  // A segment whose retries ran out leaves a gap; without the whole-file check nothing else
  // would notice, and the partial file must not take the final name.
  std::int64_t missing = *stream.size - integrate(producer.completed);
  if (missing > 0 && !stream.check_file_md5sum)
    throw std::runtime_error("The download is incomplete: " + std::to_string(missing) + " of " +
                             std::to_string(*stream.size) +
                             " bytes are missing. Run the download again to resume it.");
}

void Client::standard_tcp_download(DownloadStream& stream) {
  const std::string& url = stream.url;
  // Set before the request so that download_files() looks for the result at the final path.
  stream.whole_body = true;
  try {
    net::Request req;
    req.url = url;
    req.verify = verify;
    req.connect_timeout_seconds = MAX_TIMEOUT;
    req.read_timeout_seconds = MAX_TIMEOUT;
    int fd = -1;
    // Holds a reference, so it sees the descriptor that the header callback opens later and closes
    // it when an exception leaves this block.
    struct FdCloser {
      int& fd;
      ~FdCloser() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    std::string path;
    net::Response resp = net::stream(
        req,
        [&](const char* data, size_t n) {
          while (n > 0) {
            ssize_t w = ::write(fd, data, n);
            if (w < 0) {
              if (errno == EINTR) continue;
              throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + path + "'");
            }
            data += w;
            n -= static_cast<size_t>(w);
          }
          return true;
        },
        [&](const net::Response& r) {
          // Returning before the open keeps an existing file from being truncated by an answer
          // such as 404. The body callback writes to the descriptor opened here, so it depends on
          // this one having run.
          if (r.status != 200) return false;
          stream.setup_directories();
          path = stream.path();
          fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + path + "'");
          return true;
        });
    if (resp.status != 200)
      throw std::runtime_error("[" + std::to_string(resp.status) + "] Unable to download url " + url);
    // A delayed write error may only show up at close(), so its result counts. Setting fd to -1
    // keeps the closer from closing it a second time.
    if (fd >= 0 && ::close(fd) != 0) {
      fd = -1;
      throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + path + "'");
    }
    fd = -1;
  } catch (const std::exception& e) {
    // The cause goes to the log; the caller gets the same general message whichever step failed.
    NUV_ERROR(logger(), e.what());
    throw std::runtime_error("Unable to connect to " + url);
  }
}

bool check_regular(const std::string& path) {
  struct stat st {};
  // stat() follows symbolic links, so a link to a regular file counts, while a missing path gives
  // false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace nuv::florn
