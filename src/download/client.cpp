#include "download/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/content_disposition.h"
#include "common/file_io.h"
#include "common/interrupt.h"
#include "common/md5.h"
#include "common/path.h"
#include "common/rate.h"
#include "common/retry.h"
#include "common/service_text.h"
#include "common/thread_pool.h"
#include "config/defaults.h"
#include "download/archive.h"
#include "engine/const.h"
#include "engine/utils.h"
#include "log/log.h"
#include "log/progress.h"
#include "log/run_once.h"
#include "net/auth_header.h"
#include "net/busy.h"
#include "net/url.h"

namespace nuv::download {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get_logger("nuv-download"); }

// The service's own notice is a short text; anything longer is not written out.
constexpr std::int64_t SUPERSEDED_NOTICE_MAX_BYTES = 1 << 20;

std::string ids_json(const std::vector<std::string>& ids) {
  return nlohmann::json{{"ids", ids}}.dump();
}

// An empty folder means the working one, written as ".".
std::string in_folder(const std::string& base, const std::string& name) {
  return join_path(base.empty() ? "." : base, name);
}

// Annotations are short texts: an archive member past this is refused, not held in memory.
constexpr std::int64_t ANNOTATIONS_MAX_BYTES = std::int64_t{256} << 20;

// Two files of one download would take the same name; nothing was written for the second.
class NameTaken : public TransferError {
 public:
  explicit NameTaken(const std::string& message) : TransferError(FailureKind::local_io, message) {}
};

std::string both(const NameClash& clash) {
  return "would be both " + clash.mine + " and " + clash.theirs + ".";
}

// A side file that failed: the message names it and its main file, says why, and what to do;
// the main file itself stays downloaded.
FileOutcome side_file_failure(const std::exception& e, const std::string& what,
                              const std::string& file_id, const std::string& option,
                              const std::string& without) {
  FileOutcome failed;
  failed.failure = FailureKind::transport;
  if (const auto* transfer = dynamic_cast<const TransferError*>(&e)) failed.failure = transfer->kind();
  else if (dynamic_cast<const MD5ValidationError*>(&e)) failed.failure = FailureKind::checksum;
  else if (dynamic_cast<const LocalIoError*>(&e) || dynamic_cast<const fs::filesystem_error*>(&e))
    failed.failure = FailureKind::local_io;
  std::string why = e.what();
  if (why.empty() || std::string_view(".?!").find(why.back()) == std::string_view::npos) why += ".";
  if (dynamic_cast<const NameTaken*>(&e))  // another attempt meets the same names
    failed.message = what + " was not downloaded: " + why + " " + file_id +
                     " itself is downloaded. Add " + option + " to download " + file_id + " without " +
                     without + ".";
  else
    failed.message = what + " could not be downloaded: " + why + " " + file_id +
                     " itself is downloaded; run the same command again to fetch what is missing.";
  NUV_ERROR(logger(), failed.message);
  return failed;
}

}  // namespace

bool is_superseded_notice(const std::string& member) {
  static const std::regex pattern(config::SUPERSEDED_INFO_FILENAME_TEMPLATE);
  return std::regex_search(member, pattern);
}

NUVHTTPDownloadClient::NUVHTTPDownloadClient(query::NUVIndexClient& index_client,
                                             const DownloadOptions& options)
    : base_uri(options.server),
      data_uri(net::url_join(options.server, "data/")),
      options_(engine::normalised(options.engine)),
      engine_(options_),
      index_(index_client),
      related_files_(options.related_files),
      annotations_(options.annotations) {}

std::string NUVHTTPDownloadClient::file_folder(const std::string& file_id) const {
  return in_folder(directory(), file_id);
}

