#pragma once
// One remote file on its way to the local disk: its information request, its local paths,
// pre-sizing of the partial file, and fetching one segment at a time into it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/const.h"
#include "engine/file_clock.h"
#include "engine/http_edge.h"
#include "engine/options.h"
#include "engine/range_set.h"
#include "engine/state_lock.h"
#include "engine/utils.h"
#include "log/log.h"
#include "net/http.h"

namespace nuv::engine {

// Where a worker reports: one chunk report per written chunk, one marker per segment taken.
class CompletionQueue {
 public:
  virtual ~CompletionQueue() = default;
  virtual void put_chunk(const ByteRange& chunk) = 0;
  virtual void put_task_done() = 0;
  // True once the coordinator has ended the download; the worker then stops quietly.
  virtual bool stopping() const { return false; }
  // How many of `wanted` received bytes, starting at offset `from`, this worker may write:
  // fewer once another worker has taken over the tail of its range. Called before bytes are
  // kept, so no byte is written by two workers.
  virtual std::int64_t claim(std::int64_t from, std::int64_t wanted) {
    (void)from;
    return wanted;
  }
  // Where the range this worker fetches ends now (at most `end`).
  virtual std::int64_t segment_end(std::int64_t end) { return end; }
  // Attempts at the range this worker fetches that delivered no byte, also those made before
  // another worker handed the range on.
  virtual int failed_attempts() const { return failed_attempts_; }
  virtual void note_failed_attempt() { ++failed_attempts_; }
  // The file's time (FileClock), in this worker's seconds: the file's workers share it, so
  // each spends its share of what it loses.
  virtual bool may_lose(double seconds) const { return !own_clock_.spent() && own_clock_.allows(seconds); }
  virtual void lose(double seconds) { own_clock_.lose(seconds); }
  // Seconds from a request sent on a kept connection to its first byte: the link's round trip.
  virtual void note_round_trip(double seconds) { (void)seconds; }

 private:
  int failed_attempts_ = 0;
  FileClock own_clock_{file_time_limit_seconds()};
};

// The local file name from a Content-Disposition value: its filename parameter (or, when it has
// none, the whole value), last path component, control characters replaced by "_";
// "untitled" when absent or not a usable name.
std::string file_name_from_disposition(const std::optional<std::string>& disposition);

// A Content-Range value "bytes FIRST-LAST/TOTAL" (TOTAL may be "*", then null).
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::optional<std::int64_t> total;
  bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// Throws TransferError (transport) unless the answer to a range request for bytes
// [first, last] of a file of `size` bytes is a 206 that carries bytes from `first` on, up to
// `last` at most. Returns the last byte it carries.
std::int64_t check_range_answer(const net::Response& answer, std::int64_t first,
                                std::int64_t last, std::optional<std::int64_t> size);

// What the service's metadata says of a file: the check for an answer that does not carry a
// length or a digest of its own.
struct KnownFile {
  std::optional<std::int64_t> size;
  std::optional<std::string> md5sum;
};

struct TransferDigest {
  std::string md5sum;
  FileIdentity file;
};

class DownloadStream {
 public:
  // The target folder is the options' download folder joined with a folder named by the URL.
  // `known`: what the metadata says of the file; the answer's own length and digest win.
  // Every request goes through `http`.
  DownloadStream(std::string url, const EngineOptions& options, KnownFile known = {},
                 std::shared_ptr<HttpEdge> http = network_edge());
  // The target folder is `folder` itself (a related file goes beside its big file).
  DownloadStream(std::string url, std::string folder, const EngineOptions& options, KnownFile known = {},
                 std::shared_ptr<HttpEdge> http = network_edge());

  const std::string& url() const { return url_; }
  const std::string& directory() const { return directory_; }  // the target folder
  const KnownFile& known() const { return known_; }
  // What the information request said: the file's name, its length and the digest to hold
  // it to (none until then).
  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::int64_t>& size() const { return size_; }
  const std::optional<std::string>& md5sum() const { return md5sum_; }
  // Starts as the options say; cleared when the answer has no length and no digest is known.
  bool check_file_md5sum() const { return check_file_md5sum_; }
  // False once the partial file could not be sized (a device or pipe under its name).
  bool is_regular_file() const { return is_regular_file_; }
  // True when the body came whole (no usable size) rather than in segments.
  bool whole_body() const { return whole_body_; }
  // MD5 of the partial file, when the coordinator hashed all of it in order during the transfer,
  // with the file it hashed: the whole-file check then needs no second read, as long as that
  // very file is the one checked.
  const std::optional<TransferDigest>& transfer_md5sum() const { return transfer_md5sum_; }

