#pragma once
// The download client of the NUV data API: grouped downloads of small files as tar archives,
// and big files through the engine, each followed by its related files and annotations.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "download/folder_names.h"
#include "download/options.h"
#include "engine/transfer_client.h"
#include "net/http.h"
#include "query/index.h"

namespace nuv::download {

struct ExtractedMember;

// Groups to fetch again: a failed group as it was, and every file whose MD5 check failed as
// a group of its own.
using Groups = std::vector<std::vector<std::string>>;

struct GroupResult {
  Groups failures;
  std::size_t count = 0;  // files unpacked that passed their check
  std::vector<std::string> refused;  // ids of groups refused with 403: not fetched again
  // One per file of the groups asked for, in group order; with an `arrived` callback, only
  // those that did not arrive (the others went to it).
  std::vector<FileOutcome> outcomes;
  std::size_t failed_whole = 0;  // groups of `failures` that failed as a whole (not refused)
};

// Half a second more before the next pass after a group failed as a whole, so a struggling
// service is not asked again at once.
inline constexpr double GROUP_FAILURE_PAUSE_SECONDS = 0.5;

// One group fetched, unpacked and checked: why it failed as a whole, or the ids of the files
// that did not arrive intact, with one outcome per file.
struct GroupOutcome {
  std::optional<FailureKind> failure;
  std::string message;  // why the group failed as a whole
  std::vector<std::string> bad;
  std::vector<FileOutcome> files;
  double seconds = 0;
};

// The answer to one group request: the archive on disk, or why there is none.
struct GroupArchive {
  std::optional<FailureKind> failure;  // refused: not to be retried
  std::string path;
  std::string message;  // why there is none
};

class NUVHTTPDownloadClient {
 public:
  static inline const std::string annotation_name = "annotations.txt";

  NUVHTTPDownloadClient(query::NUVIndexClient& index_client, const DownloadOptions& options);

  // Sees the files of each group that arrived, as soon as the group is unpacked and checked;
  // a file that passed its check is then the callback's alone (see GroupResult::outcomes).
  using GroupFiles = std::function<void(const std::vector<FileOutcome>& files)>;
  // Up to n_processes groups at once; results in group order.
  GroupResult download_small_groups(const Groups& smalls, const GroupFiles& arrived = {});
  // Sees each pass's result as it ends, and whether another pass follows.
  using GroupPass = std::function<void(GroupResult& result, bool last)>;
  // The groups, then up to `retries` more passes over what failed (refused groups are not
  // fetched again), `wait_seconds` apart (see GROUP_FAILURE_PAUSE_SECONDS). The result sums
  // every pass; its failures are those of the last one.
  GroupResult download_groups(const Groups& groups, long long retries, double wait_seconds,
                              const GroupPass& on_pass = {}, const GroupFiles& arrived = {});
  // One group: its archive fetched, unpacked, checked and removed. Safe to run beside others.
  GroupOutcome fetch_group(const std::vector<std::string>& group);
  // Its archive fetched, unpacked and checked, untimed.
  GroupOutcome fetch_group_once(const std::vector<std::string>& group);

  // The big files, each followed by its related files and annotations (as the options say)
  // once it passed its checks and has its final name: one outcome per URL, in URL order
  // (side files that failed inside it), none for an empty list.
  // Files small enough for one worker go several at a time, before the others. Throws LocalIoError when the download folder cannot be written.
  std::vector<engine::FileOutcome> download_big_files(const std::vector<std::string>& urls,
                                                      const engine::OutcomeSeen& seen = {});
  // When the id's folder already holds a file of the size and MD5 the metadata gives, that
  // file's outcome (already_present).
  std::optional<FileOutcome> already_present(const std::string& file_id) const;

  // Each related file beside the big file, in order, checked like it and only then given its
  // final name, with the engine client that fetched the big file (its worker kind and bars). A
  // name that `names` holds already is refused before anything is written for it. A related
  // file that fails is one ERROR line and one outcome in the answer; the others are still tried.
  std::vector<FileOutcome> download_related_files(const std::string& file_id, engine::TransferClient& client,
                                                  FolderNames& names);
  // Throws TransferError when the annotations cannot be fetched or unpacked.
  void download_annotations(const std::string& file_id);
  // Whether the file's folder holds the annotations a run saved, unchanged, for the
  // annotation ids the index gives now.
  bool annotations_saved(const std::string& file_id) const;

  // Fetches one group's archive to disk; a request without a whole answer is the group's
  // failure (transport). Throws LocalIoError when the archive cannot be written.
  GroupArchive download_tarfile(const std::vector<std::string>& small_files);
  // The archive at `path`, or why the group's answer gives none.
  GroupArchive judge_group_answer(const net::Response& answer, const std::string& path) const;
  // Unpacks a group's archive into the download folder: for each requested id its first
  // regular member under "ID/" becomes DIR/ID/NAME (NAME: the member's last name component),
  // at most as long as the index says; the superseded-files notice goes beside them; nothing
  // else is written. Returns one outcome per id, in group order; an id not delivered whole
  // (missing, longer than announced, of another size or MD5) fails, and its file is removed
  // again. Throws ArchiveError for an archive that cannot be read. The archive itself is left
  // in place.
  std::vector<FileOutcome> unpack_group(const std::string& archive,
                                        const std::vector<std::string>& group);

  // Where a group archive is written inside the download folder: the last component of the
  // Content-Disposition name, else a time-stamped name.
  std::string archive_path(const std::optional<std::string>& content_disposition) const;

  const std::string& directory() const { return options_.directory; }
  const engine::TransferClient& engine() const { return engine_; }

  const std::string base_uri;
  const std::string data_uri;

 private:
  // POST to `path` resolved against base_uri; unless the answer is 200 or 203, the same POST
  // under "legacy/". A 200 or 203 answer's body goes to `sink` (opened by `open_sink` with the
  // answer) when given, else into the response. When the first request gets no answer at all
  // (no connection, or a stall before the status line), TransferError (transport) names the
  // URL and the cause; an answer that breaks off throws net::ConnectionError.
  net::Response post(const std::string& path, const net::Headers& headers, const std::string& json,
                     const std::function<bool(const net::Response&)>& open_sink = {},
                     const std::function<bool(const char*, size_t)>& sink = {});
  // One unpacked file held to the size the index announces and to its MD5 (`member`: null
  // when the archive lacks it); a file that fails is removed.
  FileOutcome checked_file(const std::string& id, const ExtractedMember* member, std::int64_t announced) const;
  // The big file's side files, once the big file has its final name: every related file,
  // then the annotations. Answers those that failed (each one ERROR line already).
  std::vector<FileOutcome> fetch_side_files(const engine::DownloadStream& stream, engine::TransferClient& client);
  // The size and MD5 the metadata gives for an id, for answers that lack their own.
  engine::KnownFile known_file(const std::string& file_id) const;
  // The folder of one file: the download folder joined with its id.
  std::string file_folder(const std::string& file_id) const;

  // The engine's settings as given, normalised once; the engine gets a copy.
  const engine::EngineOptions options_;
  engine::TransferClient engine_;
  std::mutex unpack_mutex_;
  // Requests of this client under way at once (group archives), sharing the rate cap.
  std::atomic<long long> posts_at_once_{1};
  query::NUVIndexClient& index_;
  const bool related_files_;
  const bool annotations_;
};

// Is this a name that only an unfinished write leaves in a file's folder (NAME.partial, a
// hidden temporary file), so never a file's final name?
bool is_leftover_name(const std::string& name);

// Is this archive member the notice of superseded files?
bool is_superseded_notice(const std::string& member);

}  // namespace nuv::download
