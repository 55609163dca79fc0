#include "upload/command.h"

#include <stdexcept>
#include <string>

#include "cli/argparse.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "common/outcome.h"
#include "common/shard.h"
#include "log/log.h"
#include "log/run_record.h"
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

// Keeps the key in the entry with a JSON null instead of leaving it out, so readers must check the
// type as well as the presence.
nlohmann::json text_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// A manifest's entries, each looking for its file under `path`.
std::vector<nlohmann::json> manifest_entries(const OpenedFile& manifest, const std::string& path) {
  nlohmann::json document;
  try {
    document = load(*manifest.stream);
  } catch (const ValidationError& e) {
    // Rethrown with the manifest's name in front, so the message says which file failed
    // validation.
    throw ValidationError(manifest.name + ": " + e.what());
  }
  if (!document.is_object() || !document.contains("files") || !document["files"].is_array())
    throw LocalIoError("The manifest " + manifest.name + " holds no list of files");
  std::vector<nlohmann::json> entries;
  for (nlohmann::json entry : document["files"]) {
    // The command's path replaces one the manifest entry may already carry. The loop variable is a
    // copy, so the parsed document stays unchanged.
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
  // Taken before the erase, because the log line compares the entries kept with the entries given.
  const size_t given = entries.size();
  std::erase_if(entries, [&](const nlohmann::json& entry) {
    const auto id = entry.find("id");
    // An entry without a string id cannot be assigned to a shard, so it is dropped here.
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
  log::RunRecord record("upload", options.report, options.shard, options.token);
  log::Summary summary{"Successfully uploaded", "Failed uploads", 0, 0, {}, 0, 0};
  auto known = [&](const FileOutcome& outcome) {
    record.add(outcome);
    if (outcome.done()) {
      ++summary.done;
    } else {
      ++summary.failed;
      summary.failed_ids.push_back(outcome.id);
    }
  };
  auto unfinished = [&client](const std::string& id, const log::EarlyEnd& end) {
    // A file stopped on its way keeps the record its client made of it.
    const std::optional<FileOutcome>& stopped = client.stopped_file();
    if (stopped && stopped->id == id && end.kind == FailureKind::interrupted) return *stopped;
    FileOutcome outcome;
    outcome.id = id;
    outcome.failure = end.kind;
    outcome.message = end.why + " before this file was uploaded. Run the same command again to send it.";
    return outcome;
  };
  auto ended_by = [](const std::exception&) { return log::EarlyEnd{FailureKind::transport, "", ""}; };
  record.run(
      [&] {
        client.upload(known);
        if (interrupt_requested()) throw Interrupted{};
        return false;
      },
      requested, unfinished, ended_by);
  return record.close(summary, summary.failed > 0, options.color_off);
}

}  // namespace

bool handle_upload(cli::Namespace& args, cli::ArgumentParser& parser) {
  const UploadOptions options = read_upload_options(args, parser);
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
