#include "download/command.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cli/argparse.h"
#include "common/interrupt.h"
#include "common/path.h"
#include "common/portability.h"
#include "common/retry.h"
#include "common/service_text.h"
#include "common/strings.h"
#include "config/converters.h"
#include "download/client.h"
#include "download/manifest.h"
#include "download/options.h"
#include "log/log.h"
#include "log/setup.h"
#include "log/run_record.h"
#include "log/summary.h"
#include "net/url.h"
#include "query/index.h"
#include "query/versions.h"

namespace nuv::download {

namespace {

log::Logger& logger() { return log::get_logger("nuv-download"); }
log::Logger& summary_logger() { return log::get_logger(log::SUMMARY_LOGGER); }

// The ids of the command line and the manifest, each once, in the order first seen.
class IdSet {
 public:
  // With a shard, only the ids of that part are taken.
  explicit IdSet(std::optional<Shard> shard) : shard_(shard) {}
  void add(const std::string& id) {
    if (shard_ && !in_shard(id, *shard_)) return;
    if (seen_.insert(id).second) ids_.push_back(id);
  }
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  std::optional<Shard> shard_;
  std::vector<std::string> ids_;
  std::unordered_set<std::string> seen_;
};

// A big file that is still not downloaded after an attempt.
class FileFailed : public TransferError {
 public:
  explicit FileFailed(const FileOutcome& outcome)
      : TransferError(outcome.failure.value_or(FailureKind::transport), outcome.message) {}
};

// After a run that ended with work on disk, the one line that says how to go on from it.
void tell_how_to_resume(const NUVHTTPDownloadClient& client) {
  if (auto work = client.engine().kept_work()) NUV_INFO(summary_logger(), resume_line(work->kept, work->total));
}

// An id names the file's folder under the download folder: it must be one name there, never a
// path that climbs out of it or into another folder.
bool is_single_name(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// The ids asked for on the command line and in the manifest, each once; `invalid_rows` tells
// whether a manifest row had no usable id.
std::vector<std::string> requested_ids(const DownloadOptions& options, bool& invalid_rows) {
  IdSet requested(options.shard);
  for (const auto& id : options.file_ids) requested.add(id);
  // A row without an id is named and skipped; the rows after it still count.
  invalid_rows = false;
  if (options.manifest) {
    ManifestReader reader(*options.manifest->stream);
    const std::string& name = options.manifest->name;
    const std::string source = name == "<stdin>" ? "the manifest on standard input" : name;
    while (auto record = reader.next()) {
      auto it = record->find("id");
      if (it == record->end() || it->second.empty()) {
        NUV_ERROR(logger(), "Invalid manifest: line " + std::to_string(reader.line()) + " of " + source +
                                " has no id, so it was skipped. Give the row a value in the id "
                                "column, or remove it.");
        invalid_rows = true;
        continue;
      }
      if (!is_single_name(it->second)) {
        NUV_ERROR(logger(), "Invalid manifest: line " + std::to_string(reader.line()) + " of " + source +
                                " has the id '" + escape_service_text(it->second) +
                                "', which is not a single name, so it was skipped. Correct the id, "
                                "or remove the row.");
        invalid_rows = true;
        continue;
      }
      requested.add(it->second);
    }
  }
  return requested.ids();
}

void announce_run(const DownloadOptions& options, size_t requested) {
  if (options.shard)
    NUV_INFO(logger(), "Shard " + std::to_string(options.shard->index) + " of " +
                           std::to_string(options.shard->count) + ": " + std::to_string(requested) +
                           " of the requested ids.");
  if (options.engine.token && net::is_plain_http(options.server))
    NUV_WARNING(logger(), net::unencrypted_token_warning(options.server));
  if (!options.engine.verify)
    NUV_WARNING(logger(), "Certificates are not verified (--no-verify): the service's identity is "
                          "not checked for any request of this download.");
}

// Requested ids whose latest version is the file of an id asked for before: fetched once.
using SameFiles = std::map<std::string, std::string>;  // requested id -> the id fetched

// The ids to fetch, as the versions answer names them. Ids it leaves out fail the run; they
// are named after the folder check, as before any fetch.
std::vector<std::string> ids_to_fetch(const DownloadOptions& options, const std::vector<std::string>& requested,
                                      std::vector<std::string>& unknown, SameFiles& same_files,
                                      std::map<std::string, std::string>& fetched_for, log::RunRecord& run) {
  const auto versions = query::get_latest_versions(options.server, requested, options.engine.verify);
  for (const auto& id : requested)
    if (!versions.find(id)) unknown.push_back(id);
  if (options.latest) NUV_INFO(logger(), "Downloading LATEST versions of files");
  std::vector<std::string> ids;
  std::unordered_set<std::string> taken;
  for (const auto& [id, newest] : versions.entries()) {
    if (options.latest) NUV_INFO(logger(), "Latest version for " + id + " ==> " + newest);
    else if (id != newest)
      NUV_WARNING(logger(), "The file \"" + id + "\" was superseded by \"" + newest + "\"");
    const std::string& fetched = options.latest ? newest : id;
    if (fetched != id) fetched_for[id] = fetched;  // an id missing from it is fetched as itself
    if (!taken.insert(fetched).second) {
      same_files[id] = fetched;
    } else {
      ids.push_back(fetched);
      if (options.latest) run.fetching(id, fetched);
    }
  }
  return ids;
}

// An id whose latest version was fetched for another requested id: the closing counts have
// always taken it as not downloaded, and the report says the same, naming the file it shares.
void record_same_files(const SameFiles& same_files, log::RunRecord& run) {
  for (const auto& [id, fetched] : same_files) {
    const auto& all = run.all();
    // Captured by name: clang before 16 cannot capture a structured binding.
    auto it = std::find_if(all.begin(), all.end(),
                           [&wanted = fetched](const log::OutcomeSummary& o) { return o.latest_id == wanted; });
    FileOutcome outcome;
    if (it != all.end()) {
      outcome.name = it->name;
      outcome.path = it->path;
      outcome.bytes = it->bytes;
    }
    outcome.id = id;
    outcome.latest_id = fetched;
    outcome.bytes_moved = 0;
    outcome.failure = FailureKind::not_found;
    outcome.kind_text = "same file";
    outcome.message = "The latest version of " + escape_service_text(id) + " is " + escape_service_text(fetched) +
                      ", which was downloaded once, for " +
                      (it != all.end() ? escape_service_text(it->id) : std::string("another requested id")) + ".";
    run.add(std::move(outcome));
  }
}

// The record of a requested file a run ends without: a file in flight with the bytes it keeps,
// the others with nothing sent.
FileOutcome unfinished_outcome(const std::string& id, const std::map<std::string, std::string>& fetched_for,
                               NUVHTTPDownloadClient& client, const log::EarlyEnd& end) {
  FileOutcome outcome;
  outcome.id = id;
  auto fetched = fetched_for.find(id);
  const std::string file = fetched != fetched_for.end() ? fetched->second : id;
  if (file != id) outcome.latest_id = file;
  outcome.failure = end.kind;
  outcome.kind_text = end.kind_text;
  outcome.bytes_moved = 0;
  if (auto work = client.engine().kept_work(client.data_uri + file)) {
    outcome.bytes = work->kept;
    outcome.path = work->path;
    outcome.name = last_path_component(work->path);
    outcome.message = end.why + " while this file was on its way: " + log::binary_size_of(work->kept, work->total) +
                      " of " + log::binary_size(work->total) + " kept. Run the same command again to resume it.";
  } else {
    outcome.message = end.why + " before this file was downloaded. Run the same command again to fetch it.";
  }
  return outcome;
}

void record_unknown(const std::vector<std::string>& unknown, log::RunRecord& run) {
  if (unknown.empty()) return;
  const std::string names = join(unknown, ", ", escape_service_text);
  NUV_ERROR(logger(), "The service does not know these file ids, so they were not downloaded: " +
                          names + ".");
  for (const auto& id : unknown) {
    FileOutcome outcome;
    outcome.id = id;
    outcome.failure = FailureKind::not_found;
    outcome.message = "The service does not know the file id " + escape_service_text(id) +
                      ", so it was not downloaded.";
    run.add(std::move(outcome));
  }
}

// A small file already in place, whole and checked, is not fetched again.
void skip_present(NUVHTTPDownloadClient& client, Groups& groups, log::RunRecord& run) {
  long long present = 0;
  for (auto& group : groups)
    present += static_cast<long long>(std::erase_if(group, [&](const std::string& id) {
      auto outcome = client.already_present(id);
      if (outcome) run.add(std::move(*outcome));
      return outcome.has_value();
    }));
  std::erase_if(groups, [](const std::vector<std::string>& group) { return group.empty(); });
  if (present > 0)
    NUV_INFO(logger(), std::to_string(present) + (present == 1 ? " file was" : " files were") +
                           " already present with the size and MD5 the service gives, and "
                           "not fetched again.");
}

// The groups, and the files that failed in them again as long as passes remain. A file's
// outcome is final when it arrived, when it was refused, or after the last pass.
void download_groups(NUVHTTPDownloadClient& client, Groups groups, const DownloadOptions& options,
                     log::RunRecord& run) {
  if (groups.empty()) return;
  NUV_DEBUG(logger(), "Downloading smaller files...");
  // Passes each file took part in without arriving; only files that failed once are in it.
  std::unordered_map<std::string, int> attempts;
  // A file fetched in more than one pass took from the start of its first one, pauses between
  // passes included, to its end; only files that failed once are in it.
  using clock = std::chrono::steady_clock;
  std::unordered_map<std::string, clock::time_point> first_started;
  auto take_time = [&](FileOutcome& outcome, bool first_pass) {
    const auto now = clock::now();
    const auto started = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(outcome.seconds));
    if (first_pass) first_started.emplace(outcome.id, now - started);
    else if (const auto it = first_started.find(outcome.id); it != first_started.end())
      outcome.seconds = std::chrono::duration<double>(now - it->second).count();
  };
  // A file that arrived is recorded as soon as its group is checked (the pass's result then
  // leaves it out); the others once it is known whether another pass fetches them.
  auto arrived = [&](const std::vector<FileOutcome>& files) {
    for (const auto& file : files) {
      if (!file.done()) continue;
      FileOutcome outcome = file;
      auto failed_before = attempts.find(file.id);
      outcome.attempts = (failed_before == attempts.end() ? 0 : failed_before->second) + 1;
      // Arrived in its first pass: its own time stands, and it is not fetched again.
      if (outcome.attempts > 1) take_time(outcome, false);
      run.add(std::move(outcome));
    }
  };
  auto pass_ended = [&](GroupResult& result, bool last) {
    for (auto& outcome : result.outcomes) {
      outcome.attempts = ++attempts[outcome.id];
      take_time(outcome, outcome.attempts == 1);
      const bool again = !last && !outcome.done() && !(outcome.failure && is_final(*outcome.failure));
      if (!again) run.add(std::move(outcome));
    }
  };
  client.download_groups(groups, options.retry_amount, options.wait_time, pass_ended, arrived);
}

// The big files, each failed one retried on its own as the options say (a refusal is final).
void download_big(NUVHTTPDownloadClient& client, const std::vector<std::string>& big,
                  const DownloadOptions& options, log::RunRecord& run) {
  if (big.empty()) return;
  NUV_DEBUG(logger(), "Downloading big files...");
  std::vector<std::string> urls;
  for (const auto& id : big) urls.push_back(client.data_uri + net::url_segment(id));
  // A file that arrived, or failed for good, is recorded the moment it ends; the others after
  // their retries.
  auto retried = [&](const FileOutcome& outcome) {
    return !outcome.done() && !(outcome.failure && is_final(*outcome.failure)) && options.retry_amount > 0;
  };
  auto seen = [&](const FileOutcome& outcome) {
    if (outcome.already_present)
      NUV_INFO(logger(), "The file " + escape_service_text(outcome.id) +
                             " was already present with the size and MD5 the service gives, and "
                             "not fetched again.");
    if (!retried(outcome)) run.add(outcome);
  };
  std::string failed;
  try {
    for (auto& outcome : client.download_big_files(urls, seen)) {
      if (!retried(outcome)) {
        if (!outcome.done()) failed += (failed.empty() ? "" : ", ") + last_path_component(outcome.url);
        continue;
      }
      outcome = retry_download(client, outcome, options.retry_amount, options.no_auto_retry, options.wait_time);
      if (!outcome.done()) failed += (failed.empty() ? "" : ", ") + last_path_component(outcome.url);
      run.add(std::move(outcome));
    }
  } catch (const Interrupted&) {
    tell_how_to_resume(client);
    throw;
  }
  if (failed.empty()) return;
  tell_how_to_resume(client);
  NUV_DEBUG(logger(), "Big files not downloaded: " + failed);
}

// The closing summary from the outcomes; true when any requested file is not on disk, whole
// and checked, or a side file of one failed.
bool summarise(log::RunRecord& run, const SameFiles& same_files, bool invalid_rows, bool color_off) {
  log::Summary summary{"Successfully downloaded", "Failed downloads", 0, 0, {}, 0, 0};
  bool failed = invalid_rows;
  for (const auto& outcome : run.all()) {
    failed = failed || (!outcome.done && !same_files.contains(outcome.id)) || outcome.side_files_failed > 0;
    summary.side_files_failed += static_cast<long long>(outcome.side_files_failed);
    // The closing counts have always taken an id fetched under another one as not downloaded.
    if (!outcome.done || same_files.contains(outcome.id)) {
      ++summary.failed;
      continue;
    }
    ++summary.done;
  }
  return run.close(summary, failed, color_off);
}

}  // namespace

std::string resume_line(std::int64_t kept, std::int64_t total) {
  return "Run the same command again to resume: " + log::binary_size_of(kept, total) + " of " +
         log::binary_size(total) + " kept.";
}

std::string format_seconds(double seconds) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

FileOutcome retry_download(NUVHTTPDownloadClient& client, const FileOutcome& failed, long long retry_amount,
                           bool no_auto_retry, double wait_time) {
  const std::string& url = failed.url;
  NUV_DEBUG(logger(), "Retrying download " + url);
  // The failure that brought us here counts as the first attempt; the pause is the same
  // before every retry.
  const RetryPolicy policy{static_cast<int>(std::clamp<long long>(retry_amount, 0, INT_MAX - 1)) + 1,
                           wait_time, wait_time, 0.0};
  FileOutcome last = failed;
  // The file's time runs from its first attempt, pauses between attempts included.
  const auto retries_started = std::chrono::steady_clock::now();
  const double seconds_before = failed.seconds;
  // Every attempt's bytes crossed the network in this run.
  std::int64_t moved = failed.bytes_moved.value_or(0);
  const int attempts_before = std::max(failed.attempts, 1);
  bool first = true;
  auto attempt = [&] {
    if (first) {
      first = false;
      throw FileFailed(last);
    }
    auto outcomes = client.download_big_files({url});
    const int attempts = last.attempts;
    if (!outcomes.empty()) last = std::move(outcomes.front());
    last.attempts = attempts + 1;
    moved += last.bytes_moved.value_or(0);
    last.bytes_moved = moved;
    if (!last.done()) throw FileFailed(last);
  };
  auto user_agrees = [&](const std::exception&) {
    if (!no_auto_retry) return true;
    const std::string answer = ask("Retry download for " + url + "? (y/N): ",
                            "The question whether to retry " + url +
                                " cannot be answered: standard input is closed or ended. "
                                "Pass --yes to retry without asking, or leave out "
                                "--no-auto-retry.");
    return to_lower(answer) == "y";
  };
  auto announce = [&](const RetryNotice& notice) {
    NUV_DEBUG(logger(), std::to_string(notice.attempts_left) + " retries remaining...");
    NUV_DEBUG(logger(), "Retrying download... " + url + " in " + format_seconds(wait_time) +
                            " seconds");
  };
  last.attempts = attempts_before;
  try {
    run_with_retries(policy, attempt, user_agrees, announce);
    NUV_DEBUG(logger(), "Successfully downloaded " + url + "!");
  } catch (const FileFailed&) {
    NUV_ERROR(logger(), "Unable to download file " + url);
  }
  last.seconds = seconds_before + std::chrono::duration<double>(std::chrono::steady_clock::now() - retries_started).count();
  return last;
}

bool handle_download(cli::Namespace& args, cli::ArgumentParser& parser) {
  const auto started = std::chrono::steady_clock::now();
  if (auto fault = config::rate_setting_fault(args.values.find("limit_rate"))) parser.error(*fault);
  const DownloadOptions options = read_download_options(args);
  if (options.file_ids.empty() && !options.manifest)
    parser.error("must specify either --manifest or file_id");
  for (const auto& id : options.file_ids)
    if (!is_single_name(id))
      parser.error("the file id '" + escape_service_text(id) +
                   "' is not a single name (it may not be empty, '.' or '..', nor hold '/', '\\' "
                   "or a control character); give the file's id");
  // Opened first: a report that cannot be written fails the run before any request.
  log::RunRecord run("download", options.report, options.shard, options.engine.token.value_or(""), started);

  bool invalid_rows = false;
  const std::vector<std::string> requested = requested_ids(options, invalid_rows);
  std::map<std::string, std::string> fetched_for;  // requested id -> the other id fetched for it
  std::optional<query::NUVIndexClient> index;
  std::optional<NUVHTTPDownloadClient> client;
  auto unfinished = [&](const std::string& id, const log::EarlyEnd& end) {
    if (client) return unfinished_outcome(id, fetched_for, *client, end);
    FileOutcome outcome;
    outcome.id = id;
    outcome.failure = end.kind;
    outcome.kind_text = end.kind_text;
    outcome.message = end.why + " before this file was downloaded.";
    return outcome;
  };
  auto ended_by = [](const std::exception& e) {
    const auto* transfer = dynamic_cast<const TransferError*>(&e);
    const bool local = dynamic_cast<const LocalIoError*>(&e) != nullptr;
    return log::EarlyEnd{transfer ? transfer->kind() : local ? FailureKind::local_io : FailureKind::transport,
                         transfer || local ? "" : "stopped", ""};
  };
  return run.run(
      [&] {
        announce_run(options, requested.size());
        std::vector<std::string> unknown;
        SameFiles same_files;
        const std::vector<std::string> ids = ids_to_fetch(options, requested, unknown, same_files, fetched_for, run);

        index.emplace(options.server, options.engine.verify);
        client.emplace(*index, options);
        // A folder that cannot be written fails the run before anything is fetched. An id
        // without a metadata record is fetched alone: its own information request tells
        // whether the service has it.
        client->engine().check_writable();
        auto [big, groups] = index->separate_small_files(ids, options.small_file_threshold);
        record_unknown(unknown, run);
        skip_present(*client, groups, run);
        download_groups(*client, std::move(groups), options, run);
        download_big(*client, big, options, run);
        record_same_files(same_files, run);
        // A stop that a transfer turned into its failure still ends the run as stopped.
        if (interrupt_requested()) throw Interrupted{};
        const bool failed = summarise(run, same_files, invalid_rows, options.color_off);
        client.reset();
        return failed;
      },
      requested, unfinished, ended_by);
}

}  // namespace nuv::download
