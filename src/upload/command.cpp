#include "upload/command.h"

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>

#include "auth/token.h"
#include "cli/argparse.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "common/outcome.h"
#include "common/service_text.h"
#include "common/shard.h"
#include "config/converters.h"
#include "log/log.h"
#include "log/report.h"
#include "log/summary.h"
#include "net/url.h"
#include "upload/client.h"
#include "upload/exceptions.h"
#include "upload/manifest.h"
#include "upload/options.h"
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

// A manifest's entries, each looking for its file under `path`.
std::vector<nlohmann::json> manifest_entries(const OpenedFile& manifest, const std::string& path) {
  nlohmann::json document;
  try {
    document = load(*manifest.stream);
  } catch (const ValidationError& e) {
    throw ValidationError(manifest.name + ": " + e.what());
  }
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

// The entries whose id falls in this machine's part.
std::vector<nlohmann::json> shard_of(std::vector<nlohmann::json> entries, const Shard& shard) {
  const size_t given = entries.size();
  std::erase_if(entries, [&](const nlohmann::json& entry) {
    const auto id = entry.find("id");
    return id == entry.end() || !id->is_string() || !in_shard(id->get<std::string>(), shard);
  });
  NUV_INFO(logger(), "Shard " + std::to_string(shard.index) + " of " + std::to_string(shard.count) +
                         ": " + std::to_string(entries.size()) + " of the " + std::to_string(given) +
                         " files.");
  return entries;
}

// Sends every entry; the summary and the exit status follow from the outcomes, each of which
// goes to the run report (when asked for) as soon as it is known.
bool upload_all(UploadClient& client, const UploadOptions& options, const std::vector<std::string>& requested) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<log::RunReport> report;
  if (options.report) {
    log::ReportContext context;
    if (options.shard) context.shard = std::to_string(options.shard->index) + "/" + std::to_string(options.shard->count);
    context.secret = options.token;
    report.emplace(*options.report, std::move(context));
  }
  log::Summary summary{"Successfully uploaded", "Failed uploads", 0, 0, {}, 0, 0};
  std::set<std::string> recorded;
  auto known = [&](const FileOutcome& outcome) {
    recorded.insert(outcome.id);
    if (report) report->file(outcome);
    if (outcome.done()) {
      ++summary.done;
      summary.bytes += outcome.bytes;
    } else {
      ++summary.failed;
      summary.failed_ids.push_back(outcome.id);
    }
  };
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  // On a way out before every file ended, each one without a record gets one.
  auto close_early = [&](FailureKind kind, const std::string& why, int status) {
    if (!report) return;
    const std::optional<FileOutcome>& stopped = client.stopped_file();
    for (const auto& id : requested) {
      if (recorded.contains(id)) continue;
      if (stopped && stopped->id == id && kind == FailureKind::interrupted) {
        known(*stopped);
        continue;
      }
      FileOutcome outcome;
      outcome.id = id;
      outcome.failure = kind;
      outcome.message = why + " before this file was uploaded. Run the same command again to send it.";
      known(outcome);
    }
    report->summary("upload", summary.bytes, seconds(), status);
  };
  try {
    client.upload(known);
  } catch (const Interrupted&) {
    close_early(FailureKind::interrupted, "The run was stopped", interrupt_exit_status());
    throw;
  } catch (const std::exception& e) {
    if (interrupt_requested()) close_early(FailureKind::interrupted, "The run was stopped", interrupt_exit_status());
    else close_early(FailureKind::transport, "The run ended with an error (" + std::string(e.what()) + ")", 1);
    throw;
  }
  if (interrupt_requested()) {
    close_early(FailureKind::interrupted, "The run was stopped", interrupt_exit_status());
    throw Interrupted{};
  }
  summary.seconds = seconds();
  log::log_summary(summary, options.color_off);
  const bool failed = summary.failed > 0;
  if (report) report->summary("upload", summary.bytes, summary.seconds, failed ? 2 : 0);
  return failed;
}

}  // namespace

bool handle_upload(cli::Namespace& args, cli::ArgumentParser& parser) {
  const UploadOptions options = read_options(args, parser);
  if (net::is_plain_http(options.server)) NUV_WARNING(logger(), net::unencrypted_token_warning(options.server));
  if (!options.verify)
    NUV_WARNING(logger(), "Server certificates are not verified (--insecure); leave it out to have them checked.");
  const bool by_manifest = options.manifest != nullptr;
  std::vector<nlohmann::json> entries =
      by_manifest ? manifest_entries(*options.manifest, options.path) : file_id_entries(options);
  if (options.shard) entries = shard_of(std::move(entries), *options.shard);
  std::vector<std::string> requested;
  for (const auto& entry : entries)
    if (auto id = entry.find("id"); id != entry.end() && id->is_string()) requested.push_back(id->get<std::string>());
  UploadClient client(options, std::move(entries),
                      by_manifest ? options.manifest->name : options.file_ids.front());
  switch (options.action) {
    case UploadAction::abort:
      client.abort();
      break;
    case UploadAction::remove:
      client.remove_files();
      break;
    case UploadAction::upload:
      return upload_all(client, options, requested);
  }
  return false;
}

}  // namespace nuv::upload
