#include "upload/options.h"

#include <variant>

#include "auth/token.h"
#include "cli/argparse.h"
#include "common/service_text.h"
#include "config/converters.h"
#include "log/log.h"
#include "upload/schema.h"

namespace nuv::upload {

namespace {

log::Logger& logger() { return log::get_logger("nuv-upload"); }

std::optional<long long> optional_int(const cli::Namespace& args, const std::string& key) {
  if (!args.has(key)) return std::nullopt;
  const Value& v = args.get(key);
  if (const auto* i = std::get_if<long long>(&v)) return *i;
  return std::nullopt;
}

}  // namespace

UploadOptions read_upload_options(const cli::Namespace& args, cli::ArgumentParser& parser) {
  UploadOptions options;
  options.part_size = optional_int(args, "upload_part_size").value_or(options.part_size);
  if (const auto deprecated = optional_int(args, "part_size"); deprecated && *deprecated != 0) {
    NUV_WARNING(logger(), "[--part-size] is DEPRECATED in favor of [--upload-part-size]");
    options.part_size = *deprecated;
  }
  options.token = args.get_optional_string(auth::TOKEN_DEST).value_or("");
  if (options.token.empty()) parser.error("A token is required in order to upload.");
  options.manifest = args.get_file("manifest");
  options.file_ids = args.get_list("file_ids");
  if (!options.manifest && options.file_ids.empty()) parser.error("must specify either --manifest or file_id(s)");
  // An id becomes a segment of the request's path: only the form a manifest may hold is taken.
  if (!options.manifest)
    for (const std::string& id : options.file_ids)
      if (!is_file_id(id))
        parser.error("The file id '" + escape_service_text(id) +
                     "' is not a file id: give the file's UUID, 8-4-4-4-12 hexadecimal digits.");

  options.path = args.get_optional_string("path").value_or(".");
  options.project_id = args.get_optional_string("project_id");
  options.upload_id = args.get_optional_string("upload_id");
  options.processes = optional_int(args, "n_processes").value_or(1);
  options.server = args.get_optional_string("server").value_or("");
  options.multipart = !args.get_bool("disable_multipart");
  options.verify = !args.get_bool("insecure");
  if (auto fault = config::rate_setting_fault(args.values.find("limit_rate"))) parser.error(*fault);
  options.limit_rate = config::rate_setting(args.values.find("limit_rate")).value_or(0);
  options.resume = args.get_bool("resume") || args.get_bool("yes");
  options.color_off = args.has("color_off") && args.get_bool("color_off");
  if (auto shard = args.get_optional_string("shard")) options.shard = parse_shard(*shard);
  options.report = args.get_optional_string("report");
  if (options.report && options.report->empty()) options.report.reset();
  options.action = args.get_bool("abort")    ? UploadAction::abort
                   : args.get_bool("delete") ? UploadAction::remove
                                             : UploadAction::upload;
  return options;
}

}  // namespace nuv::upload