net::Response NUVHTTPDownloadClient::post(
    const std::string& path, const net::Headers& headers, const std::string& json,
    const std::function<bool(const net::Response&)>& open_sink,
    const std::function<bool(const char*, size_t)>& sink) {
  auto send = [&](const std::string& url) {
    net::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = headers;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json;
    request.verify = options_.verify;
    // Group archives come up to n_processes at once; they share the cap.
    request.max_bytes_per_second = rate_share(options_.limit_rate, posts_at_once_.load());
    if (!sink) return net::perform(request);
    return net::stream(
        request, [&](const char* data, size_t size) { return sink(data, size); },
        [&](const net::Response& r) {
          if (r.status == 200 || r.status == 203) return open_sink(r);
          return r.status >= 400;  // keep an error body for the messages
        });
  };
  // An answer that arrived but broke off, and a local write failure, are the caller's to
  // judge; anything else means no answer came at all.
  auto send_or_cause = [&](const std::string& url, std::string& cause) -> std::optional<net::Response> {
    try {
      return send(url);
    } catch (const net::ConnectionError&) {
      throw;
    } catch (const LocalIoError&) {
      throw;
    } catch (const std::exception& e) {
      cause = e.what();
      return std::nullopt;
    }
  };
  const std::string current = net::url_join(base_uri, path);
  std::string cause;
  std::optional<net::Response> answer = send_or_cause(current, cause);
  if (!answer)
    throw TransferError(FailureKind::transport, "No answer came from " + current + " (" + cause + ").");
  if (answer->status == 200 || answer->status == 203) return std::move(*answer);
  // Without the legacy answer the current one stands.
  if (auto legacy = send_or_cause(net::url_join(base_uri, "legacy/" + path), cause))
    answer = std::move(legacy);
  else
    NUV_ERROR(logger(), cause);
  return std::move(*answer);
}

std::string NUVHTTPDownloadClient::archive_path(
    const std::optional<std::string>& content_disposition) const {
  if (content_disposition) {
    std::string name = without_control_characters(
        last_path_component(content_disposition_filename(*content_disposition).value_or("")));
    if (!name.empty()) return in_folder(directory(), name);
  }
  // Never the working folder: the archive is removed after unpacking, and only the download
  // folder is ours to write in.
  char stamp[64];
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "nuv-client-%Y%m%d-%H%M%S.tar", &local);
  return in_folder(directory(), stamp);
}

