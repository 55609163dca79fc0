/*
 * Turns JSON entries into what a deletion or an upload needs: a submission URL and, for an upload,
 * a readable local file with its size. targets() and files() run target() and file() over a list
 * through resolve_each, which turns the first exception into a failure record and keeps the
 * results before it. file() starts with target() and then picks the file by local_path(). The
 * service is asked through the MetadataLookup when the entry itself does not settle the project id
 * or the file. target() and file() called directly let their exceptions through.
 */
#include "upload/resolver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/path.h"
#include "common/service_text.h"
#include "upload/exceptions.h"
#include "upload/json_text.h"

namespace nuv::upload {

namespace {

// Changes the letters a to z and no other byte, whatever the locale of the process is.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The error_code overload reports a path that cannot be examined as absent instead of throwing, so
// the search can go on to the next candidate.
bool path_exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::exists(p, ec);
}

// With entries A, B and C where B fails, the result holds A and the failure of B, and C is never
// tried. Handlers are tried in order, so the general std::exception one must stay last.
template <class T, class F>
Resolution<T> resolve_each(const std::vector<nlohmann::json>& entries, F&& resolve) {
  Resolution<T> out;
  for (const auto& entry : entries) {
    try {
      out.resolved.push_back(resolve(entry));
    } catch (const MissingKeyError& e) {
      out.failure = ResolutionFailure{e.kind(), "Please provide '" + e.key() + "' from manifest or as an argument"};
      break;
    } catch (const TransferError& e) {
      out.failure = ResolutionFailure{e.kind(), e.what()};
      break;
    } catch (const LocalIoError& e) {
      out.failure = ResolutionFailure{FailureKind::local_io, e.what()};
      break;
    } catch (const std::exception& e) {  // the HTTP layer: no usable answer
      out.failure = ResolutionFailure{FailureKind::transport, e.what()};
      break;
    }
  }
  return out;
}

}  // namespace

// Both arguments are kept as references and must outlive the resolver.
Resolver::Resolver(const SubmissionApi& api, MetadataLookup& lookup) : api_(api), lookup_(lookup) {}

SubmissionTarget Resolver::target(const nlohmann::json& entry) {
  const std::optional<std::string> id = text_member(entry, "id");
  if (!id) throw MissingKeyError("id");

  std::string project_id = text_member(entry, "project_id").value_or("");
  // An empty project id counts as a missing one.
  if (project_id.empty()) project_id = json_text(lookup_.metadata(*id, "project_id"));
  // The first hyphen splits program from project: "abc-def-ghi" gives ABC and DEF-GHI. An id with
  // no hyphen, or with nothing before or after the first one, cannot form the URL and is refused.
  const size_t dash = project_id.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == project_id.size())
    throw TransferError(FailureKind::not_found, "Unable to parse project id " + escape_service_text(project_id));
  const std::string program = ascii_upper(project_id.substr(0, dash));
  const std::string project = ascii_upper(project_id.substr(dash + 1));
  return {*id, api_.url("v0/submission/" + program + "/" + project + "/files/" + *id)};
}

ResolvedFile Resolver::file(const nlohmann::json& entry) {
  ResolvedFile file;
  // The target comes first because local_path needs the node id for its look-up.
  file.target = target(entry);
  file.path = local_path(entry, file.target.node_id);
  {
    // Opening the file here reports an unreadable one before any upload starts. The descriptor
    // serves this check alone; the uploader opens the path again.
    const UniqueFd fd = open_file(file.path, O_RDONLY);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw LocalIoError(local_io_message(errno, file.path));
    // A directory can be opened read-only without an error, so it needs a test of its own, and
    // EISDIR is passed by hand because no call has set errno.
    if (S_ISDIR(st.st_mode)) throw LocalIoError(local_io_message(EISDIR, file.path));
    file.size = static_cast<long long>(st.st_size);
  }
  file.upload_id = text_member(entry, "upload_id");
  // A part size belongs to an upload already started, so it is ignored without an upload_id, as is
  // one that is not an integer.
  if (file.upload_id && entry.contains("part_size") && entry["part_size"].is_number_integer())
    file.part_size = entry["part_size"].get<long long>();
  return file;
}

Resolution<SubmissionTarget> Resolver::targets(const std::vector<nlohmann::json>& entries) {
  return resolve_each<SubmissionTarget>(entries, [this](const nlohmann::json& e) { return target(e); });
}

Resolution<ResolvedFile> Resolver::files(const std::vector<nlohmann::json>& entries) {
  return resolve_each<ResolvedFile>(entries, [this](const nlohmann::json& e) { return file(e); });
}

// A file name from the service may not lead out of the folder it is looked up in.
std::string Resolver::service_name(const std::string& id) {
  const std::string name = json_text(lookup_.metadata(id, "file_name"));
  if (name.empty()) return name;
  const std::optional<std::string> inside = normalise_relative_path(name);
  if (!inside)
    throw TransferError(FailureKind::transport, "Refusing the file name " + escape_service_text(name) +
                                                  " given by the service for file " + id);
  return *inside;
}

// The first candidate that exists wins: path with the entry's file_name, path with the service's
// name, local_file_path, then file_name by itself. If none does, the service's name is returned
// without a check, and file() finds out whether it opens.
std::string Resolver::local_path(const nlohmann::json& entry, const std::string& id) {
  const std::string path = text_member(entry, "path").value_or("");
  const std::string file_name = text_member(entry, "file_name").value_or("");
  const std::string local_file_path = text_member(entry, "local_file_path").value_or("");

  if (!path.empty() && !file_name.empty() && path_exists(join_path(path, file_name)))
    return join_path(path, file_name);

  // Asked at most once for an entry, and not before it is needed: a failed look-up throws, which
  // would reject an entry whose file is found without it.
  std::optional<std::string> looked_up;
  auto lookup = [&]() -> const std::string& {
    if (!looked_up) looked_up = service_name(id);
    return *looked_up;
  };
  if (!path.empty()) {
    const std::string& name = lookup();
    if (!name.empty() && path_exists(join_path(path, name))) return join_path(path, name);
  }
  // "sub/" may exist as a folder but has no file name part, so it is passed over.
  if (!local_file_path.empty() && !std::filesystem::path(local_file_path).filename().empty() &&
      path_exists(local_file_path))
    return local_file_path;
  if (!file_name.empty() && path_exists(file_name)) return file_name;
  return lookup();
}

}  // namespace nuv::upload
