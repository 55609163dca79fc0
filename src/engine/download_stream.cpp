#include "engine/download_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "common/content_disposition.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/interrupt.h"
#include "common/path.h"
#include "common/portability.h"
#include "common/retry.h"
#include "common/service_text.h"
#include "common/strings.h"
#include "engine/chunk_digest.h"
#include "engine/connection_rates.h"
#include "engine/utils.h"
#include "log/progress.h"
#include "log/run_once.h"
#include "net/auth_header.h"
#include "net/busy.h"
#include "net/url.h"

namespace nuv::engine {
namespace fs = std::filesystem;

std::string file_name_from_disposition(const std::optional<std::string>& disposition) {
  if (!disposition || disposition->empty()) return "untitled";
  std::optional<std::string> sent = content_disposition_filename(*disposition);
  // Some servers send the bare name without any parameter: the whole value is the name.
  if (!sent && disposition->find("filename=") == std::string::npos)
    sent = std::string(trim(trim(*disposition, "\""), "'"));
  if (!sent) return "untitled";
  std::string name = *sent;
  if (OS_WINDOWS)
    for (char& c : name)
      if (c == '\\') c = '/';
  name = without_control_characters(last_path_component(name));
  // Nothing usable, or a name that would not be a file inside the target folder.
  return name.empty() ? "untitled" : name;
}

namespace {

std::optional<std::int64_t> whole_number(std::string_view text) {
  return parse_whole_number<std::int64_t>(text, 0);
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view unit = "bytes ";
  if (value.substr(0, unit.size()) != unit) return std::nullopt;
  value.remove_prefix(unit.size());
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto first = whole_number(value.substr(0, dash));
  auto last = whole_number(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    range.total = whole_number(total);
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

std::int64_t check_range_answer(const net::Response& answer, std::int64_t first, std::int64_t last,
                                std::optional<std::int64_t> size) {
  const std::string asked = std::to_string(first) + "-" + std::to_string(last);
  if (answer.status != 206)
    throw TransferError(FailureKind::transport,
                        "The server answered the request for bytes " + asked + " with status " +
                            answer.status_description() + " instead of 206 Partial Content.");
  const auto value = answer.header("Content-Range");
  const auto range = value ? parse_content_range(*value) : std::nullopt;
  const bool total_fits = !range || !range->total || !size || *range->total == *size;
  // A server may cap the size of its answers: fewer bytes from the first one asked are kept,
  // and the next attempt asks for the rest.
  if (!range || range->first != first || range->last > last || !total_fits)
    throw TransferError(FailureKind::transport,
                        "The server answered the request for bytes " + asked +
                            " with the Content-Range '" + escape_service_text(value.value_or("")) +
                            "', not with the bytes asked for.");
  const auto encoding = answer.header("Content-Encoding");
  if (encoding && !encoding->empty() && !equals_ignoring_case(*encoding, "identity"))
    throw TransferError(FailureKind::transport,
                        "The server answered the request for bytes " + asked +
                            " with the Content-Encoding '" + escape_service_text(*encoding) +
                            "', not with the file's own bytes.");
  return range->last;
}

DownloadStream::DownloadStream(std::string url, const EngineOptions& options, KnownFile known,
                               std::shared_ptr<HttpEdge> http)
    : DownloadStream(url, get_directory_name(url, options.directory), options, std::move(known), std::move(http)) {}

DownloadStream::DownloadStream(std::string url, std::string folder, const EngineOptions& options, KnownFile known,
                               std::shared_ptr<HttpEdge> http)
    : url_(std::move(url)),
      directory_(std::move(folder)),
      known_(std::move(known)),
      check_file_md5sum_(options.file_md5sum),
      options_(options),
      http_(std::move(http)),
      log_(&log::get_logger(url_)) {}

void DownloadStream::set_information(std::string name, std::optional<std::int64_t> size,
                                     std::optional<std::string> md5sum) {
  name_ = std::move(name);
  size_ = size;
  md5sum_ = std::move(md5sum);
}

std::string DownloadStream::get_directory_name(const std::string& url, const std::string& base) {
  std::string path = net::url_path(url);
  std::string folder;
  if (path.find(',') != std::string::npos) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "florn-%Y%m%d-%H%M%S", &local);
    folder = buf;
  } else {
    size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? path : path.substr(slash + 1);
    // The folder must stay below the base directory.
    if (folder == "." || folder == "..") folder.clear();
  }
  return folder.empty() ? base : join_path(base, folder);
}

std::string DownloadStream::path() const { return join_path(directory_, name_.value_or("")); }
std::string DownloadStream::temp_path() const { return path() + ".partial"; }
std::string DownloadStream::state_directory() const {
  // A file of the state folder's name cannot have that folder beside it: its state lies in
  // its own folder, where a later run finds it just the same.
  if (name_ == STATE_FOLDER) return directory_;
  return join_path(directory_, STATE_FOLDER);
}
std::string DownloadStream::state_path() const {
  return join_path(state_directory(), name_.value_or("") + ".florn");
}
std::string DownloadStream::journal_path() const { return state_path() + "-journal"; }
std::string DownloadStream::lock_path() const { return state_path() + "-lock"; }

void DownloadStream::lock_state() {
  if (lock_) return;
  setup_directories();
  check_name_length();
  lock_ = std::make_shared<StateLock>(lock_path(), path());
}

DownloadStream& DownloadStream::init() {
  get_information();
  print_download_information();
  return *this;
}

net::Headers DownloadStream::header(std::optional<std::int64_t> start, std::optional<std::int64_t> end) const {
  net::Headers h;
  net::add_token_header(h, options_.token);
  if (start && end) {
    h.emplace_back("Range", "bytes=" + std::to_string(*start) + "-" + std::to_string(*end));
    h.emplace_back("host", net::url_netloc(url_));
    h.emplace_back("Accept-Encoding", "identity");
  }
  return h;
}

net::Response DownloadStream::request(const net::Headers& headers, bool close, int max_retries,
                                      const std::function<bool(const char*, size_t)>& on_body,
                                      const std::function<bool()>& should_abort,
                                      const std::function<void(const net::Response&)>& check_headers,
                                      const std::function<bool(bool)>& keep_connection,
                                      bool while_busy) const {
  NUV_DEBUG(log(), "Request to " + url_);
  net::Request req;
  req.url = url_;
  req.headers = headers;
  req.verify = options_.verify;
  req.connect_timeout_seconds = options_.connect_timeout_seconds;
  req.read_timeout_seconds = options_.read_timeout_seconds;
  req.max_bytes_per_second = connection_rate(options_, size_);
  req.connect_retries = max_retries;
  req.headers_only = close;
  req.should_abort = should_abort;
  req.keep_connection = keep_connection;
  net::Response resp;
  auto send = [&] {
    return http_->stream(
        req, on_body ? on_body : [](const char*, size_t) { return true; },
        [&check_headers](const net::Response& r) {
          if (check_headers && r.status < 400) check_headers(r);
          return true;
        });
  };
  try {
    if (!while_busy) {
      resp = send();
    } else {
      // A busy answer carries no body bytes, so asking again here loses nothing; the pauses
      // are the file's time.
      auto report = [this](const RetryNotice& notice) {
        NUV_DEBUG(log(), std::string(notice.error.what()) + " Asking " + url_ + " again in " +
                             std::to_string(notice.delay_seconds) + " seconds.");
      };
      RetryEnvironment env = default_retry_environment();
      std::function<bool(double)> may_wait;
      if (clock_) {
        auto spend = [clock = clock_](const std::function<void(double)>& sleep) {
          return [clock, sleep](double seconds) {
            sleep(seconds);
            clock->lose(seconds);
          };
        };
        env.sleep = spend(env.sleep);
        env.requested_sleep = spend(env.requested_sleep);
        may_wait = [clock = clock_](double seconds) { return !clock->spent() && clock->allows(seconds); };
      }
      resp = net::send_while_busy(send, report, env, may_wait);
    }
  } catch (const net::ConnectError& e) {
    throw TransferError(FailureKind::transport,
                        log::strip_whitespace("Unable to connect to API: (" + std::string(e.what()) +
                                   "). Is this url correct: '" + url_ +
                                   "'? Is there a connection to the API? Is the server running?"));
  }
  net::throw_if_busy(resp, resp.status_description() + ": " + escape_service_text(resp.body));
  if (resp.status >= 400 && resp.status <= 599)
    throw TransferError(kind_of_status(resp.status),
                        resp.status_description() + ": " + escape_service_text(resp.body));
  return resp;
}

std::pair<std::string, std::optional<std::int64_t>> DownloadStream::get_information() {
  net::Response resp = request(header(), true);
  NUV_DEBUG(log(), "Request responded");

  auto length = resp.header("Content-Length");
  auto digest = resp.header("Content-MD5");
  const bool digest_sent = digest && !digest->empty();
  if (!length || length->empty()) {
    NUV_DEBUG(log(), "Missing content length.");
    // Without a length the body is taken whole; a digest, when sent or known, still has to
    // match it.
    if (!digest_sent && !known_.md5sum) check_file_md5sum_ = false;
  } else {
    const auto value = whole_number(*length);
    if (!value)
      throw TransferError(FailureKind::transport,
                          "Invalid Content-Length from the server: '" + *length + "'");
    size_ = *value;
    NUV_DEBUG(log(), std::to_string(*value) + " bytes");
  }

  auto disposition = resp.header("Content-Disposition");
  NUV_DEBUG(log(), "Attachment:         : " + escape_service_text(disposition.value_or("None")));
  name_ = file_name_from_disposition(disposition);

  md5sum_.reset();
  if (check_file_md5sum_) md5sum_ = digest_sent ? *digest : known_.md5sum.value_or("");
  return {*name_, size_};
}

void DownloadStream::print_download_information() {
  NUV_DEBUG(log(), "Starting download   : " + url_);
  NUV_DEBUG(log(), "File name           : " + name_.value_or(""));
  if (size_ && *size_ != 0) {
    char gb[64];
    std::snprintf(gb, sizeof gb, "%.2f", static_cast<double>(*size_) / static_cast<double>(GB));
    NUV_DEBUG(log(), "Download size       : " + std::to_string(*size_) + " B (" + gb + " GB)");
  }
  NUV_DEBUG(log(), "Downloading file to : " + path());
}

void DownloadStream::setup_directories() {
  make_real_folder(directory_);
  make_real_folder(state_directory());
}

void DownloadStream::check_name_length() const {
  // The longest name made beside the file is that of the state journal.
  static const std::string longest_suffix = ".florn-journal";
  const std::string file_name = name_.value_or("");
  const long limit = ::pathconf(directory_.c_str(), _PC_NAME_MAX);
  const size_t most = limit > 0 ? static_cast<size_t>(limit) : 255;
  if (file_name.size() + longest_suffix.size() > most)
    throw TransferError(FailureKind::local_io,
                        "The file name '" + file_name + "' is too long for the file system of " +
                            directory_ + ": it has " + std::to_string(file_name.size()) +
                            " bytes, and with the suffixes of its partial and state files it must "
                            "stay within " + std::to_string(most) + " bytes, so the file cannot be "
                            "written there.");
}

void DownloadStream::setup_file() {
  setup_directories();
  check_name_length();
  refuse_link(temp_path());
  const std::int64_t length = size_.value_or(0);
  // A sparse file of any length is made at once; the disk fills only as chunks arrive, so a
  // file that cannot fit would fail late and obscurely. What the partial file already holds
  // counts as room.
  struct statvfs fs_info {};
  if (::statvfs(directory_.c_str(), &fs_info) == 0) {
    struct stat st {};
    const std::int64_t held = ::stat(temp_path().c_str(), &st) == 0 && S_ISREG(st.st_mode)
                                  ? static_cast<std::int64_t>(st.st_blocks) * 512
                                  : 0;
    const auto free_bytes = static_cast<unsigned long long>(fs_info.f_bavail) * fs_info.f_frsize;
    const auto needed = static_cast<unsigned long long>(std::max<std::int64_t>(0, length - held));
    if (needed > free_bytes)
      throw TransferError(FailureKind::no_space,
                          "Not enough free space for " + path() + ": the file needs " +
                              std::to_string(length) + " bytes, but only " +
                              std::to_string(free_bytes) + " bytes are free on its file system. "
                              "Free some space or choose another download folder with -d.");
  }
  try {
    set_file_length(temp_path(), length);
  } catch (const std::exception&) {
    std::string type = get_file_type(path());
    NUV_WARNING(log(), "Unable to set file length. File appears to be a " + type +
                           " file, attempting to proceed.");
    is_regular_file_ = false;
  }
}

void DownloadStream::fetch_range(const ByteRange& range, CompletionQueue& q_complete, std::int64_t& written) {
  const std::int64_t chunk_size = options_.http_chunk_size > 0 ? options_.http_chunk_size : HTTP_CHUNK_SIZE;
  const std::string temp = temp_path();
  auto stopping = [&q_complete] { return q_complete.stopping(); };
  const std::int64_t start = range.begin, last = range.end - 1;
  std::int64_t want = range.length();  // until the answer says how many bytes it carries
  bool announced = false;
  // Bytes go from the receive buffer straight to the file and the chunk's digest: no copy,
  // and one open file for the whole attempt.
  UniqueFd out;
  ChunkHash chunk_hash;
  std::int64_t chunk_bytes = 0;  // of the current chunk, on disk but not yet reported
  auto report = [&] {
    if (chunk_bytes == 0) return;
    const std::int64_t offset = start + written;
    ByteRange chunk{offset, offset + chunk_bytes, std::nullopt};
    if (options_.segment_md5sums) chunk.digest = chunk_hash.hex_digest();
    q_complete.put_chunk(chunk);
    written += chunk_bytes;
    chunk_bytes = 0;
  };
  // Per worker: each worker process or thread has a connection of its own.
  thread_local ConnectionRates rates;
  using clock = std::chrono::steady_clock;
  const auto sent = clock::now();
  auto seconds = [&sent] { return std::chrono::duration<double>(clock::now() - sent).count(); };
  try {
    const net::Response got = request(header(start, last), false, 16,
            [&](const char* data, size_t n) {
              if (!announced) {
                announced = true;
                NUV_DEBUG(log(), "Initializing segment: " + std::to_string(start) + "-" + std::to_string(last));
              }
              if (!out) out = open_file(temp, O_RDWR | O_NOFOLLOW);
              // Bytes beyond the asked range are not ours to write.
              while (n > 0) {
                const std::int64_t room = want - written - chunk_bytes;
                if (room <= 0) return false;
                std::int64_t take =
                    std::min<std::int64_t>({static_cast<std::int64_t>(n), room, chunk_size - chunk_bytes});
                // The rest of the range may have gone to another worker.
                take = q_complete.claim(start + written + chunk_bytes, take);
                if (take <= 0) return false;
                const std::string_view bytes(data, static_cast<size_t>(take));
                pwrite_all(out.get(), bytes, static_cast<off_t>(start + written + chunk_bytes), temp);
                if (options_.segment_md5sums) chunk_hash.update(bytes);
                chunk_bytes += take;
                data += take;
                n -= static_cast<size_t>(take);
                if (chunk_bytes == chunk_size) report();
              }
              return !stopping();
            },
            // Also once another worker has taken every byte not yet received: a stalled answer
            // would otherwise hold this worker until it times out. An answer that delivered all
            // it was asked for is left to end by itself, so its connection stays open for the
            // next request.
            [&] {
              if (stopping()) return true;
              const std::int64_t end_now = q_complete.segment_end(range.end);
              return end_now < range.end && end_now <= start + written + chunk_bytes;
            },
            [&](const net::Response& answer) {
              want = check_range_answer(answer, start, last, size_) - start + 1;
            },
            [&](bool new_connection) { return rates.keep(new_connection, written + chunk_bytes, seconds()); },
            false);
    if (written + chunk_bytes == want) rates.record(got.new_connection, want, seconds());
  } catch (...) {
    // What reached the disk before the break is kept: the next attempt asks from the first
    // byte not yet written.
    if (!stopping()) report();
    throw;
  }
  if (!stopping()) report();
  if (out) out.close(temp);
}

namespace {

// Why a segment is or is not tried again.
enum class NextAttempt { again, range_spent, time_spent };

// The one place that decides. An attempt that delivered bytes is progress: the rest is asked
// for at once, and the range's budget stays as it was. One that delivered none draws on the
// budget, which the range keeps wherever it goes. Either way the pause before the next attempt
// must fit in what is left of the file's time.
NextAttempt next_attempt(bool delivered, int failed_attempts, int budget, double pause,
                         const CompletionQueue& queue) {
  if (!delivered && failed_attempts >= budget) return NextAttempt::range_spent;
  if (!queue.may_lose(pause)) return NextAttempt::time_spent;
  return NextAttempt::again;
}

}  // namespace

std::int64_t DownloadStream::write_segment(const ByteRange& segment, CompletionQueue& q_complete, int retries) {
  if (segment.end - 1 < segment.begin) throw std::logic_error("Invalid segment range.");
  using clock = std::chrono::steady_clock;
  // What is still missing: each attempt asks only for it, so no byte is fetched twice.
  ByteRange rest{segment.begin, segment.end, std::nullopt};
  std::int64_t written = 0;  // by the latest attempt
  const int budget = std::max(retries, 0) + 1;
  const RetryPolicy backoff{budget, SEGMENT_RETRY_BASE_SECONDS, SEGMENT_RETRY_CAP_SECONDS, 0.25};
  const RetryEnvironment env = default_retry_environment();
  try {
    for (;;) {
      // Another worker may have taken over the tail since the last attempt.
      rest.end = q_complete.segment_end(rest.end);
      if (rest.end <= rest.begin) return written;
      written = 0;
      std::optional<std::string> error;
      std::optional<double> asked_pause;  // by a busy service
      const auto started = clock::now();
      try {
        fetch_range(rest, q_complete, written);
      } catch (const std::exception& e) {
        error = e.what();
        if (const auto* busy = dynamic_cast<const RequestedPause*>(&e)) asked_pause = busy->pause_seconds();
      }
      const double seconds = std::chrono::duration<double>(clock::now() - started).count();
      rest.end = q_complete.segment_end(rest.end);
      if (q_complete.stopping()) return written;
      if (interrupt_requested()) throw Interrupted{};
      // Everything arrived, maybe just before the connection broke: nothing is left to fetch.
      if (rest.begin + written >= rest.end) return written;
      rest = ByteRange{rest.begin + written, rest.end, std::nullopt};
      if (error) NUV_DEBUG(log(), "Unable to download part of file: " + *error + "\n.");
      q_complete.lose(attempt_cost(seconds, written));
      const bool delivered = written > 0;
      if (!delivered) q_complete.note_failed_attempt();
      double pause = 0;
      if (!delivered)
        pause = asked_pause ? std::max(0.0, *asked_pause)
                            : backoff_delay(backoff, q_complete.failed_attempts() - 1, env.uniform01()) *
                                  retry_pause_scale();
      switch (next_attempt(delivered, q_complete.failed_attempts(), budget, pause, q_complete)) {
        case NextAttempt::range_spent:
          if (error) {
            NUV_ERROR(log(), "Max retries exceeded.");
            return 0;
          }
          NUV_DEBUG(log(), "Segment corruption: max retries exceeded");
          throw TransferError(FailureKind::incomplete, "Segment corruption. Max retries exceeded.");
        case NextAttempt::time_spent:
          throw TransferError(
              FailureKind::transport,
              "The server's answers for " + url_ + " failed, stalled, trickled or asked to wait for " +
                  "longer than this file may lose in one run, so the rest of its bytes from " +
                  std::to_string(rest.begin) + " to " + std::to_string(rest.end) +
                  " were not asked for again. Run the same command later to resume the download.");
        case NextAttempt::again:
          break;
      }
      if (!error)
        NUV_DEBUG(log(), "Segment corruption: (non-fatal) retrying");
      else if (asked_pause)
        NUV_DEBUG(log(), *error + " Asking " + url_ + " again in " + std::to_string(pause) + " seconds.");
      else if (pause > 0)
        NUV_DEBUG(log(), "Retrying download of this segment in " + std::to_string(pause) + " seconds.");
      else
        NUV_DEBUG(log(), "Retrying download of this segment");
      if (pause > 0) {
        sleep_interruptible(pause);
        q_complete.lose(pause);
      }
    }
  } catch (const Interrupted&) {
    if (log::first_stop_notice()) NUV_ERROR(log(), "Process stopped by user.");
    return written;
  }
}

}  // namespace nuv::engine
