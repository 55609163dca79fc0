#include "download/command.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <iterator>
#include <stdexcept>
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
class FileFailed : public std::runtime_error {
 public:
  explicit FileFailed(const std::string& message) : std::runtime_error(message) {}
};

// The bytes of the requested files that are now on disk, as the metadata gives their sizes.
std::int64_t delivered_bytes(const query::NUVIndexClient& index, const std::vector<std::string>& ids,
                             const Groups& small_failures, const std::vector<std::string>& refused,
                             const std::vector<std::string>& big_failures) {
  std::unordered_set<std::string> failed(refused.begin(), refused.end());
  for (const auto& group : small_failures) failed.insert(group.begin(), group.end());
  for (const auto& url : big_failures) failed.insert(last_path_component(url));
  std::int64_t bytes = 0;
  for (const auto& id : ids) {
    if (failed.count(id)) continue;
    const auto size = index.get_filesize(id);
    if (size && *size > 0) bytes += *size;
  }
  return bytes;
}

// Bytes in binary units: one decimal below ten, none above ("1.0 GiB", "412 MiB", "900 B").

// After a run that ended with work on disk, the one line that says how to go on from it.
void tell_how_to_resume(const NUVHTTPDownloadClient& client) {
  if (auto work = client.engine().kept_work()) NUV_INFO(summary_logger(), resume_line(work->kept, work->total));
}

}  // namespace

std::string resume_line(std::int64_t kept, std::int64_t total) {
  return "Run the same command again to resume: " + log::binary_size(kept) + " of " +
         log::binary_size(total) + " kept.";
}

std::string format_seconds(double seconds) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

std::optional<std::string> retry_download(NUVHTTPDownloadClient& client, const std::string& url,
                                          long long retry_amount, bool no_auto_retry,
                                          double wait_time) {
  NUV_DEBUG(logger(), "Retrying download " + url);
  // The failure that brought us here counts as the first attempt; the pause is the same
  // before every retry.
  const RetryPolicy policy{static_cast<int>(std::clamp<long long>(retry_amount, 0, INT_MAX - 1)) + 1,
                           wait_time, wait_time, 0.0};
  bool first = true;
  auto attempt = [&] {
    if (first) {
      first = false;
      throw FileFailed(url);
    }
    auto outcomes = client.download_big_files({url});
    if (outcomes.empty() || !outcomes.front().done()) throw FileFailed(url);
  };
  auto user_agrees = [&](const std::exception&) {
    if (!no_auto_retry) return true;
    const std::string answer = ask("Retry download for " + url + "? (y/N): ",
                            "The question whether to retry " + url +
                                " cannot be answered: standard input is not a terminal, or it "
                                "ended. Pass --yes to retry without asking, or leave out "
                                "--no-auto-retry.");
    return to_lower(answer) == "y";
  };
  auto announce = [&](const RetryNotice& notice) {
    NUV_DEBUG(logger(), std::to_string(notice.attempts_left) + " retries remaining...");
    NUV_DEBUG(logger(), "Retrying download... " + url + " in " + format_seconds(wait_time) +
                            " seconds");
  };
  try {
    run_with_retries(policy, attempt, user_agrees, announce);
    NUV_DEBUG(logger(), "Successfully downloaded " + url + "!");
    return std::nullopt;
  } catch (const FileFailed&) {
    NUV_ERROR(logger(), "Unable to download file " + url);
    return url;
  }
}