GroupArchive NUVHTTPDownloadClient::download_tarfile(const std::vector<std::string>& small_files) {
  net::Headers headers;
  net::add_token_header(headers, options_.token);

  std::string path;
  UniqueFd out;
  std::string write_error;
  auto open_sink = [&](const net::Response& r) {
    // Groups in flight at once may be sent under one name: each archive gets a file of its
    // own, and nothing already there is overwritten.
    const std::string wanted = archive_path(r.header("Content-Disposition"));
    for (int k = 0; k < 1000; ++k) {
      path = k == 0 ? wanted : wanted + "." + std::to_string(k);
      out.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (out || errno != EEXIST) break;
    }
    if (!out) {
      write_error = "Unable to write " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  };
  auto sink = [&](const char* data, size_t size) {
    try {
      write_all(out.get(), std::string_view(data, size), path);
    } catch (const LocalIoError&) {
      write_error = "Unable to write " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  };

  // The folder may not exist yet; the archive is written into it.
  std::error_code ignored;
  fs::create_directories(directory(), ignored);

  // A group without a whole answer fails alone and is fetched again in the next pass; the
  // other groups and the big files go on.
  auto drop_started_archive = [&] {
    const bool started = static_cast<bool>(out);
    out.reset();
    if (started) ::unlink(path.c_str());
  };
  net::Response answer;
  try {
    // A busy service is asked again after the pause it names; only a 2xx body is written out.
    const std::string url = net::build_url("data", {"tarfile"});
    answer = net::send_while_busy(
        [&] { return post(url, headers, ids_json(small_files), open_sink, sink); },
        net::note_busy_pauses([](const std::string& line) { NUV_DEBUG(logger(), line); }, net::url_join(base_uri, url)));
  } catch (const net::ConnectionError& e) {
    drop_started_archive();
    const std::string message = std::string("Unable to download group: ") + e.what();
    NUV_WARNING(logger(), message);
    return {FailureKind::transport, "", message};
  } catch (const TransferError& e) {
    drop_started_archive();
    const std::string message = "A group of " + std::to_string(small_files.size()) +
                                (small_files.size() == 1 ? " file" : " files") +
                                " was not downloaded. " + e.what();
    NUV_ERROR(logger(), message);
    return {FailureKind::transport, "", message};
  }
  if (out) out.close(path);
  if (!write_error.empty()) throw LocalIoError(write_error);

  return judge_group_answer(answer, path);
}

GroupArchive NUVHTTPDownloadClient::judge_group_answer(const net::Response& answer, const std::string& path) const {
  const long status = answer.status;
  if (status == 400) {
    NUV_ERROR(logger(), "Unable to connect to the API");
    NUV_ERROR(logger(), "Is this the correct URL? " + base_uri);
  }
  if (status == 403) {
    const std::string message = escape_service_text(answer.body);
    NUV_ERROR(logger(), message);
    if (!options_.token) log::note_refused_without_token();
    return {FailureKind::refused, "", message};
  }
  if (status != 200 && status != 203) {
    const std::string message = "[" + std::to_string(status) + "] Unable to download group";
    NUV_WARNING(logger(), message);
    return {net::is_busy_status(status) ? FailureKind::busy : kind_of_status(status), "", message};
  }
  return {std::nullopt, path, ""};
}

std::vector<FileOutcome> NUVHTTPDownloadClient::unpack_group(const std::string& archive,
                                                            const std::vector<std::string>& group) {
  const std::set<std::string> requested(group.begin(), group.end());
  std::map<std::string, std::int64_t> announced;
  for (const auto& id : group) announced[id] = index_.get_filesize(id).value_or(0);
  std::map<std::string, std::string> taken;  // id -> the path of its file
  std::vector<std::string> notices;

  auto plan = [&](const std::string& member) -> std::optional<MemberPlan> {
    const size_t slash = member.find('/');
    const std::string id = member.substr(0, slash);
    if (slash != std::string::npos && requested.count(id)) {
      const std::string name = without_control_characters(last_path_component(member.substr(slash + 1)));
      const std::string path = id + "/" + name;
      // One file per id: its first member, or a later one of the same name, which replaces
      // it as in any tar archive.
      auto [it, first] = taken.emplace(id, path);
      if (!name.empty() && (first || it->second == path)) return MemberPlan{path, announced[id]};
      if (first) taken.erase(it);
    }
    if (slash == std::string::npos && is_superseded_notice(member)) {
      const std::string name = without_control_characters(member);
      notices.push_back(name);
      return MemberPlan{name, SUPERSEDED_NOTICE_MAX_BYTES};
    }
    NUV_DEBUG(logger(), "Skipping the archive member " + escape_service_text(member) +
                            ", which is not a requested file.");
    return std::nullopt;
  };
  std::vector<ExtractedMember> members;
  {
    // Groups unpack side by side; the notice of superseded files may be in several archives
    // under one name, so one archive is written out at a time.
    std::lock_guard lock(unpack_mutex_);
    members = extract_tar(archive, directory(), plan);
  }

  for (const auto& notice : notices)
    NUV_WARNING(logger(), "Some of the files have been superseded. See " + notice + " for reference.");

  // The last member written for an id is the one on disk.
  std::unordered_map<std::string_view, const ExtractedMember*> last_member;
  for (const auto& m : members) {
    const size_t slash = m.path.find('/');
    if (slash != std::string::npos) last_member[std::string_view(m.path).substr(0, slash)] = &m;
  }
  std::vector<FileOutcome> outcomes;
  for (const auto& id : group) {
    auto member = last_member.find(id);
    outcomes.push_back(checked_file(id, member == last_member.end() ? nullptr : member->second, announced[id]));
  }
  return outcomes;
}

FileOutcome NUVHTTPDownloadClient::checked_file(const std::string& id, const ExtractedMember* member,
                                                std::int64_t announced) const {
  FileOutcome outcome;
  outcome.id = id;
  outcome.bytes = announced;
  auto fail = [&](FailureKind kind, const std::string& message) {
    NUV_ERROR(logger(), message);
    outcome.failure = kind;
    outcome.message = message;
    return outcome;
  };
  if (!member) return fail(FailureKind::incomplete, "UUID " + id + " is missing from the group archive.");
  const std::string path = in_folder(directory(), member->path);
  outcome.name = last_path_component(member->path);
  outcome.path = path;
  if (member->too_long)
    return fail(FailureKind::transport, "UUID " + id + " is longer in the group archive than the " +
                                            std::to_string(announced) + " bytes announced for it.");
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || static_cast<std::int64_t>(size) != announced) {
    fail(FailureKind::incomplete, "UUID " + id + " has " + std::to_string(ec ? 0 : size) +
                                      " bytes in the group archive instead of the " +
                                      std::to_string(announced) + " announced for it.");
  } else if (options_.file_md5sum) {
    NUV_DEBUG(logger(), "Validating checksum for " + id + "...");
    auto expected = index_.get_md5sum(id);
    outcome.md5_verified = expected && *expected == md5_of_file(path);
    if (!outcome.md5_verified) fail(FailureKind::checksum, "UUID " + id + " has invalid md5sum");
  }
  if (!outcome.done()) fs::remove(path, ec);  // a wrong file must not pass for the downloaded one
  return outcome;
}

GroupOutcome NUVHTTPDownloadClient::fetch_group(const std::vector<std::string>& group) {
  const auto started = std::chrono::steady_clock::now();
  GroupOutcome outcome = fetch_group_once(group);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (auto& file : outcome.files) {
    file.seconds = outcome.seconds;
    if (!file.done()) outcome.bad.push_back(file.id);
  }
  return outcome;
}

GroupOutcome NUVHTTPDownloadClient::fetch_group_once(const std::vector<std::string>& group) {
  GroupOutcome outcome;
  GroupArchive archive = download_tarfile(group);
  if (archive.failure) {
    outcome.failure = archive.failure;
    outcome.message = archive.message;
    return outcome;
  }
  std::error_code ignored;  // a leftover archive is harmless
  try {
    outcome.files = unpack_group(archive.path, group);
  } catch (const ArchiveError& e) {
    fs::remove(archive.path, ignored);
    outcome.message = "The archive of a group of " + std::to_string(group.size()) +
                      " files cannot be unpacked (" + escape_service_text(e.what()) +
                      "); the group will be fetched again.";
    NUV_ERROR(logger(), outcome.message);
    outcome.failure = FailureKind::transport;
    return outcome;
  }
  fs::remove(archive.path, ignored);
  return outcome;
}

GroupResult NUVHTTPDownloadClient::download_small_groups(const Groups& smalls, const GroupFiles& arrived) {
  const size_t n = smalls.size();
  // Up to n_processes archives in flight, each unpacked and checked by its own task as it
  // arrives. Only this thread draws the bars; the results are merged in group order, so the
  // summary does not depend on which answer came first.
  struct Done {
    size_t index;
    GroupOutcome outcome;
    std::exception_ptr error;
  };
  CompletionQueue<Done> finished;
  std::vector<std::optional<GroupOutcome>> outcomes(n);
  {
    const size_t at_once = std::clamp<size_t>(static_cast<size_t>(std::max(1, options_.n_procs)), 1,
                                              std::max<size_t>(n, 1));
    struct Sharing {
      std::atomic<long long>& posts;
      ~Sharing() { posts = 1; }
    } sharing{posts_at_once_};
    posts_at_once_ = static_cast<long long>(at_once);
    if (options_.limit_rate > 0)
      NUV_DEBUG(logger(), rate_cap_line(options_.limit_rate, posts_at_once_));
    ThreadPool pool(at_once);
    for (size_t i = 0; i < n; ++i) {
      NUV_DEBUG(logger(), "Saving grouping " + std::to_string(i + 1) + "/" + std::to_string(n));
      pool.submit([this, &smalls, &finished, i] {
        Done done{i, {}, nullptr};
        try {
          done.outcome = fetch_group(smalls[i]);
        } catch (...) {
          done.error = std::current_exception();
        }
        finished.push(std::move(done));
      });
    }
    for (size_t k = 0; k < n; ++k) {
      Done done = finished.pop(check_interrupt);
      // The first failure that ends the command stops the groups not yet started.
      if (done.error) std::rethrow_exception(done.error);
      const auto& group = smalls[done.index];
      auto bar = log::get_percentage_pbar(1, "Group " + std::to_string(done.index + 1) + "/" + std::to_string(n) +
                                                 ", " + std::to_string(group.size()) +
                                                 (group.size() == 1 ? " file" : " files"));
      if (!done.outcome.failure) {
        bar->update(1);
        bar->finish();
      }
      outcomes[done.index] = std::move(done.outcome);
      if (arrived) {
        auto& files = outcomes[done.index]->files;
        arrived(files);
        // Handed over: only the files still to account for are kept until the pass ends.
        std::erase_if(files, [](const FileOutcome& file) { return file.done(); });
        files.shrink_to_fit();
      }
    }
  }

  GroupResult result;
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i)
    kept += outcomes[i]->failure ? smalls[i].size() : outcomes[i]->files.size();
  result.outcomes.reserve(kept);
  for (size_t i = 0; i < n; ++i) {
    const auto& group = smalls[i];
    GroupOutcome& outcome = *outcomes[i];
    for (const auto& id : group) {
      if (!outcome.failure) break;
      FileOutcome& file = result.outcomes.emplace_back();
      file.id = id;
      file.failure = outcome.failure;
      file.message = outcome.message;
      file.seconds = outcome.seconds;
    }
    result.outcomes.insert(result.outcomes.end(), std::make_move_iterator(outcome.files.begin()),
                           std::make_move_iterator(outcome.files.end()));
    outcome.files = {};
    if (outcome.failure == FailureKind::refused) {  // another attempt cannot help
      result.refused.insert(result.refused.end(), group.begin(), group.end());
    } else if (outcome.failure) {
      result.failures.push_back(group);
      ++result.failed_whole;
    } else {
      // A file that failed its check counts only once a later pass fetches it intact.
      result.count += group.size() - outcome.bad.size();
      for (const auto& id : outcome.bad) result.failures.push_back({id});
    }
  }
  return result;
}

