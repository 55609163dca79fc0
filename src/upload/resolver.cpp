#include "upload/resolver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/path.h"
#include "common/service_text.h"
#include "log/log.h"
#include "net/url.h"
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

const char* kind_of_file(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

FileIdentity identity_from(const struct stat& st) {
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
          static_cast<long long>(st.st_size),
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

LocalIoError not_regular(const std::string& path, mode_t mode) {
  return LocalIoError("The file '" + path + "' is " + kind_of_file(mode) +
                      ", not a regular file; only regular files are uploaded. Name a regular file in its entry.");
}

}  // namespace

OpenedLocalFile open_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw LocalIoError(local_io_message(errno, path));
  if (!S_ISREG(st.st_mode)) throw not_regular(path, st.st_mode);
  // Non-blocking, so that a FIFO put in its place since the check cannot hold the run.
  OpenedLocalFile opened{open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY), {}};
  if (::fstat(opened.fd.get(), &st) != 0) throw LocalIoError(local_io_message(errno, path));
  if (!S_ISREG(st.st_mode)) throw not_regular(path, st.st_mode);
  const int flags = ::fcntl(opened.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw LocalIoError(local_io_message(errno, path));
  opened.identity = identity_from(st);
  return opened;
}

std::optional<FileIdentity> identity_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_from(st);
}

FileIdentity identity_of(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw LocalIoError(local_io_message(errno, path));
  return identity_from(st);
}

FileChanged::FileChanged(const std::string& path, const std::string& node_id)
    : TransferError(FailureKind::changed, "The file '" + path + "' of file " + node_id +
                                              " changed while it was uploaded; run the command again.") {}

void check_unchanged(const ResolvedFile& file) {
  if (identity_of(file.fd, file.path) != file.identity || identity_at(file.path) != file.identity)
    throw FileChanged(file.path, file.target.node_id);
}

// Both arguments are kept as references and must outlive the resolver.
Resolver::Resolver(const SubmissionApi& api, MetadataLookup& lookup) : api_(api), lookup_(lookup) {}

SubmissionTarget Resolver::target(const nlohmann::json& entry) {
  const std::optional<std::string> id = text_member(entry, "id");
  if (!id) throw MissingKeyError("id");

  std::string project_id = text_member(entry, "project_id").value_or("");
  if (project_id.empty()) project_id = json_text(lookup_.metadata(*id, "project_id"));
  const size_t dash = project_id.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == project_id.size())
    throw TransferError(FailureKind::not_found, "Unable to parse project id " + escape_service_text(project_id));
  const std::string program = ascii_upper(project_id.substr(0, dash));
  const std::string project = ascii_upper(project_id.substr(dash + 1));
  // Each value is one segment of the path, whatever it holds.
  return {*id, api_.url("v0/submission/" + net::url_segment(program) + "/" + net::url_segment(project) + "/files/" +
                        net::url_segment(*id))};
}

ResolvedFile Resolver::file(const nlohmann::json& entry) {
  ResolvedFile file;
  file.target = target(entry);
  file.path = local_path(entry, file.target.node_id);
  file.size = open_regular_file(file.path).identity.size;
  file.upload_id = text_member(entry, "upload_id");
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

std::string Resolver::local_path(const nlohmann::json& entry, const std::string& id) {
  const std::string path = text_member(entry, "path").value_or("");
  const std::string file_name = text_member(entry, "file_name").value_or("");
  const std::string local_file_path = text_member(entry, "local_file_path").value_or("");

  if (!path.empty() && !file_name.empty() && path_exists(join_path(path, file_name)))
    return join_path(path, file_name);

  std::optional<std::string> looked_up;
  auto lookup = [&]() -> const std::string& {
    if (!looked_up) looked_up = service_name(id);
    return *looked_up;
  };
  // The user named one file and another is sent: say so.
  auto instead = [&](const std::string& chosen) {
    if (!file_name.empty() && *looked_up != file_name)
      NUV_WARNING(log::get_logger("upload-client"),
                  "The file '" + escape_service_text(file_name) + "' of file " + id + " is not found; sending '" +
                      escape_service_text(chosen) + "', the name the service gives for it, instead.");
    return chosen;
  };
  if (!path.empty()) {
    const std::string& name = lookup();
    if (!name.empty() && path_exists(join_path(path, name))) return instead(join_path(path, name));
  }
  if (!local_file_path.empty() && !std::filesystem::path(local_file_path).filename().empty() &&
      path_exists(local_file_path))
    return local_file_path;
  if (!file_name.empty() && path_exists(file_name)) return file_name;
  return instead(lookup());
}

}  // namespace nuv::upload
