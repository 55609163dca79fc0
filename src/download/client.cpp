#include "download/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/interrupt.h"
#include "common/url.h"
#include "download/archive.h"
#include "florn/utils.h"
#include "log/log.h"
#include "log/progress.h"

namespace nuv::download {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get_logger("nuv-download"); }

florn::EngineSettings engine_settings(const ClientSettings& s) {
  florn::EngineSettings e;
  e.http_chunk_size = s.http_chunk_size;
  e.segment_md5sums = s.segment_md5sums;
  e.file_md5sum = s.file_md5sum;
  e.save_interval = s.save_interval;
  return e;
}

std::string ids_json(const std::vector<std::string>& ids) {
  return nlohmann::json{{"ids", ids}}.dump();
}

std::string after_last_slash(const std::string& text) {
  auto pos = text.rfind('/');
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

std::string join(const std::string& base, const std::string& name) {
  return (fs::path(base.empty() ? "." : base) / name).string();
}

bool regular_file_at(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file descriptor that is closed however the scope is left.
struct OutFile {
  int fd = -1;
  ~OutFile() { close(); }
  int close() {
    int r = 0;
    if (fd >= 0) r = ::close(fd);
    fd = -1;
    return r;
  }
};

}  // namespace

std::string content_disposition_name(const std::string& value) {
  auto eq = value.find('=');
  if (eq == std::string::npos) return "";
  std::string name = value.substr(eq + 1);
  auto second = name.find('=');
  if (second != std::string::npos) name = name.substr(0, second);
  name = after_last_slash(name);
  if (name == "." || name == "..") return "";
  return name;
}

bool is_superseded_notice(const std::string& member) {
  static const std::regex pattern(R"(superseded_files[\d._]+.txt)");
  return std::regex_search(member, pattern);
}

NUVHTTPDownloadClient::NUVHTTPDownloadClient(const std::string& uri,
                                             query::NUVIndexClient& index_client,
                                             const ClientSettings& settings,
                                             bool download_related_files,
                                             bool download_annotations)
    : florn::HTTPClient(net::url_join(uri, "data/"), settings.token, settings.n_procs,
                        settings.directory, settings.verify, engine_settings(settings)),
      base_uri(uri),
      data_uri(net::url_join(uri, "data/")),
      annotations(download_annotations),
      related_files(download_related_files),
      md5_check(settings.file_md5sum),
      nuv_index_client(index_client),
      base_directory(settings.directory) {}

std::optional<net::Response> NUVHTTPDownloadClient::post(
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
    request.verify = verify;
    request.read_timeout_seconds = 0;
    if (!sink) return net::perform(request);
    return net::stream(
        request, [&](const char* data, size_t size) { return sink(data, size); },
        [&](const net::Response& r) {
          if (r.status == 200 || r.status == 203) return open_sink(r);
          return r.status >= 400;  // keep an error body for the messages
        });
  };
  const std::string current_url = net::url_join(base_uri, path);
  std::optional<net::Response> answer;
  try {
    answer = send(current_url);
    if (answer->status != 200 && answer->status != 203)
      answer = send(net::url_join(base_uri, "legacy/" + path));
  } catch (const net::TransferError&) {
    throw;  // an answer arrived but broke off; the caller decides
  } catch (const std::exception& e) {
    NUV_ERROR(logger(), e.what());
  }
  return answer;
}

std::string NUVHTTPDownloadClient::archive_path(
    const std::optional<std::string>& content_disposition) const {
  if (content_disposition) {
    std::string name = content_disposition_name(*content_disposition);
    if (!name.empty()) return join(base_directory, name);
  }
  char stamp[64];
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "nuv-client-%Y%m%d-%H%M%S.tar", &local);
  return stamp;
}

std::pair<std::string, Groups> NUVHTTPDownloadClient::_download_tarfile(
    const std::vector<std::string>& small_files) {
  net::Headers headers;
  if (token) headers.emplace_back("X-Auth-Token", *token);

  std::string path;
  OutFile out;
  std::string write_error;
  bool body_started = false;
  auto open_sink = [&](const net::Response& r) {
    path = archive_path(r.header("Content-Disposition"));
    out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd < 0) {
      write_error = "Unable to write " + path + ": " + std::strerror(errno);
      return false;
    }
    body_started = true;
    return true;
  };
  auto sink = [&](const char* data, size_t size) {
    while (size > 0) {
      ssize_t w = ::write(out.fd, data, size);
      if (w < 0) {
        if (errno == EINTR) continue;
        write_error = "Unable to write " + path + ": " + std::strerror(errno);
        return false;
      }
      data += w;
      size -= static_cast<size_t>(w);
    }
    return true;
  };

  std::optional<net::Response> answer;
  try {
    answer = post(build_url("data", {"tarfile"}), headers, ids_json(small_files), open_sink, sink);
  } catch (const net::TransferError& e) {
    // The answer started but broke off: the group is fetched again in the next pass.
    out.close();
    if (body_started) ::unlink(path.c_str());
    NUV_WARNING(logger(), std::string("Unable to download group: ") + e.what());
    return {"", {small_files}};
  }
  if (out.close() != 0 && write_error.empty())
    write_error = "Unable to write " + path + ": " + std::strerror(errno);
  if (!write_error.empty()) throw std::runtime_error(write_error);
  if (!answer)
    throw std::runtime_error("No answer to the group download from " + base_uri + ".");

  const long status = answer->status;
  if (status == 400) {
    NUV_ERROR(logger(), "Unable to connect to the API");
    NUV_ERROR(logger(), "Is this the correct URL? " + base_uri);
  }
  if (status == 403) {
    NUV_ERROR(logger(), query::printable_body(answer->body));
    return {"", {}};
  }
  if (status != 200 && status != 203) {
    NUV_WARNING(logger(), "[" + std::to_string(status) + "] Unable to download group");
    return {"", {small_files}};
  }
  return {path, {}};
}