namespace {

// A pass that left groups to fetch again, and the pause it asks for before the next one.
class GroupsLeft : public std::runtime_error, public RequestedPause {
 public:
  explicit GroupsLeft(double pause) : std::runtime_error("groups left to fetch"), pause_(pause) {}
  std::optional<double> pause_seconds() const override { return pause_; }

 private:
  double pause_;
};

}  // namespace

GroupResult NUVHTTPDownloadClient::download_groups(const Groups& groups, long long retries,
                                                   double wait_seconds, const GroupPass& on_pass,
                                                   const GroupFiles& arrived) {
  GroupResult total;
  Groups pending = groups;
  long long passes = 0;
  auto pass = [&] {
    GroupResult result = download_small_groups(pending, arrived);
    if (on_pass) on_pass(result, passes++ >= retries || result.failures.empty());
    total.count += result.count;
    total.refused.insert(total.refused.end(), result.refused.begin(), result.refused.end());
    total.failed_whole = result.failed_whole;
    pending = std::move(result.failures);
    if (!pending.empty())
      throw GroupsLeft(wait_seconds + (result.failed_whole > 0 ? GROUP_FAILURE_PAUSE_SECONDS : 0.0));
  };
  auto again = [](const std::exception& e) { return dynamic_cast<const GroupsLeft*>(&e) != nullptr; };
  auto report = [](const RetryNotice&) { NUV_DEBUG(logger(), "Retrying failed grouped downloads"); };
  RetryPolicy policy;
  policy.attempts = static_cast<int>(std::clamp<long long>(retries, 0, 1 << 20)) + 1;
  policy.base_seconds = policy.cap_seconds = wait_seconds;
  try {
    run_with_retries(policy, pass, again, report);
  } catch (const GroupsLeft&) {
    // The last pass's failures stand.
  }
  total.failures = std::move(pending);
  return total;
}

