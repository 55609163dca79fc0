#pragma once
// The engine's entry point: downloads a list of URLs one after the other, each either in
// parallel segments or, without a usable size, as one whole body.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "florn/download_stream.h"
#include "florn/workers.h"

namespace nuv::florn {

struct EngineSettings {
  std::int64_t http_chunk_size = HTTP_CHUNK_SIZE;
  bool segment_md5sums = true;
  bool file_md5sum = true;
  std::int64_t save_interval = SAVE_INTERVAL;
  WorkerKind workers = WorkerKind::AUTO;
};

// URL -> error text, in the order the errors happened.
class ErrorMap {
 public:
  using Entry = std::pair<std::string, std::string>;
  void set(const std::string& url, const std::string& text);
  const std::string* find(const std::string& url) const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

struct DownloadResult {
  std::vector<std::string> downloaded;
  ErrorMap errors;
};

class Client {
 public:
  // `url` is the service's data address (kept by subclasses); the settings become the
  // process-wide engine settings.
  Client(const std::string& url, std::optional<std::string> token, int n_procs,
         std::optional<std::string> directory = std::nullopt, bool verify = true,
         const EngineSettings& settings = {});
  virtual ~Client() = default;

  // Nothing for an empty list ("No file urls given."). Throws OSError when the directory is not
  // writable, before any request; nuv::Interrupted propagates.
  std::optional<DownloadResult> download_files(const std::vector<std::string>& urls);

  // Downloads one file into its partial file (or, without a size, its final file).
  virtual void parallel_download(DownloadStream& stream);

  static void raise_for_write_permissions(const std::string& directory);
  static std::string fix_uri(const std::string& url);

  void start_timer();
  void stop_timer(std::optional<std::int64_t> file_size);

  std::string directory;
  int n_procs;
  std::optional<std::string> token;
  bool verify;
  double start_time = 0;
  double stop_time = 0;
  WorkerKind worker_kind;

 protected:
  void download(int nprocs, DownloadStream& stream);
  void standard_tcp_download(DownloadStream& stream);
};

class HTTPClient : public Client {
 public:
  using Client::Client;
};

bool check_regular(const std::string& path);

// Worker count for a file: 1 below 0.01 GB, else n_procs (at least 1).
int workers_for_size(std::int64_t size, int n_procs);

}  // namespace nuv::florn