std::vector<std::string> NUVHTTPDownloadClient::_untar_file(const std::string& tarfile_name) {
  std::vector<ExtractedMember> members = extract_tar(tarfile_name, base_directory, {"MANIFEST.txt"});
  std::error_code ignored;
  fs::remove(tarfile_name, ignored);
  std::vector<std::string> files;
  for (auto& m : members)
    if (!m.is_directory) files.push_back(std::move(m.name));
  return files;
}

std::vector<std::string> NUVHTTPDownloadClient::_md5_members(
    const std::vector<std::string>& members) {
  std::vector<std::string> failed;
  for (const auto& member : members) {
    if (is_superseded_notice(member)) {
      NUV_WARNING(logger(),
                  "Some of the files have been superseded. See " + member + " for reference.");
      continue;
    }
    const std::string file_id = member.substr(0, member.find('/'));
    NUV_DEBUG(logger(), "Validating checksum for " + file_id + "...");
    auto relative = safe_member_path(member);
    const std::string digest = md5_file(join(base_directory, relative ? *relative : member));
    auto expected = nuv_index_client.get_md5sum(file_id);
    if (!expected || *expected != digest) {
      NUV_ERROR(logger(), "UUID " + file_id + " has invalid md5sum");
      failed.push_back(file_id);
    }
  }
  return failed;
}

GroupResult NUVHTTPDownloadClient::download_small_groups(const Groups& smalls) {
  GroupResult result;
  const size_t n = smalls.size();
  for (size_t i = 0; i < n; ++i) {
    const auto& group = smalls[i];
    NUV_DEBUG(logger(), "Saving grouping " + std::to_string(i + 1) + "/" + std::to_string(n));
    auto bar = log::get_percentage_pbar(1, "Group " + std::to_string(i + 1) + "/" + std::to_string(n) + ", " + std::to_string(group.size()) + (group.size() == 1 ? " file" : " files"));
    auto [path, errors] = _download_tarfile(group);
    if (!errors.empty()) {
      for (auto& e : errors) result.failures.push_back(std::move(e));
      sleep_interruptible(0.5);
      continue;
    }
    if (path.empty()) continue;  // refused
    auto members = _untar_file(path);
    std::set<std::string> bad;
    if (md5_check)
      for (auto& id : _md5_members(members)) bad.insert(std::move(id));
    // A file that failed its check counts only once a later pass fetches it intact.
    for (const auto& id : group)
      if (!bad.count(id)) ++result.count;
    for (const auto& id : bad) result.failures.push_back({id});
    bar->update(1);
    bar->finish();
  }
  return result;
}

void NUVHTTPDownloadClient::parallel_download(florn::DownloadStream& stream) {
  const std::string file_id = after_last_slash(stream.url);
  florn::HTTPClient::parallel_download(stream);
  if (related_files) {
    try {
      download_related_files(file_id);
    } catch (const std::exception& e) {
      NUV_WARNING(logger(), "Unable to download related files for " + file_id + ": " + e.what());
    }
  }
  if (annotations) {
    try {
      download_annotations(file_id);
    } catch (const std::exception& e) {
      NUV_WARNING(logger(), "Unable to download annotations for " + file_id + ": " + e.what());
    }
  }
}

void NUVHTTPDownloadClient::download_related_files(const std::string& file_id) {
  const std::string target = join(base_directory, file_id);
  const auto related = nuv_index_client.get_related_files(file_id);
  if (related.empty()) {
    NUV_DEBUG(logger(), "No related files");
    return;
  }
  NUV_DEBUG(logger(), "Found " + std::to_string(related.size()) + " related files for " +
                          file_id + ".");
  for (const auto& rid : related) {
    NUV_DEBUG(logger(), "related file " + rid);
    florn::DownloadStream stream(data_uri + rid, target, token);
    // Beside the big file, not in a folder of its own.
    stream.directory = target;
    florn::HTTPClient::parallel_download(stream);
    if (stream.name && regular_file_at(stream.temp_path()))
      florn::remove_partial_extension(stream.temp_path());
  }
}

void NUVHTTPDownloadClient::download_annotations(const std::string& file_id) {
  const std::string target = join(base_directory, file_id);
  const auto ids = nuv_index_client.get_annotations(file_id);
  if (ids.empty()) return;
  NUV_DEBUG(logger(), "Found " + std::to_string(ids.size()) + " annotations for " + file_id + ".");
  const std::string path = build_url("data", {"compress"});
  auto answer = post(path, {}, ids_json(ids));
  if (!answer)
    throw std::runtime_error("No answer to the annotations request for " + file_id + ".");
  if (answer->status >= 400 && answer->status <= 599)
    throw std::runtime_error(answer->status_description() + " for url: " +
                             net::url_join(base_uri, path));
  auto content = read_tar_member(answer->body, annotation_name);
  if (!content) return;
  fs::create_directories(target);
  const std::string destination = join(target, annotation_name);
  const std::string temp = destination + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content->data(), static_cast<std::streamsize>(content->size()));
    out.close();
    if (!out) throw std::runtime_error("Unable to write " + temp);
  }
  fs::rename(temp, destination);
  NUV_DEBUG(logger(), "Wrote annotations to " + destination + ".");
}

}  // namespace nuv::download
