#include "upload/command.h"

#include <stdexcept>
#include <string>
#include <variant>

#include "cli/argparse.h"
#include "log/log.h"
#include "upload/client.h"
#include "upload/manifest.h"

namespace nuv::upload {

namespace {

log::Logger& logger() { return log::get_logger("nuv-upload"); }

std::optional<long long> optional_int(const cli::Namespace& args, const std::string& key) {
  if (!args.has(key)) return std::nullopt;
  const Value& v = args.get(key);
  if (const auto* i = std::get_if<long long>(&v)) return *i;
  return std::nullopt;
}

nlohmann::json text_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

}  // namespace

bool handle_upload(cli::Namespace& args, cli::ArgumentParser& parser) {
  // Argument checks, reported as command-line faults.
  long long part_size = optional_int(args, "upload_part_size").value_or(1073741824);
  if (const auto deprecated = optional_int(args, "part_size"); deprecated && *deprecated != 0) {
    NUV_WARNING(logger(), "[--part-size] is DEPRECATED in favor of [--upload-part-size]");
    part_size = *deprecated;
  }
  const std::optional<std::string> token = args.get_optional_string("token_file");
  if (!token || token->empty()) parser.error("A token is required in order to upload.");
  const std::shared_ptr<OpenedFile> manifest = args.get_file("manifest");
  const std::vector<std::string> file_ids = args.get_list("file_ids");
  if (!manifest && file_ids.empty()) parser.error("must specify either --manifest or file_id(s)");

  const std::string path = args.get_optional_string("path").value_or(".");
  nlohmann::json entries = nlohmann::json::array();
  std::string manifest_name;
  if (manifest) {
    const nlohmann::json document = load(*manifest->stream);
    if (!document.is_object() || !document.contains("files") || !document["files"].is_array())
      throw std::runtime_error("The manifest " + manifest->name + " holds no list of files");
    for (nlohmann::json entry : document["files"]) {
      entry["path"] = path;
      entries.push_back(std::move(entry));
    }
    manifest_name = manifest->name;
  } else {
    const nlohmann::json project_id = text_or_null(args.get_optional_string("project_id"));
    const nlohmann::json upload_id = text_or_null(args.get_optional_string("upload_id"));
    for (const auto& id : file_ids)
      entries.push_back({{"id", id}, {"project_id", project_id}, {"path", path}, {"upload_id", upload_id}});
    manifest_name = file_ids.front();
  }

  const long long processes = optional_int(args, "n_processes").value_or(1);
  const std::string server = args.get_optional_string("server").value_or("");
  NUVUploadClient client(*token, processes, server, part_size, !args.get_bool("disable_multipart"),
                         std::move(entries), !args.get_bool("insecure"), manifest_name);
  if (args.get_bool("abort"))
    client.abort();
  else if (args.get_bool("delete"))
    client.delete_files();
  else
    client.upload();
  return false;
}

}  // namespace nuv::upload
