#include "engine/transfer_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/file_io.h"
#include "common/interrupt.h"
#include "common/path.h"
#include "common/rate.h"
#include "common/thread_pool.h"
#include "engine/segment_producer.h"
#include "engine/utils.h"
#include "log/log.h"
#include "log/progress.h"
#include "log/run_once.h"
#include "net/url.h"

namespace nuv::engine {
namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get_logger("client"); }

std::string file_id(const std::string& url) {
  size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

// Times the workers of one file and logs the average rate.
class TransferTimer {
 public:
  TransferTimer() : start_(std::chrono::steady_clock::now()) {}
  void stop(std::optional<std::int64_t> file_size) const {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Without a positive size and elapsed time there is no rate to give. Otherwise 1250000000
    // bytes in 10 seconds are logged as 1.00 Gbps.
    if (file_size && *file_size > 0 && elapsed > 0) {
      double rate = static_cast<double>(*file_size) * 8 / 1000000000.0 / elapsed;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f", rate);
      NUV_DEBUG(logger(), std::string("Download complete: ") + buf + " Gbps average");
    } else {
      NUV_DEBUG(logger(), "Download complete");
    }
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

TransferClient::TransferClient(EngineOptions options, std::shared_ptr<HttpEdge> http)
    : options_(normalised(std::move(options))), http_(std::move(http)) {}

void TransferClient::check_writable() const {
  const std::string& dir = options_.directory;
  // A folder that does not exist yet is made; one that cannot be made fails the test below.
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  std::string pattern = join_path(dir, "tmpXXXXXX");
  // mkstemp replaces the six X in pattern with the name it chose, which is the name unlinked at
  // the end. On failure the error text drops those six characters.
  UniqueFd probe(::mkstemp(pattern.data()));
  if (!probe) {
    std::string err = local_io_message(errno, pattern.substr(0, pattern.size() - 6));
    throw LocalIoError(log::strip_whitespace(
        "Unable to write to download to directory '" + dir + "': " + err +
        ". This error likely occurred because the program was launched from (or specified to download to) a "
        "protected directory. If you are running this executable from an archive (*.zip, *.tar.gz, etc.) then "
        "extracting it from the archive might solve this problem. Otherwise, please see documentation on how to "
        "change/specify directory."));
  }
  probe.reset();
  ::unlink(pattern.c_str());
}

DownloadStream TransferClient::stream_in(std::string url, std::string folder, KnownFile known) const {
  DownloadStream stream(url, std::move(folder), options_, std::move(known), http_);
  stream.set_clock(clock_for(url));
  return stream;
}

std::shared_ptr<FileClock> TransferClient::clock_for(const std::string& url) const {
  std::lock_guard lock(clocks_->mutex);
  auto& clock = clocks_->by_url[url];
  if (!clock) clock = std::make_shared<FileClock>(file_time_limit_seconds());
  return clock;
}

// A failure that download_one can describe becomes an outcome and the next URL follows; an
// exception it passes on ends the loop. The seen hook gets each outcome at once, while the error
// lines are logged together at the end.
std::vector<FileOutcome> TransferClient::download_files(const std::vector<std::string>& urls,
                                                        const AfterTransfer& after_transfer,
                                                        const KnownFiles& known, const OutcomeSeen& seen) {
  if (urls.empty()) {
    NUV_WARNING(logger(), "No file urls given.");
    return {};
  }
  check_writable();
  for (const auto& url : urls) NUV_DEBUG(logger(), "Given url: " + url);

  std::vector<FileOutcome> outcomes;
  for (const auto& given : urls) {
    outcomes.push_back(download_one(net::with_scheme(given), after_transfer, known));
    if (seen) seen(outcomes.back());
  }
  for (const auto& outcome : outcomes)
    if (!outcome.done()) NUV_ERROR(logger(), file_id(outcome.url) + ": " + outcome.message);
  return outcomes;
}

std::vector<FileOutcome> TransferClient::download_files_side_by_side(const std::vector<std::string>& urls,
                                                                    const AfterTransfer& after_transfer,
                                                                    const KnownFiles& known,
                                                                    const OutcomeSeen& seen) {
  if (urls.size() < 2 || options_.n_procs < 2) return download_files(urls, after_transfer, known, seen);
  check_writable();
  for (const auto& url : urls) NUV_DEBUG(logger(), "Given url: " + url);
  // Threads, not child processes: this process runs several files at once, and a fork beside
  // running threads is not safe.
  EngineOptions lane_options = options_;
  lane_options.workers = WorkerKind::THREADS;
  lane_options.progress_bars = false;
  lane_options.files_at_once = static_cast<int>(std::min<size_t>(static_cast<size_t>(options_.n_procs), urls.size()));
  TransferClient lane(lane_options, http_);
  lane.clocks_ = clocks_;

  struct Done {
    size_t index;
    FileOutcome outcome;
    std::exception_ptr error;
  };
  nuv::CompletionQueue<Done> finished;
  std::vector<FileOutcome> outcomes(urls.size());
  // What the files fetched side by side left on disk is part of this run's account, also
  // after Ctrl-C; taken once the pool has stopped.
  struct TakeKept {
    TransferClient& into;
    TransferClient& from;
    ~TakeKept() {
      std::scoped_lock lock(into.kept_mutex_, from.kept_mutex_);
      for (const auto& [url, work] : from.kept_) into.kept_[url] = work;
    }
  } take_kept{*this, lane};
  {
    ThreadPool pool(std::min<size_t>(static_cast<size_t>(options_.n_procs), urls.size()));
    for (size_t i = 0; i < urls.size(); ++i)
      pool.submit([&, i] {
        Done done{i, {}, nullptr};
        try {
          done.outcome = lane.download_one(net::with_scheme(urls[i]), after_transfer, known);
        } catch (...) {
          done.error = std::current_exception();
        }
        finished.push(std::move(done));
      });
    auto bar = log::get_percentage_pbar(static_cast<std::int64_t>(urls.size()),
                                        std::to_string(urls.size()) + " files");
    std::int64_t arrived = 0;
    for (size_t k = 0; k < urls.size(); ++k) {
      Done done = finished.pop(check_interrupt);
      if (done.error) std::rethrow_exception(done.error);  // Ctrl-C: the pool stops the rest
      outcomes[done.index] = std::move(done.outcome);
      if (seen) seen(outcomes[done.index]);
      if (outcomes[done.index].done()) bar->update(++arrived);
    }
    bar->finish();
  }
  for (const auto& outcome : outcomes)
    if (!outcome.done()) NUV_ERROR(logger(), file_id(outcome.url) + ": " + outcome.message);
  return outcomes;
}

FileOutcome TransferClient::download_one(const std::string& url, const AfterTransfer& after_transfer,
                                         const KnownFiles& known) {
  FileOutcome outcome;
  outcome.url = url;
  outcome.id = file_id(url);
  outcome.attempts = 1;
  const auto started = std::chrono::steady_clock::now();
  try {
    DownloadStream stream(url, options_, known ? known(url) : KnownFile{}, http_);
    stream.set_clock(clock_for(url));
    // Whatever becomes of the file, the report names where it was to go.
    struct NoteFile {
      FileOutcome& outcome;
      const DownloadStream& stream;
      ~NoteFile() {
        if (!stream.name()) return;
        outcome.name = *stream.name();
        outcome.path = stream.path();
        outcome.bytes = stream.size().value_or(outcome.bytes);
      }
    } note{outcome, stream};
    TransferNote did;
    struct NoteMoved {
      FileOutcome& outcome;
      const TransferNote& did;
      ~NoteMoved() { outcome.bytes_moved = did.moved; }
    } moved{outcome, did};
    transfer(stream, {}, &did);
    // A file that passed its checks keeps its final name, whatever becomes of its side files.
    finish(stream);
    outcome.already_present = did.already_complete;
    outcome.md5_verified = stream.check_file_md5sum();
    std::error_code ec;  // a body that came whole had no size before it arrived
    if (const auto size = fs::file_size(stream.path(), ec); !ec) outcome.bytes = static_cast<std::int64_t>(size);
    if (after_transfer) outcome.failed_side_files = after_transfer(stream, *this);
  } catch (const TransferError& e) {
    outcome.failure = e.kind();
    outcome.message = e.what();
    if (e.kind() == FailureKind::refused && !options_.token) log::note_refused_without_token();
  } catch (const MD5ValidationError& e) {
    outcome.failure = FailureKind::checksum;
    outcome.message = e.what();
  } catch (const LocalIoError& e) {
    outcome.failure = FailureKind::local_io;
    outcome.message = e.what();
  } catch (const fs::filesystem_error& e) {
    outcome.failure = FailureKind::local_io;
    outcome.message = e.what();
  } catch (const std::exception& e) {
    outcome.failure = FailureKind::transport;
    outcome.message = e.what();
  } catch (...) {
    log::print_closing_header(url);
    throw;
  }
  log::print_closing_header(url);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return outcome;
}

// Checks first and renames second, so a partial file that fails its MD5 never takes the final
// name. With no partial file there, the file already under the final name is checked and stays in
// place. An exception skips the last lines, so the kept_ entry remains unless forget_chunks
// dropped it.
void TransferClient::finish(const DownloadStream& stream) {
  if (stream.whole_body()) {
    finish_whole_body(stream);
  } else {
    const std::string temp = stream.name() ? stream.temp_path() : std::string();
    const bool partial = !temp.empty() && regular_file_at(temp);
    try {
      validate_file_md5sum(stream, partial ? temp : stream.path());
    } catch (const MD5ValidationError&) {
      if (partial) forget_chunks(stream);
      throw;
    }
    if (partial) remove_partial_extension(temp);
  }
  std::lock_guard lock(kept_mutex_);
  kept_.erase(stream.url());
}

void TransferClient::transfer(DownloadStream& stream, const NameCheck& check_name, TransferNote* note) {
  log::print_opening_header(stream.url());
  NUV_DEBUG(logger(), "Getting file information...");
  stream.init();
  if (check_name) check_name(stream);
  if (options_.limit_rate > 0)
    NUV_DEBUG(logger(), rate_cap_line(options_.limit_rate, open_connections(options_, stream.size())));
  // Before anything of the file is read or written: a second client would race this one.
  if (stream.name()) stream.lock_state();
  if (!stream.size() || *stream.size() == 0) {
    struct NoteBody {
      TransferNote* note;
      const DownloadStream& stream;
      ~NoteBody() {
        struct stat st {};
        if (note && ::lstat(stream.temp_path().c_str(), &st) == 0) note->moved = st.st_size;
      }
    } note_body{note, stream};
    standard_tcp_download(stream);
    return;
  }
  SegmentProducer producer(stream, workers_for_size(*stream.size(), options_.n_procs), options_);
  if (producer.done()) {
    if (note) note->already_complete = true;
    return;
  }
  fit_partial_file(stream);
  struct NoteMoved {
    TransferNote* note;
    const SegmentProducer& producer;
    const std::int64_t before = integrate(producer.completed());
    ~NoteMoved() {
      if (note) note->moved = std::max<std::int64_t>(integrate(producer.completed()) - before, 0);
    }
  } note_moved{note, producer};
  // Whatever way this ends, what is on disk now is what the next run starts from; a finished
  // file drops its entry once it has its final name.
  struct NoteKept {
    TransferClient& client;
    const DownloadStream& stream;
    const SegmentProducer& producer;
    ~NoteKept() {
      std::lock_guard lock(client.kept_mutex_);
      client.kept_[stream.url()] = {integrate(producer.completed()), *stream.size(), stream.path()};
    }
  } note_kept{*this, stream, producer};
  producer.start_workers();
  TransferTimer timer;
  producer.wait_for_completion();
  timer.stop(stream.size());
  // A segment whose retries ran out leaves a gap; without the whole-file check nothing else
  // would notice, and the partial file must not take the final name.
  std::int64_t missing = *stream.size() - integrate(producer.completed());
  if (missing > 0 && !stream.check_file_md5sum())
    throw TransferError(FailureKind::incomplete,
                        "The download is incomplete: " + std::to_string(missing) + " of " +
                            std::to_string(*stream.size()) +
                            " bytes are missing. Run the download again to resume it.");
}

// Called after an MD5 mismatch. With fewer bytes kept than the total, the gap explains the
// mismatch and the chunks stay for a resume. With all bytes there, nothing shows which chunk is
// wrong, so state and journal both go; if one stayed, its chunks would still be on record for the
// next run.
void TransferClient::forget_chunks(const DownloadStream& stream) {
  {
    std::lock_guard lock(kept_mutex_);
    auto work = kept_.find(stream.url());
    if (work == kept_.end() || work->second.kept < work->second.total) return;
    kept_.erase(work);
  }
  for (const std::string& path : {stream.state_path(), stream.journal_path()})
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw LocalIoError(local_io_message(errno, path));
  NUV_WARNING(logger(), "Every byte of " + stream.path() +
                            " arrived, but its MD5 differs from the service's, so the chunks "
                            "recorded for it were dropped. Run the same command again to fetch "
                            "the whole file anew.");
}

// The size on disk is compared with the one the service gave, if any: 900 bytes against 1000 is an
// incomplete download. A missing MD5 brings a warning at most, and the file still gets its final
// name.
void TransferClient::finish_whole_body(const DownloadStream& stream) const {
  const std::string temp = stream.temp_path();
  try {
    struct stat st {};
    if (::lstat(temp.c_str(), &st) != 0) throw LocalIoError(local_io_message(errno, temp));
    const std::int64_t got = st.st_size;
    if (stream.known().size && got != *stream.known().size)
      throw TransferError(FailureKind::incomplete,
                          "The server sent " + std::to_string(got) + " bytes of " + stream.path() +
                              ", but the service gives its size as " +
                              std::to_string(*stream.known().size) + " bytes.");
    validate_file_md5sum(stream, temp);
    if (options_.file_md5sum && !stream.check_file_md5sum())
      NUV_WARNING(logger(), "The file " + stream.path() +
                                " could not be verified: the server sent neither its length nor its "
                                "MD5, and the service's metadata has no MD5 for it.");
    remove_partial_extension(temp);
  } catch (...) {
    // A whole body cannot be resumed: what failed its check must not stay.
    ::unlink(temp.c_str());
    throw;
  }
}

void TransferClient::fit_partial_file(const DownloadStream& stream) {
  // A partial file left by a run that was told another length keeps its verified chunks, but
  // not a byte past the length the server announces now.
  const std::string temp = stream.temp_path();
  struct stat st {};
  // truncate works both ways: with 1000 bytes announced, a file of 1200 is cut and one of 800
  // grows to 1000, the new part reading as zeros.
  if (::stat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == *stream.size()) return;
  if (::truncate(temp.c_str(), static_cast<off_t>(*stream.size())) != 0)
    throw LocalIoError(local_io_message(errno, temp));
}

// Files with nothing kept are left out of the total as well: 300 of 1000 and 0 of 500 sum to 300
// of 1000.
std::optional<TransferClient::KeptWork> TransferClient::kept_work() const {
  std::lock_guard lock(kept_mutex_);
  KeptWork sum;
  for (const auto& [url, work] : kept_) {
    if (work.kept <= 0) continue;
    sum.kept += work.kept;
    sum.total += work.total;
  }
  if (sum.kept <= 0) return std::nullopt;
  return sum;
}

std::optional<TransferClient::KeptWork> TransferClient::kept_work(const std::string& url) const {
  std::lock_guard lock(kept_mutex_);
  auto work = kept_.find(url);
  if (work == kept_.end() || work->second.kept <= 0) return std::nullopt;
  return work->second;
}

void TransferClient::standard_tcp_download(DownloadStream& stream) {
  const std::string& url = stream.url();
  stream.take_whole_body();
  // The answer's status decides the kind; the recorded text stays the same for every cause.
  FailureKind kind = FailureKind::transport;
  const std::optional<std::int64_t> bound = stream.known().size;
  try {
    net::Request req;
    req.url = url;
    req.verify = options_.verify;
    req.connect_timeout_seconds = options_.connect_timeout_seconds;
    req.read_timeout_seconds = options_.read_timeout_seconds;
    req.max_bytes_per_second = connection_rate(options_);
    // Shared by the two callbacks: the one that sees the response opens the file and the one that
    // gets data writes to it, so the response must come first.
    UniqueFd out;
    std::string temp;
    std::int64_t received = 0;
    net::Response resp = http_->stream(
        req,
        [&](const char* data, size_t n) {
          received += static_cast<std::int64_t>(n);
          // Checked before the write, so no byte past the bound reaches the disk: with a bound of
          // 1000 and 900 received, a block of 200 makes 1100 and stops the download.
          if (bound && received > *bound)
            throw TransferError(FailureKind::transport,
                                "The server sent more than the " + std::to_string(*bound) +
                                    " bytes that the service gives as the size of " +
                                    stream.path() + ", so the download was stopped.");
          write_all(out.get(), std::string_view(data, n), temp);
          return true;
        },
        [&](const net::Response& r) {
          if (r.status != 200) return false;
          stream.setup_directories();
          stream.check_name_length();
          temp = stream.temp_path();
          refuse_link(temp);
          // Whatever an earlier run left under the name is not this body.
          if (::unlink(temp.c_str()) != 0 && errno != ENOENT) throw LocalIoError(local_io_message(errno, temp));
          // O_EXCL makes the open fail if the name is taken again after the unlink, so the body
          // goes only into a new file.
          out = open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
          return true;
        });
    if (resp.status != 200) {
      // kind is set before the throw because the handler below reads it when it builds the final
      // error.
      kind = kind_of_status(resp.status);
      throw TransferError(kind, "[" + std::to_string(resp.status) + "] Unable to download url " + url);
    }
    if (out) out.close(temp);
  } catch (const std::exception& e) {
    if (stream.name()) ::unlink(stream.temp_path().c_str());
    NUV_ERROR(logger(), e.what());
    // The precise reason is only logged; the error passed on has one fixed text per URL, and a
    // local disk error outranks the kind taken from the status.
    const auto* local = dynamic_cast<const LocalIoError*>(&e);
    throw TransferError(local ? FailureKind::local_io : kind, "Unable to connect to " + url);
  }
}

}  // namespace nuv::engine
