#include "download/command.h"

#include <charconv>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "cli/argparse.h"
#include "common/interrupt.h"
#include "common/portability.h"
#include "download/client.h"
#include "florn/manifest.h"
#include "log/log.h"
#include "query/index.h"
#include "query/versions.h"

namespace nuv::download {

namespace {

log::Logger& logger() { return log::get_logger("nuv-download"); }

std::string after_last_slash(const std::string& text) {
  auto pos = text.rfind('/');
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

// The ids of the command line and the manifest, each once, in the order first seen.
class IdSet {
 public:
  void add(const std::string& id) {
    if (seen_.insert(id).second) ids_.push_back(id);
  }
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  std::vector<std::string> ids_;
  std::unordered_set<std::string> seen_;
};

ClientSettings client_settings(const cli::Namespace& args) {
  ClientSettings s;
  s.token = args.get_optional_string("token_file");
  s.n_procs = static_cast<int>(args.get_int("n_processes"));
  s.directory = args.get_optional_string("dir").value_or(".");
  s.segment_md5sums = !args.get_bool("no_segment_md5sums");
  s.file_md5sum = !args.get_bool("no_file_md5sum");
  s.http_chunk_size = args.get_int("http_chunk_size");
  s.save_interval = args.get_int("save_interval");
  s.verify = !args.get_bool("no_verify");
  return s;
}

std::string summary_label(const std::string& label, const std::string& color, bool color_off) {
  return color_off ? label : colored(label, color);
}

}  // namespace

std::string format_seconds(double seconds) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

std::optional<std::string> retry_download(florn::Client& client, const std::string& url,
                                          long long retry_amount, bool no_auto_retry,
                                          double wait_time) {
  NUV_DEBUG(logger(), "Retrying download " + url);
  long long remaining = retry_amount;
  while (remaining > 0) {
    std::string answer = "y";
    if (no_auto_retry) {
      auto line = read_line_interruptible("Retry download for " + url + "? (y/N): ");
      if (!line) throw std::runtime_error("EOF when reading a line");
      answer = *line;
    }
    std::string lower = answer;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "y") break;
    NUV_DEBUG(logger(), std::to_string(remaining) + " retries remaining...");
    NUV_DEBUG(logger(), "Retrying download... " + url + " in " + format_seconds(wait_time) +
                            " seconds");
    --remaining;
    sleep_interruptible(wait_time);
    auto result = client.download_files({url});
    if (result && result->errors.empty()) {
      NUV_DEBUG(logger(), "Successfully downloaded " + url + "!");
      return std::nullopt;
    }
  }
  NUV_ERROR(logger(), "Unable to download file " + url);
  return url;
}

bool handle_download(cli::Namespace& args, cli::ArgumentParser& parser) {
  const auto file_ids = args.get_list("file_ids");
  const auto manifest = args.get_file("manifest");
  if (file_ids.empty() && !manifest) parser.error("must specify either --manifest or file_id");

  IdSet requested;
  for (const auto& id : file_ids) requested.add(id);
  if (manifest) {
    florn::ManifestReader reader(*manifest->stream);
    while (auto record = reader.next()) {
      auto it = record->find("id");
      if (it == record->end() || it->second.empty()) {
        NUV_ERROR(logger(), "Invalid manifest");
        break;
      }
      requested.add(it->second);
    }
  }

  const std::string server = args.get_string("server");
  const bool verify = !args.get_bool("no_verify");
  const bool latest = args.get_bool("latest");
  const auto versions = query::get_latest_versions(server, requested.ids(), verify);
  if (latest) NUV_INFO(logger(), "Downloading LATEST versions of files");
  std::vector<std::string> ids;
  for (const auto& [id, newest] : versions.entries()) {
    if (latest) NUV_INFO(logger(), "Latest version for " + id + " ==> " + newest);
    else if (id != newest)
      NUV_WARNING(logger(), "The file \"" + id + "\" was superseded by \"" + newest + "\"");
    ids.push_back(latest ? newest : id);
  }

  query::NUVIndexClient index(server, verify);
  NUVHTTPDownloadClient client(server, index, client_settings(args),
                               !args.get_bool("no_related_files"),
                               !args.get_bool("no_annotations"));
  const long long retry_amount = args.get_int("retry_amount");
  const double wait_time = args.get_double("wait_time");
  const bool no_auto_retry = args.get_bool("no_auto_retry");

  auto [big, groups] = index.separate_small_files(ids, args.get_int("http_chunk_size"));
  long long successes = 0;

  Groups small_failures;
  if (!groups.empty()) {
    NUV_DEBUG(logger(), "Downloading smaller files...");
    GroupResult result = client.download_small_groups(groups);
    small_failures = std::move(result.failures);
    successes += static_cast<long long>(result.count);
    for (long long pass = 0; pass < retry_amount && !small_failures.empty(); ++pass) {
      sleep_interruptible(wait_time);
      NUV_DEBUG(logger(), "Retrying failed grouped downloads");
      result = client.download_small_groups(small_failures);
      small_failures = std::move(result.failures);
      successes += static_cast<long long>(result.count);
    }
  }

  std::vector<std::string> big_failures;
  if (!big.empty()) {
    NUV_DEBUG(logger(), "Downloading big files...");
    std::vector<std::string> urls;
    for (const auto& id : big) urls.push_back(client.data_uri + id);
    auto result = client.download_files(urls);
    if (result) {
      for (const auto& [url, error] : result->errors) {
        if (error.find("403") != std::string::npos) {
          big_failures.push_back(url);  // refused: another attempt cannot help
        } else if (retry_amount > 0) {
          if (retry_download(client, url, retry_amount, no_auto_retry, wait_time))
            big_failures.push_back(url);
        } else {
          big_failures.push_back(url);
        }
      }
    }
    if (!big_failures.empty()) {
      std::string names;
      for (const auto& url : big_failures) {
        if (!names.empty()) names += ", ";
        names += after_last_slash(url);
      }
      NUV_DEBUG(logger(), "Big files not downloaded: " + names);
    }
    successes += static_cast<long long>(urls.size()) - static_cast<long long>(big_failures.size());
  }

  const long long failed = static_cast<long long>(ids.size()) - successes;
  const bool color_off = args.get_bool("color_off");
  NUV_INFO(logger(), summary_label("Successfully downloaded", "green", color_off) + ": " +
                         std::to_string(successes));
  if (failed > 0)
    NUV_INFO(logger(),
             summary_label("Failed downloads", "red", color_off) + ": " + std::to_string(failed));
  return !small_failures.empty() || !big_failures.empty();
}

}  // namespace nuv::download