bool handle_download(cli::Namespace& args, cli::ArgumentParser& parser) {
  const auto started = std::chrono::steady_clock::now();
  if (auto fault = config::rate_setting_fault(args.values.find("limit_rate"))) parser.error(*fault);
  const DownloadOptions options = read_download_options(args);
  if (options.file_ids.empty() && !options.manifest)
    parser.error("must specify either --manifest or file_id");

  IdSet requested(options.shard);
  for (const auto& id : options.file_ids) requested.add(id);
  // A row without an id is named and skipped; the rows after it still count.
  bool invalid_rows = false;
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
      requested.add(it->second);
    }
  }

  if (options.shard)
    NUV_INFO(logger(), "Shard " + std::to_string(options.shard->index) + " of " +
                           std::to_string(options.shard->count) + ": " +
                           std::to_string(requested.ids().size()) + " of the requested ids.");
  if (options.engine.token && net::is_plain_http(options.server))
    NUV_WARNING(logger(), net::unencrypted_token_warning(options.server));
  const bool verify = options.engine.verify;
  if (!verify)
    NUV_WARNING(logger(), "Certificates are not verified (--no-verify): the service's identity is "
                          "not checked for any request of this download.");
  const auto versions = query::get_latest_versions(options.server, requested.ids(), verify);
  // Ids that the versions answer leaves out are named once, and make the download a failure.
  std::vector<std::string> unknown;
  for (const auto& id : requested.ids())
    if (!versions.find(id)) unknown.push_back(id);
  const long long unknown_to_versions = static_cast<long long>(unknown.size());
  if (options.latest) NUV_INFO(logger(), "Downloading LATEST versions of files");
  std::vector<std::string> ids;
  for (const auto& [id, newest] : versions.entries()) {
    if (options.latest) NUV_INFO(logger(), "Latest version for " + id + " ==> " + newest);
    else if (id != newest)
      NUV_WARNING(logger(), "The file \"" + id + "\" was superseded by \"" + newest + "\"");
    ids.push_back(options.latest ? newest : id);
  }

  query::NUVIndexClient index(options.server, verify);
  NUVHTTPDownloadClient client(index, options);

  // An id without a metadata record is fetched alone: its own information request tells
  // whether the service has it.
  // A folder that cannot be written fails the run before anything is fetched.
  client.engine().check_writable();
  auto [big, groups] = index.separate_small_files(ids, options.small_file_threshold);
  if (!unknown.empty()) {
    const std::string names = join(unknown, ", ", escape_service_text);
    NUV_ERROR(logger(), "The service does not know these file ids, so they were not downloaded: " +
                            names + ".");
  }
  long long successes = 0;
  std::vector<std::string> refused;

  // A small file already in place, whole and checked, is not fetched again.
  long long present = 0;
  for (auto& group : groups)
    present += static_cast<long long>(std::erase_if(group, [&](const std::string& id) {
      return client.already_present(id);
    }));
  std::erase_if(groups, [](const std::vector<std::string>& group) { return group.empty(); });
  if (present > 0)
    NUV_INFO(logger(), std::to_string(present) + (present == 1 ? " file was" : " files were") +
                           " already present with the size and MD5 the service gives, and "
                           "not fetched again.");
  successes += present;

  Groups small_failures;
  if (!groups.empty()) {
    NUV_DEBUG(logger(), "Downloading smaller files...");
    GroupResult result = client.download_small_groups(groups);
    small_failures = std::move(result.failures);
    successes += static_cast<long long>(result.count);
    refused = std::move(result.refused);
    for (long long pass = 0; pass < options.retry_amount && !small_failures.empty(); ++pass) {
      sleep_interruptible(options.wait_time);
      NUV_DEBUG(logger(), "Retrying failed grouped downloads");
      result = client.download_small_groups(small_failures);
      small_failures = std::move(result.failures);
      successes += static_cast<long long>(result.count);
      refused.insert(refused.end(), result.refused.begin(), result.refused.end());
    }
  }

  std::vector<std::string> big_failures;
  if (!big.empty()) {
    NUV_DEBUG(logger(), "Downloading big files...");
    std::vector<std::string> urls;
    for (const auto& id : big) urls.push_back(client.data_uri + id);
    try {
      for (const auto& outcome : client.download_big_files(urls)) {
        if (outcome.done()) continue;
        if (outcome.failure == FailureKind::refused) {
          big_failures.push_back(outcome.url);  // another attempt cannot help
        } else if (options.retry_amount > 0) {
          if (retry_download(client, outcome.url, options.retry_amount, options.no_auto_retry,
                             options.wait_time))
            big_failures.push_back(outcome.url);
        } else {
          big_failures.push_back(outcome.url);
        }
      }
    } catch (const Interrupted&) {
      tell_how_to_resume(client);
      throw;
    }
    if (!big_failures.empty()) tell_how_to_resume(client);
    if (!big_failures.empty()) {
      std::string names;
      for (const auto& url : big_failures) {
        if (!names.empty()) names += ", ";
        names += last_path_component(url);
      }
      NUV_DEBUG(logger(), "Big files not downloaded: " + names);
    }
    successes += static_cast<long long>(urls.size()) - static_cast<long long>(big_failures.size());
  }

  // Ids unknown to the versions answer never reached `ids`, but were asked for all the same.
  const long long failed = static_cast<long long>(ids.size()) - successes + unknown_to_versions;
  log::Summary summary{"Successfully downloaded", "Failed downloads", successes, failed, {}, 0,
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
  summary.bytes = delivered_bytes(index, ids, small_failures, refused, big_failures);
  log::log_summary(summary, options.color_off);
  // Status 2 whenever any requested id is not on disk, whole and checked.
  return !small_failures.empty() || !big_failures.empty() || !refused.empty() || !unknown.empty() ||
         invalid_rows;
}

}  // namespace nuv::download
