#include "upload/command.h"

#include <stdexcept>
#include <string>
#include <variant>

#include "cli/argparse.h"
#include "common/errors.h"
#include "common/url.h"
#include "log/log.h"
#include "upload/client.h"
#include "upload/manifest.h"
#include "upload/options.h"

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

// The parsed command line as settings, with the argument checks reported as command-line faults.
UploadOptions read_options(const cli::Namespace& args, cli::ArgumentParser& parser) {
  UploadOptions options;
  options.part_size = optional_int(args, "upload_part_size").value_or(options.part_size);
  if (const auto deprecated = optional_int(args, "part_size"); deprecated && *deprecated != 0) {
    NUV_WARNING(logger(), "[--part-size] is DEPRECATED in favor of [--upload-part-size]");
    options.part_size = *deprecated;
  }
  options.token = args.get_optional_string("token_file").value_or("");
  if (options.token.empty()) parser.error("A token is required in order to upload.");
  options.manifest = args.get_file("manifest");
  options.file_ids = args.get_list("file_ids");
  if (!options.manifest && options.file_ids.empty()) parser.error("must specify either --manifest or file_id(s)");

  options.path = args.get_optional_string("path").value_or(".");
  options.project_id = args.get_optional_string("project_id");
  options.upload_id = args.get_optional_string("upload_id");
  options.processes = optional_int(args, "n_processes").value_or(1);
  options.server = args.get_optional_string("server").value_or("");
  options.multipart = !args.get_bool("disable_multipart");
  options.verify = !args.get_bool("insecure");
  options.action = args.get_bool("abort")    ? UploadAction::abort
                   : args.get_bool("delete") ? UploadAction::remove
                                             : UploadAction::upload;
  return options;
}

// A manifest's entries, each looking for its file under `path`.
std::vector<nlohmann::json> manifest_entries(const OpenedFile& manifest, const std::string& path) {
  const nlohmann::json document = load(*manifest.stream);
  if (!document.is_object() || !document.contains("files") || !document["files"].is_array())
    throw LocalIoError("The manifest " + manifest.name + " holds no list of files");
  std::vector<nlohmann::json> entries;
  for (nlohmann::json entry : document["files"]) {
    entry["path"] = path;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// One entry per file id, all with the same project and upload id.
std::vector<nlohmann::json> file_id_entries(const UploadOptions& options) {
  std::vector<nlohmann::json> entries;
  for (const auto& id : options.file_ids)
    entries.push_back({{"id", id},
                       {"project_id", text_or_null(options.project_id)},
                       {"path", options.path},
                       {"upload_id", text_or_null(options.upload_id)}});
  return entries;
}

}  // namespace

bool handle_upload(cli::Namespace& args, cli::ArgumentParser& parser) {
  const UploadOptions options = read_options(args, parser);
  if (is_plain_http(options.server)) NUV_WARNING(logger(), unencrypted_token_warning(options.server));
  if (!options.verify)
    NUV_WARNING(logger(), "Server certificates are not verified (--insecure); leave it out to have them checked.");
  const bool by_manifest = options.manifest != nullptr;
  UploadClient client(options, by_manifest ? manifest_entries(*options.manifest, options.path) : file_id_entries(options),
                      by_manifest ? options.manifest->name : options.file_ids.front());
  switch (options.action) {
    case UploadAction::abort:
      client.abort();
      break;
    case UploadAction::remove:
      client.remove_files();
      break;
    case UploadAction::upload:
      return client.upload();
  }
  return false;
}

}  // namespace nuv::upload
