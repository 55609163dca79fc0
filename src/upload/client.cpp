#include "upload/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/interrupt.h"
#include "log/log.h"
#include "upload/exceptions.h"
#include "upload/manifest.h"

namespace nuv::upload {

const std::vector<std::string> DEFAULT_METADATA = {"project_id", "file_name"};

namespace {

log::Logger& logger() { return log::get_logger("upload-client"); }

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A text member of an entry; absent and null read as nothing.
std::optional<std::string> text_member(const nlohmann::json& entry, const std::string& key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string json_text(const nlohmann::json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

const nlohmann::json& member(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) throw MissingKeyError(key);
  return object.at(key);
}

std::string joined_errors(const nlohmann::json& errors) {
  if (!errors.is_array()) return json_text(errors);
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += ", ";
    if (e.is_object() && e.contains("message") && e["message"].is_string())
      out += e["message"].get<std::string>();
    else
      out += json_text(e);
  }
  return out;
}

// The id inside a GraphQL string literal.
std::string graphql_string(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool path_exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::exists(p, ec);
}

std::string join_path(const std::string& a, const std::string& b) {
  return (std::filesystem::path(a) / b).string();
}

// A file name from the service may not lead out of the folder it is looked up in.
void check_service_name(const std::string& name, const std::string& id) {
  const std::filesystem::path p(name);
  bool escapes = p.is_absolute();
  for (const auto& part : p)
    if (part == "..") escapes = true;
  if (escapes)
    throw std::runtime_error("Refusing the file name " + printable(name) + " given by the service for file " + id);
}

}  // namespace

long long page_size() {
  static const long long size = [] {
    long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<long long>(v) : 4096LL;
  }();
  return size;
}

long long aligned_part_size(long long requested, long long page) {
  const long long base = std::max(requested, MIN_PARTSIZE);
  return (base / page + 1) * page;
}

double get_sleep_time(int tries, double r) {
  const double T = std::min(static_cast<double>(MAX_TIMEOUT), std::pow(2.0, MAX_RETRIES - tries));
  return T * (0.5 + r / 2);
}

double get_sleep_time(int tries) {
  static const double scale = [] {
    const char* v = std::getenv("NUV_INTERNAL_BACKOFF_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    double s = std::strtod(v, &end);
    return (end && *end == '\0' && s >= 0) ? s : 1.0;
  }();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  return get_sleep_time(tries, uniform(rng)) * scale;
}

std::string printable(std::string_view body) {
  static const char* HEX = "0123456789abcdef";
  std::string out;
  out.reserve(body.size());
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
  };
  for (size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      escape(c);
      ++i;
      continue;
    }
    // Keep well-formed UTF-8 of printable characters; escape everything else byte by byte.
    size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    unsigned cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len > 0 && i + len <= body.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto d = static_cast<unsigned char>(body[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
         !(cp >= 0xD800 && cp <= 0xDFFF) && !(cp >= 0x80 && cp < 0xA0) && cp != 0x2028 && cp != 0x2029;
    if (ok) {
      out.append(body.substr(i, len));
      i += len;
    } else {
      escape(c);
      ++i;
    }
  }
  return out;
}

NUVUploadClient::NUVUploadClient(const std::string& token, long long processes_,
                                 const std::string& server_, long long upload_part_size_,
                                 bool multipart_, nlohmann::json files_, bool verify_,
                                 std::string manifest_name_)
    : headers{{"X-Auth-Token", [&] {
                 const char* ws = " \t\r\n\f\v";
                 const size_t b = token.find_first_not_of(ws);
                 if (b == std::string::npos) return std::string();
                 return token.substr(b, token.find_last_not_of(ws) - b + 1);
               }()}},
      manifest_name(std::move(manifest_name_)),
      verify(verify_),
      files(files_.is_null() ? nlohmann::json::array() : std::move(files_)),
      server(server_),
      multipart(multipart_),
      processes(processes_),
      upload_part_size(aligned_part_size(upload_part_size_, page_size())) {
  if (files.is_array())
    for (const auto& e : files) incompleted.push_back(e);
  if (server.rfind("http://", 0) != 0 && server.rfind("https://", 0) != 0) server = "https://" + server;
  resume_path = create_resume_path(manifest_name);
  graphql_url = net::url_join(server, "v0/submission/graphql");
}

net::Request NUVUploadClient::request(const std::string& method, const std::string& target) const {
  net::Request r;
  r.method = method;
  r.url = target;
  r.headers = headers;
  r.verify = verify;
  r.read_timeout_seconds = 0;  // uploads and server-side assembly may take long
  return r;
}

net::Response NUVUploadClient::_get_node_metadata_via_graphql(const std::string& node_id_,
                                                              const std::string& node_type,
                                                              const std::vector<std::string>& fields) {
  std::string field_text;
  for (const auto& f : fields) field_text += (field_text.empty() ? "" : " ") + f;
  const std::string query =
      "query Files { " + node_type + " (id: \"" + graphql_string(node_id_) + "\") { " + field_text + " } }";
  const std::string body = nlohmann::json{{"query", query}}.dump();
  net::Request r = request("POST", graphql_url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  return net::perform(r);
}

std::string NUVUploadClient::_get_node_type(const std::string& id) {
  const net::Response response = _get_node_metadata_via_graphql(id, "node", {"type"});
  if (response.status != 200) throw std::runtime_error(printable(response.body));
  const nlohmann::json answer = nlohmann::json::parse(response.body);
  if (answer.is_object() && answer.contains("errors"))
    throw std::runtime_error("Fail to query file type: " + printable(joined_errors(answer["errors"])));
  const nlohmann::json& nodes = member(member(answer, "data"), "node");
  if (nodes.is_null() || (nodes.is_array() && nodes.empty()))
    throw std::runtime_error("File with id " + id + " not found");
  const nlohmann::json& first = nodes.is_array() ? nodes.front() : nodes;
  return json_text(member(first, "type"));
}

nlohmann::json NUVUploadClient::get_metadata(const std::string& id, const std::string& field) {
  if (auto it = _metadata.find(id); it != _metadata.end()) {
    const nlohmann::json& record = it->second;
    return record.is_object() && record.contains(field) ? record.at(field) : nlohmann::json(nullptr);
  }
  const std::string node_type = _get_node_type(id);
  std::vector<std::string> fields = DEFAULT_METADATA;
  if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(field);
  const net::Response response = _get_node_metadata_via_graphql(id, node_type, fields);
  if (response.status != 200)
    throw std::runtime_error("Fail to get project_id, filename: " + printable(response.body));
  const nlohmann::json answer = nlohmann::json::parse(response.body);
  if (answer.is_object() && answer.contains("errors"))
    throw std::runtime_error("Fail to query project_id and file_name: " +
                             printable(joined_errors(answer["errors"])));
  const nlohmann::json& records = member(member(answer, "data"), node_type);
  if (records.is_array() && !records.empty()) {
    _metadata[id] = records.front();
    return member(records.front(), field);
  }
  throw std::runtime_error("File with id " + id + " not found");
}

std::string NUVUploadClient::resolve_local_path(const nlohmann::json& entry, const std::string& id) {
  const std::string path = text_member(entry, "path").value_or("");
  const std::string file_name = text_member(entry, "file_name").value_or("");
  const std::string local_file_path = text_member(entry, "local_file_path").value_or("");

  if (!path.empty() && !file_name.empty() && path_exists(join_path(path, file_name)))
    return join_path(path, file_name);

  std::optional<std::string> looked_up;
  auto lookup = [&]() -> const std::string& {
    if (!looked_up) {
      looked_up = json_text(get_metadata(id, "file_name"));
      check_service_name(*looked_up, id);
    }
    return *looked_up;
  };
  if (!path.empty()) {
    const std::string& name = lookup();
    if (!name.empty() && path_exists(join_path(path, name))) return join_path(path, name);
  }
  if (!local_file_path.empty() && !std::filesystem::path(local_file_path).filename().empty() &&
      path_exists(local_file_path))
    return local_file_path;
  if (!file_name.empty() && path_exists(file_name)) return file_name;
  return lookup();
}

bool NUVUploadClient::get_files(const std::string& action) {
  file_entities.clear();
  if (!files.is_array()) throw std::runtime_error("The list of files to upload is missing or is not a list");
  for (const auto& entry : files) {
    try {
      FileEntity entity;
      const std::optional<std::string> id = text_member(entry, "id");
      if (!id) throw MissingKeyError("id");
      entity.node_id = *id;

      std::string project_id = text_member(entry, "project_id").value_or("");
      if (project_id.empty()) project_id = json_text(get_metadata(*id, "project_id"));
      const size_t dash = project_id.find('-');
      if (dash == std::string::npos || dash == 0 || dash + 1 == project_id.size())
        throw std::runtime_error("Unable to parse project id " + printable(project_id));
      const std::string program = ascii_upper(project_id.substr(0, dash));
      const std::string project = ascii_upper(project_id.substr(dash + 1));
      entity.url = net::url_join(server, "v0/submission/" + program + "/" + project + "/files/" + *id);

      if (action != "delete") {
        entity.file_path = resolve_local_path(entry, *id);
        const int fd = ::open(entity.file_path->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
          throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + *entity.file_path + "'");
        struct stat st {};
        const int rc = ::fstat(fd, &st);
        const int err = errno;
        ::close(fd);
        if (rc != 0) throw std::runtime_error(std::string(std::strerror(err)) + ": '" + *entity.file_path + "'");
        if (S_ISDIR(st.st_mode))
          throw std::runtime_error(std::string(std::strerror(EISDIR)) + ": '" + *entity.file_path + "'");
        entity.file_size = static_cast<long long>(st.st_size);
        entity.upload_id = text_member(entry, "upload_id");
      }
      file_entities.push_back(std::move(entity));
    } catch (const MissingKeyError& e) {
      NUV_ERROR(logger(), "Please provide '" + e.key() + "' from manifest or as an argument");
      return false;
    } catch (const std::exception& e) {
      NUV_ERROR(logger(), e.what());
      return false;
    }
  }
  return true;
}

void NUVUploadClient::load_file(const FileEntity& entity) {
  node_id = entity.node_id;
  url = entity.url;
  file_path = entity.file_path;
  file_size = entity.file_size;
  upload_id = entity.upload_id;
}

void NUVUploadClient::upload() {
  struct stat st {};
  if (::stat(resume_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const std::optional<std::string> answer = read_line_interruptible(
        "Found a " + resume_path + ". Press Y to resume last upload and n to start a new upload [Y/n]: ");
    if (!answer) throw std::runtime_error("No answer to the resume question: standard input is closed");
    std::string lowered = *answer;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered != "n" && lowered != "no") {
      std::ifstream in(resume_path, std::ios::binary);
      if (!in) throw std::runtime_error("Cannot read " + resume_path + ": " + std::strerror(errno));
      nlohmann::json document = load(in, UPLOAD_RESUME_SCHEMA);
      if (!document.is_object() || !document.contains("files") || !document["files"].is_array())
        throw std::runtime_error("The resume file " + resume_path + " holds no list of files");
      files = document["files"];
      incompleted.clear();
      for (const auto& e : files) incompleted.push_back(e);
    }
  }

  get_files();
  for (const FileEntity& entity : file_entities) {
    load_file(entity);
    NUV_INFO(logger(), "Attempting to upload to " + *url);
    if (!multipart) {
      _upload();
    } else if (*file_size < upload_part_size) {
      NUV_INFO(logger(), "File size smaller than part size " + std::to_string(upload_part_size) + ", do simple upload");
      _upload();
    } else {
      multipart_upload();
    }
    if (!incompleted.empty()) incompleted.pop_front();
  }
}

void NUVUploadClient::delete_files() {
  get_files("delete");
  for (const FileEntity& entity : file_entities) {
    load_file(entity);
    const net::Response response = net::perform(request("DELETE", *url));
    if (response.status == 204)
      NUV_INFO(logger(), "Delete file " + *node_id);
    else
      NUV_WARNING(logger(), "Fail to delete file " + *node_id + ": " + printable(response.body));
  }
}

void NUVUploadClient::abort() {
  get_files();
  for (const FileEntity& entity : file_entities) {
    load_file(entity);
    if (!upload_id || upload_id->empty()) {
      NUV_WARNING(logger(), "No upload id for file " + *node_id + ", nothing to abort");
      continue;
    }
    const net::Response response = net::perform(request("DELETE", *url + "?uploadId=" + *upload_id));
    if (response.status == 204 || response.status == 404)
      NUV_WARNING(logger(), "Abort multipart upload " + *upload_id);
    else
      throw std::runtime_error("Fail to abort multipart upload: \n" + printable(response.body));
  }
}

}  // namespace nuv::upload
