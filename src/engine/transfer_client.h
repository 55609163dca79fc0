#pragma once
// The engine's entry point: downloads a list of URLs one after the other, each either in
// parallel segments or, without a usable size, as one whole body, and answers with one typed
// outcome per URL.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/outcome.h"
#include "engine/download_stream.h"
#include "engine/file_clock.h"
#include "engine/http_edge.h"
#include "engine/options.h"

namespace nuv::engine {

// How one URL ended: done, or failed with a kind and the message shown for it.
using FileOutcome = nuv::FileOutcome;

class TransferClient;

// Runs once a file has passed its checks and has its final name (the download layer fetches
// related files and annotations here), with the client that fetched the file, to be used for
// any further file. Answers the outcomes of the further files that failed; they never undo
// the file itself.
using AfterTransfer =
    std::function<std::vector<FileOutcome>(const DownloadStream& stream, TransferClient& client)>;
// What the service's metadata says of the file at a URL (nothing when it has no record).
using KnownFiles = std::function<KnownFile(const std::string& url)>;
// Sees each file's outcome as soon as it is known, on the calling thread.
using OutcomeSeen = std::function<void(const FileOutcome& outcome)>;

class TransferClient {
 public:
  // Keeps its own normalised copy of the options and hands none back. Every request of its
  // downloads goes through `http`.
  explicit TransferClient(EngineOptions options, std::shared_ptr<HttpEdge> http = network_edge());

  // One outcome per URL, in order; none for an empty list ("No file urls given."). Creates the
  // download folder when missing, and throws LocalIoError when it cannot be written, before
  // any request. Interrupted propagates.
  std::vector<FileOutcome> download_files(const std::vector<std::string>& urls,
                                          const AfterTransfer& after_transfer = {},
                                          const KnownFiles& known = {}, const OutcomeSeen& seen = {});

  // Like download_files, for files too small for several workers: up to n_procs of them at
  // once, each with one worker thread and no bar of its own; this thread draws one bar that
  // counts the files and logs the failures, in URL order.
  std::vector<FileOutcome> download_files_side_by_side(const std::vector<std::string>& urls,
                                                       const AfterTransfer& after_transfer = {},
                                                       const KnownFiles& known = {},
                                                       const OutcomeSeen& seen = {});

  // A stream for a further file (a related file) in `folder` itself, with this client's
  // settings and network edge.
  DownloadStream stream_in(std::string url, std::string folder, KnownFile known) const;

  // Runs once the information request has named a file, before anything is written for it;
  // what it throws ends the transfer.
  using NameCheck = std::function<void(const DownloadStream& stream)>;

  // Downloads one file into its partial file, without the whole-file check. Throws
  // TransferError, LocalIoError or MD5ValidationError.
  // What one transfer did: nothing when the file was already whole under its final name.
  struct TransferNote {
    bool already_complete = false;
    std::int64_t moved = 0;  // bytes written in this run
  };
  void transfer(DownloadStream& stream, const NameCheck& check_name = {}, TransferNote* note = nullptr);

  // After transfer: the file's checks, then its final name. A body that came whole is held to
  // the size and MD5 of the answer or the metadata, and removed when it fails; a segmented file
  // is held to its MD5, and when every byte arrived and still the digest differs, its recorded
  // chunks are dropped. A file that fails keeps no final name. Throws MD5ValidationError,
  // TransferError or LocalIoError.
  void finish(const DownloadStream& stream);

  // Creates the download folder when missing and makes sure a file can be written in it;
  // throws LocalIoError saying what to do otherwise.
  void check_writable() const;

  // Bytes on disk that a later run resumes from, and the sizes of their files, summed over the
  // files whose last attempt ended without finishing; nothing when there are none.
  struct KeptWork {
    std::int64_t kept = 0;
    std::int64_t total = 0;
    std::string path;  // of one file: where it is to be
  };
  std::optional<KeptWork> kept_work() const;
  // The same for one file, by its URL.
  std::optional<KeptWork> kept_work(const std::string& url) const;

 private:
  FileOutcome download_one(const std::string& url, const AfterTransfer& after_transfer,
                           const KnownFiles& known);
  // The checks of a body that came whole, then its final name; removes it when a check fails.
  void finish_whole_body(const DownloadStream& stream) const;
  // After every byte arrived and the whole-file check failed, the recorded chunks describe
  // wrong bytes: they are dropped, so the next run fetches the file anew.
  void forget_chunks(const DownloadStream& stream);
  void fit_partial_file(const DownloadStream& stream);
  void standard_tcp_download(DownloadStream& stream);

  // The file's time for the whole run, by URL: a file tried again goes on with what its
  // earlier attempts left of it. Shared with the client that fetches files side by side.
  std::shared_ptr<FileClock> clock_for(const std::string& url) const;

  EngineOptions options_;
  std::shared_ptr<HttpEdge> http_;
  struct Clocks {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<FileClock>> by_url;
  };
  std::shared_ptr<Clocks> clocks_ = std::make_shared<Clocks>();
  // By URL. Files fetched side by side share one client, so every use holds the lock.
  mutable std::mutex kept_mutex_;
  std::map<std::string, KeptWork> kept_;
};


}  // namespace nuv::engine
