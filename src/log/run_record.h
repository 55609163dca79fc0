#pragma once
// One run's account of its requested files, the same for download and upload: every outcome
// goes to the run report (when one is asked for) the moment it is known; the closing summary,
// the report's summary and the exit status follow from the outcomes, and a run that ends early
// still gives every requested file a record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/outcome.h"
#include "common/shard.h"
#include "log/report.h"
#include "log/summary.h"

namespace nuv::log {

// Why a run ended before every requested file did, as each unfinished file's record tells it.
struct EarlyEnd {
  FailureKind kind = FailureKind::transport;
  std::string kind_text;  // the report's kind when not the kind's own
  std::string why;        // opens the file's message: "The run was stopped"
};

// What the closing summary and the records of ids that share a file need of one outcome, kept
// for every file of a run (the whole outcome goes to the report the moment it is known).
struct OutcomeSummary {
  std::string id;
  std::string latest_id;
  // Only with a latest id: what an id that shares the file is told.
  std::string name;
  std::string path;
  std::int64_t bytes = 0;
  std::int64_t moved = 0;  // bytes that crossed the network for it in this run
  std::uint32_t side_files_failed = 0;
  bool done = false;

  static OutcomeSummary of(const FileOutcome& outcome);
};

class RunRecord {
 public:
  // Makes the record of each requested id the run ends without.
  using Unfinished = std::function<FileOutcome(const std::string& id, const EarlyEnd& end)>;
  // The kind (and kind text) of a failure that ended the run; the words are the record's own.
  using EndedBy = std::function<EarlyEnd(const std::exception&)>;

  // Opens the report at `report_path` when one is given, so that a report that cannot be
  // written fails the run before any request (LocalIoError). `command` names the run in the
  // report's summary; its records carry the shard and hide `secret`. Times count from `started`.
  RunRecord(std::string command, const std::optional<std::string>& report_path,
            const std::optional<Shard>& shard, const std::string& secret,
            std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());

  // With --latest: outcomes that come under the `fetched` id are recorded under `requested`
  // (the first requested id of a fetched one), the fetched one beside it.
  void fetching(const std::string& requested, const std::string& fetched);
  // The file's record, then one of its own for each side file of it that failed.
  void add(FileOutcome outcome);
  bool recorded(const std::string& id) const { return recorded_.contains(id); }
  const std::vector<OutcomeSummary>& all() const { return all_; }
  // The bytes this run moved.
  std::int64_t bytes_moved() const;
  double seconds() const;

  // The closing summary, its bytes and time filled in here, on the console and in the report;
  // returns `failed`, which makes the exit status 2 (else 0).
  bool close(Summary summary, bool failed, bool color_off);
  // Runs the command's `work`. When an exception ends it, each of `requested` without a record
  // gets the one `unfinished` makes, the report ends with its summary, and the exception goes
  // on: a stop (Interrupted, or any failure after Ctrl-C) with the stop's exit status, any
  // other failure as `ended_by` says, with exit status 1.
  bool run(const std::function<bool()>& work, const std::vector<std::string>& requested,
           const Unfinished& unfinished, const EndedBy& ended_by);

 private:
  void close_early(const std::vector<std::string>& requested, const Unfinished& unfinished,
                   const EarlyEnd& end, int exit_status);

  std::string command_;
  std::chrono::steady_clock::time_point started_;
  std::optional<RunReport> report_;
  std::map<std::string, std::string> requested_for_;
  std::set<std::string> recorded_;
  std::vector<OutcomeSummary> all_;
};

}  // namespace nuv::log