std::vector<engine::FileOutcome> NUVHTTPDownloadClient::download_big_files(
    const std::vector<std::string>& urls, const engine::OutcomeSeen& seen) {
  auto after = [this](const engine::DownloadStream& stream, engine::TransferClient& client) {
    return fetch_side_files(stream, client);
  };
  auto known = [this](const std::string& url) { return known_file(last_path_component(url)); };
  // Files that one worker fetches (by the size the index gives) go several at a time; the
  // others one after the other, each with all its workers. Outcomes keep the URLs' order.
  std::vector<std::string> side_by_side, one_by_one;
  std::vector<std::pair<bool, size_t>> place;
  for (const auto& url : urls) {
    std::optional<std::int64_t> size;
    try {
      size = index_.get_filesize(last_path_component(url));
    } catch (const std::exception&) {
    }
    const bool small = size && *size > 0 && engine::workers_for_size(*size, options_.n_procs) == 1;
    auto& list = small ? side_by_side : one_by_one;
    place.emplace_back(small, list.size());
    list.push_back(url);
  }
  if (side_by_side.size() < 2) {
    return engine_.download_files(urls, after, known, seen);
  }
  auto first = engine_.download_files_side_by_side(side_by_side, after, known, seen);
  std::vector<engine::FileOutcome> rest;
  if (!one_by_one.empty()) rest = engine_.download_files(one_by_one, after, known, seen);
  std::vector<engine::FileOutcome> outcomes;
  for (const auto& [small, i] : place) outcomes.push_back(small ? first[i] : rest[i]);
  return outcomes;
}