  // The file's time, shared with its other attempts in this run (none: only the request
  // budgets bound it). Busy pauses of the information request spend it.
  void set_clock(std::shared_ptr<FileClock> clock) { clock_ = std::move(clock); }
  const std::shared_ptr<FileClock>& clock() const { return clock_; }

  // Takes what an information request says of the file (init() does this from the answer).
  void set_information(std::string name, std::optional<std::int64_t> size, std::optional<std::string> md5sum);
  void set_transfer_md5sum(TransferDigest digest) { transfer_md5sum_ = std::move(digest); }
  // The body is taken whole, without segments.
  void take_whole_body() { whole_body_ = true; }

  log::Logger& log() const { return *log_; }

  // Derived at every use from the folder and the name.
  std::string path() const;
  std::string temp_path() const;
  std::string state_directory() const;
  std::string state_path() const;
  std::string journal_path() const;  // new chunks between two saves of the state file

  // Information request and its debug lines; returns *this.
  DownloadStream& init();
  std::pair<std::string, std::optional<std::int64_t>> get_information();
  void print_download_information();

  // X-Auth-Token when a token was given; with both bounds also Range (end inclusive), host,
  // and Accept-Encoding: identity (the bytes of a range are the file's bytes, never encoded).
  net::Headers header(std::optional<std::int64_t> start = std::nullopt,
                      std::optional<std::int64_t> end = std::nullopt) const;

  // GET of the URL, verifying certificates as the options say. With `close` the body is never
  // read and the response (headers) returned; otherwise the body goes to `on_body` as it
  // arrives, once `check_headers` (when given) has accepted an answer below 400 by not
  // throwing. Throws TransferError: "Unable to connect to API: ..." (transport) when no
  // response came, "{status description}: {body}" for statuses 400 to 599 (refused for 403,
  // not found for 404, else transport). A busy answer is asked again after its pause while
  // the file's time allows it, unless `while_busy` is false: then it throws net::ServiceBusy
  // at once, for the caller's own retry loop.
  net::Response request(const net::Headers& headers, bool close = false, int max_retries = 16,
                        const std::function<bool(const char*, size_t)>& on_body = {},
                        const std::function<bool()>& should_abort = {},
                        const std::function<void(const net::Response&)>& check_headers = {},
                        const std::function<bool(bool)>& keep_connection = {},
                        bool while_busy = true) const;

  // Creates the target folder and the state folder; throws LocalIoError when either is a
  // symbolic link or not a folder, so nothing is written outside the download folder.
  void setup_directories();
  // Creates the folders and pre-sizes the partial file. Throws TransferError (local I/O) when
  // the file system has less free space than the partial file still needs, or the name is too
  // long for it, and LocalIoError when the partial file's name is a symbolic link.
  void setup_file();
  // Throws TransferError (local I/O) when the name, with the suffixes of the files made beside
  // it, is too long for the target folder's file system.
  void check_name_length() const;

  // Takes the lock that keeps a second client off this file (StateLock), held until the
  // stream is gone. Makes the folders first. Throws TransferError (in use) when another
  // client holds it.
  void lock_state();
  std::string lock_path() const;

  // The target folder under `base` for `url` (a comma in the path gives a dated folder).
  static std::string get_directory_name(const std::string& url, const std::string& base);

  // Fetches [begin, end) into the partial file, reporting each written chunk; retries from the
  // first unwritten byte: at once after an attempt that delivered bytes, after a short backoff
  // (or the pause a busy service names) after one that delivered none, which draws on the
  // range's budget of `retries` + 1 such attempts. Every attempt cut short and every pause
  // spend the file's time; once it is spent the segment fails. Returns the bytes written by
  // the last attempt (0 when the retries ran out on errors). Throws "Invalid segment range.",
  // "Segment corruption. Max retries exceeded." and, once the file's time is spent, a
  // TransferError (transport) saying so.
  std::int64_t write_segment(const ByteRange& segment, CompletionQueue& q_complete,
                             int retries = SEGMENT_RETRIES);

 private:
  // One attempt at `range`; `written` counts the bytes written and reported so far, also when
  // the attempt throws.
  void fetch_range(const ByteRange& range, CompletionQueue& q_complete, std::int64_t& written);

  std::string url_;
  std::string directory_;
  KnownFile known_;
  std::optional<std::string> name_;
  std::optional<std::int64_t> size_;
  std::optional<std::string> md5sum_;
  bool check_file_md5sum_;
  bool is_regular_file_ = true;
  bool whole_body_ = false;
  std::optional<TransferDigest> transfer_md5sum_;
  std::shared_ptr<FileClock> clock_;
  EngineOptions options_;
  std::shared_ptr<HttpEdge> http_;
  log::Logger* log_;
  std::shared_ptr<StateLock> lock_;
};

}  // namespace nuv::engine
