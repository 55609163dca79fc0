#include "download/options.h"

#include "auth/token.h"
#include "cli/argparse.h"
#include "common/path.h"
#include "config/converters.h"
#include "net/url.h"

namespace nuv::download {

DownloadOptions read_download_options(const cli::Namespace& args) {
  DownloadOptions o;
  o.file_ids = args.get_list("file_ids");
  o.manifest = args.get_file("manifest");
  o.latest = args.get_bool("latest");
  o.server = net::with_scheme(args.get_string("server"));
  if (auto shard = args.get_optional_string("shard")) o.shard = parse_shard(*shard);

  engine::EngineOptions& e = o.engine;
  e.token = args.get_optional_string(auth::TOKEN_DEST);
  e.n_procs = static_cast<int>(args.get_int("n_processes"));
  // Expanded here, once: every file of the download is written below this one folder.
  e.directory = expand_home(args.get_optional_string("dir").value_or("."));
  e.segment_md5sums = !args.get_bool("no_segment_md5sums");
  e.file_md5sum = !args.get_bool("no_file_md5sum");
  e.http_chunk_size = args.get_int("http_chunk_size");
  e.save_interval = args.get_int("save_interval");
  e.verify = !args.get_bool("no_verify");
  // Checked before (check_rate_setting): a value here is a rate.
  e.limit_rate = config::rate_setting(args.values.find("limit_rate")).value_or(0);
  o.small_file_threshold = e.http_chunk_size;
  o.related_files = !args.get_bool("no_related_files");
  o.annotations = !args.get_bool("no_annotations");
  o.retry_amount = args.get_int("retry_amount");
  o.wait_time = args.get_double("wait_time");
  // --yes answers the retry question before it is asked.
  o.no_auto_retry = args.get_bool("no_auto_retry") && !args.get_bool("yes");
  o.color_off = args.get_bool("color_off");
  o.report = args.get_optional_string("report");
  if (o.report && o.report->empty()) o.report.reset();
  return o;
}

}  // namespace nuv::download