bool is_leftover_name(const std::string& name) {
  static constexpr std::string_view PARTIAL = ".partial";
  return name.empty() || name.front() == '.' ||
         (name.size() >= PARTIAL.size() && name.compare(name.size() - PARTIAL.size(), PARTIAL.size(), PARTIAL) == 0);
}

std::optional<FileOutcome> NUVHTTPDownloadClient::already_present(const std::string& file_id) const {
  std::optional<std::int64_t> size;
  std::optional<std::string> md5;
  try {
    size = index_.get_filesize(file_id);
    md5 = index_.get_md5sum(file_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!size || *size < 0 || !md5 || md5->empty()) return std::nullopt;
  // A small file's folder holds that file alone; its name is the archive's, not ours to guess.
  // What a transfer leaves before a file has its final name (a partial file, a temporary file
  // of a write that never committed) is never taken for it.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file_folder(file_id), ec)) {
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
    if (is_leftover_name(entry.path().filename().string())) continue;
    if (static_cast<std::int64_t>(entry.file_size(ec)) != *size || ec) continue;
    if (md5_of_file(entry.path().string()) != *md5) continue;
    FileOutcome present;
    present.id = file_id;
    present.name = entry.path().filename().string();
    present.path = entry.path().string();
    present.bytes = *size;
    present.md5_verified = true;
    present.already_present = true;
    return present;
  }
  return std::nullopt;
}

engine::KnownFile NUVHTTPDownloadClient::known_file(const std::string& file_id) const {
  engine::KnownFile known;
  try {
    known.size = index_.get_filesize(file_id);
    if (known.size && *known.size < 0) known.size.reset();
    known.md5sum = index_.get_md5sum(file_id);
    if (known.md5sum && known.md5sum->empty()) known.md5sum.reset();
  } catch (const std::exception&) {
    // No record: the answer alone says what the file is.
  }
  return known;
}

std::vector<FileOutcome> NUVHTTPDownloadClient::fetch_side_files(const engine::DownloadStream& stream,
                                                                 engine::TransferClient& client) {
  const std::string file_id = last_path_component(stream.url());
  const std::string shown = escape_service_text(file_id);
  FolderNames names;
  names.claim_engine_file(stream.name().value_or(""), "the file " + shown);
  // The annotations' name is held before any related file could take it.
  std::optional<NameClash> annotations_clash;
  if (annotations_ && !index_.get_annotations(file_id).empty())
    annotations_clash = names.claim_file(annotation_name, "the annotations");
  std::vector<FileOutcome> failed;
  if (related_files_) failed = download_related_files(file_id, client, names);
  // Annotations are fetched whatever became of the related files; the ones an earlier run
  // saved are not fetched again.
  const std::string annotations_path = in_folder(file_folder(file_id), annotation_name);
  if (annotations_ && !annotations_clash && annotations_saved(file_id)) {
    NUV_DEBUG(logger(), "Annotations already present in " + annotations_path + ".");
  } else if (annotations_) {
    try {
      if (annotations_clash) throw NameTaken("'" + annotation_name + "' " + both(*annotations_clash));
      download_annotations(file_id);
    } catch (const std::exception& e) {
      FileOutcome& outcome = failed.emplace_back(side_file_failure(
          e, "The annotations of " + shown, shown, "--no-annotations", "its annotations"));
      outcome.id = file_id;
      outcome.name = annotation_name;
      outcome.path = annotations_path;
    }
  }
  for (FileOutcome& outcome : failed) {
    outcome.side_of = file_id;
    outcome.attempts = 1;
  }
  return failed;
}

std::vector<FileOutcome> NUVHTTPDownloadClient::download_related_files(const std::string& file_id,
                                                                       engine::TransferClient& client,
                                                                       FolderNames& names) {
  const std::string target = file_folder(file_id);
  const auto related = index_.get_related_files(file_id);
  if (related.empty()) {
    NUV_DEBUG(logger(), "No related files");
    return {};
  }
  NUV_DEBUG(logger(), "Found " + std::to_string(related.size()) + " related files for " +
                          file_id + ".");
  const std::string shown = escape_service_text(file_id);
  std::vector<FileOutcome> failed;
  // Each is tried, in order, whatever became of the one before.
  for (const auto& rid : related) {
    NUV_DEBUG(logger(), "related file " + rid);
    const std::string holder = "the related file " + escape_service_text(rid);
    // Beside the big file, not in a folder of its own.
    engine::DownloadStream stream = client.stream_in(data_uri + net::url_segment(rid), target, known_file(rid));
    try {
      client.transfer(stream, [&](const engine::DownloadStream& named) {
        const std::string& name = *named.name();
        if (auto clash = names.claim_engine_file(name, holder))
          throw NameTaken("the service names it '" + name + "', " +
                          (clash->name == name ? "which " : "and '" + clash->name + "' ") + both(*clash));
      });
      client.finish(stream);
    } catch (const std::exception& e) {
      FileOutcome& outcome = failed.emplace_back(side_file_failure(
          e, "The related file " + escape_service_text(rid) + " of " + shown, shown,
          "--no-related-files", "its related files"));
      outcome.id = rid;
      outcome.url = stream.url();
      if (stream.name()) {
        outcome.name = *stream.name();
        outcome.path = stream.path();
      }
    }
  }
  return failed;
}

namespace {

// What a run notes of the annotations it saved: their ids and the MD5 of what it wrote. A file
// that merely bears the name (another file of the service, an edited copy) is not taken for them.
std::string saved_annotations_note(const std::vector<std::string>& ids, const std::string& md5) {
  return nlohmann::json{{"ids", ids}, {"md5", md5}}.dump() + "\n";
}

std::string annotations_note_path(const std::string& folder) {
  return join_path(join_path(folder, engine::STATE_FOLDER), "annotations.txt.saved");
}

}  // namespace

bool NUVHTTPDownloadClient::annotations_saved(const std::string& file_id) const {
  const std::string folder = file_folder(file_id);
  const std::string path = in_folder(folder, annotation_name);
  try {
    if (!engine::regular_file_at(path)) return false;
    return read_file(annotations_note_path(folder)) ==
           saved_annotations_note(index_.get_annotations(file_id), md5_of_file(path));
  } catch (const std::exception&) {
    return false;  // no note, or none readable: fetched again
  }
}

void NUVHTTPDownloadClient::download_annotations(const std::string& file_id) {
  const std::string target = file_folder(file_id);
  const auto ids = index_.get_annotations(file_id);
  if (ids.empty()) return;
  NUV_DEBUG(logger(), "Found " + std::to_string(ids.size()) + " annotations for " + file_id + ".");
  const std::string path = net::build_url("data", {"compress"});
  net::Response answer = post(path, {}, ids_json(ids));
  if (answer.status >= 400 && answer.status <= 599)
    throw TransferError(kind_of_status(answer.status),
                        answer.status_description() + " for url: " + net::url_join(base_uri, path));
  auto content = read_tar_member(answer.body, annotation_name, ANNOTATIONS_MAX_BYTES);
  if (!content) return;
  fs::create_directories(target);
  const std::string destination = in_folder(target, annotation_name);
  AtomicFile file(destination, "." + annotation_name + ".");
  file.write(*content);
  file.commit();
  NUV_DEBUG(logger(), "Wrote annotations to " + destination + ".");
  // Best effort: without the note the next run fetches them again.
  try {
    const std::string note = annotations_note_path(target);
    fs::create_directories(fs::path(note).parent_path());
    AtomicFile saved(note, ".annotations.");
    saved.write(saved_annotations_note(ids, md5_hex(*content)));
    saved.commit();
  } catch (const std::exception& e) {
    NUV_DEBUG(logger(), std::string("The annotations were not noted as saved: ") + e.what());
  }
}

}  // namespace nuv::download
