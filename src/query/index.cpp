#include "query/index.h"

#include <charconv>
#include <stdexcept>
#include <unordered_set>

#include "common/errors.h"
#include "common/strings.h"
#include "common/thread_pool.h"
#include "log/log.h"
#include "net/url.h"

namespace nuv::query {

namespace {

log::Logger& logger() { return log::get_logger("query"); }

// load_hits reads access, file_size and md5sum with at(), which throws when a key is absent, so a
// field dropped here can make the whole load fail.
const char* const METADATA_FIELDS =
    "file_id,file_size,md5sum,annotations.annotation_id,metadata_files.file_id,"
    "index_files.file_id,access";

// An absent or null list means no ids, but an element without the key throws, which load_metadata
// turns into its own error.
std::vector<std::string> ids_of(const nlohmann::json& hit, const char* list, const char* key) {
  std::vector<std::string> ids;
  auto it = hit.find(list);
  if (it == hit.end() || it->is_null()) return ids;
  for (const auto& element : *it) ids.push_back(element.at(key).get<std::string>());
  return ids;
}

// Accepts a size as an integer, a float, whose fraction is cut off, or a string with blanks around
// it. Whatever does not fit falls through to the throw at the end.
std::int64_t to_integer(const nlohmann::json& size) {
  if (size.is_number_integer()) return size.get<std::int64_t>();
  if (size.is_number_float()) {
    // Beyond the 64-bit range the conversion itself is undefined.
    const double value = size.get<double>();
    // The upper bound is strict because 2^63 is exact as a double but one more than the largest
    // 64-bit integer. NaN fails both comparisons.
    if (value >= -9223372036854775808.0 && value < 9223372036854775808.0)
      return static_cast<std::int64_t>(value);
  }
  if (size.is_string()) {
    if (const auto value = parse_whole_number<std::int64_t>(trim(size.get<std::string>()))) return *value;
  }
  throw TransferError(FailureKind::transport, "invalid file size in the file metadata: " + size.dump());
}

}  // namespace

NUVIndexClient::NUVIndexClient(std::string uri, bool verify, Transport transport)
    : uri_(std::move(uri)), verify_(verify), transport_(std::move(transport)) {}

// Null for an id that was not loaded, so callers must test it. The pointer leads into metadata_
// and is meant for use on the spot.
const MetadataRecord* NUVIndexClient::record(const std::string& uuid) const {
  auto it = metadata_.find(uuid);
  return it == metadata_.end() ? nullptr : &it->second;
}

std::vector<std::string> NUVIndexClient::get_related_files(const std::string& uuid) const {
  const auto* r = record(uuid);
  return r ? r->related_files : std::vector<std::string>{};
}

std::vector<std::string> NUVIndexClient::get_annotations(const std::string& uuid) const {
  const auto* r = record(uuid);
  return r ? r->annotations : std::vector<std::string>{};
}

std::optional<std::string> NUVIndexClient::get_md5sum(const std::string& uuid) const {
  const auto* r = record(uuid);
  if (!r) return std::nullopt;
  return r->md5sum;
}

std::optional<std::string> NUVIndexClient::get_access(const std::string& uuid) const {
  const auto* r = record(uuid);
  if (!r) return std::nullopt;
  return r->access;
}

// The size is converted here and not while loading, so an unusable one throws only when it is
// asked for.
std::optional<std::int64_t> NUVIndexClient::get_filesize(const std::string& uuid) const {
  const auto* r = record(uuid);
  if (!r) return std::nullopt;
  return to_integer(r->file_size);
}

std::string NUVIndexClient::metadata_query(const std::vector<std::string>& uuids) {
  // The filter document is text inside the body, written with a blank after each comma and
  // colon, as the service's search expects.
  const std::string values =
      "[" + join(uuids, ", ", [](const std::string& id) { return nlohmann::json(id).dump(-1, ' ', true); }) + "]";
  // The ids were written as JSON strings, so one with a quote in it still gives valid text: ids a
  // and b become ["a", "b"].
  std::string filters =
      "{\"op\": \"and\", \"content\": [{\"op\": \"in\", \"content\": "
      "{\"field\": \"files.file_id\", \"value\": " + values + "}}]}";
  nlohmann::ordered_json body;
  body["fields"] = METADATA_FIELDS;
  // Stored as a string, not as an object, so dump() escapes its quotes once more.
  body["filters"] = filters;
  body["from"] = "0";
  // Asks for as many hits as there are ids, so that one answer can hold them all.
  body["size"] = std::to_string(uuids.size());
  return body.dump();
}

namespace {

MetadataRecord record_of(const nlohmann::json& hit) {
  MetadataRecord r;
  r.access = hit.at("access").get<std::string>();
  r.file_size = hit.at("file_size");
  r.md5sum = hit.at("md5sum").get<std::string>();
  r.related_files = ids_of(hit, "index_files", "file_id");
  for (auto& m : ids_of(hit, "metadata_files", "file_id")) r.related_files.push_back(m);
  r.annotations = ids_of(hit, "annotations", "annotation_id");
  return r;
}

}  // namespace

IdRecords NUVIndexClient::read_hits(const std::string& url, net::Response response, size_t expected_hits,
                                    const std::unordered_set<std::string_view>& known) {
  IdRecords records;
  if (response.status != 200) return records;
  records.reserve(expected_hits);
  // A hit is checked like any other, but an id already known keeps its first record.
  auto take = [&](const nlohmann::json& hit) {
    std::string id = hit.at("id").get<std::string>();
    MetadataRecord record = record_of(hit);
    if (!known.contains(id)) records.emplace_back(std::move(id), std::move(record));
  };
  // Each hit becomes its record the moment its object closes and leaves the document, so a
  // large answer is never held as a whole JSON tree.
  std::string root_key, data_key;
  auto take_hit = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::key && depth == 1) {
      root_key = parsed.get<std::string>();
      data_key.clear();
    } else if (event == Event::key && depth == 2) {
      data_key = parsed.get<std::string>();
    } else if (event == Event::object_end && depth == 3 && root_key == "data" && data_key == "hits") {
      take(parsed);
      return false;
    }
    return true;
  };
  nlohmann::json answer = nlohmann::json::parse(response.body, take_hit);
  response.body = std::string();
  if (!answer.is_object())
    throw TransferError(FailureKind::transport, "The file metadata answer of " + url + " is not a JSON object.");
  auto data = answer.find("data");
  if (data == answer.end() || data->is_null()) return {};
  auto hits = data->find("hits");
  if (hits == data->end() || hits->is_null()) return {};
  // What is left in the list was no object: read as before, which fails as before.
  for (const auto& hit : *hits) take(hit);
  return records;
}

std::pair<IdRecords, IdRecords> NUVIndexClient::both_hits(const std::vector<std::string>& uuids) {
  const std::string query = metadata_query(uuids);
  // Room for each hit's lists of related files and annotations.
  const size_t limit = net::answer_limit(uuids.size(), 16 * 1024);
  const std::string active_url = net::url_join(uri_, ACTIVE_META_ENDPOINT);
  const std::string legacy_url = net::url_join(uri_, LEGACY_META_ENDPOINT);
  // The two endpoints are asked at once; the current one's failure is still the one raised
  // (the pool waits for the legacy request before it goes). The legacy answer is read after
  // the current one, so that only ids the current one left out are kept from it.
  ThreadPool pool(1);
  auto legacy = pool.submit([this, &query, &legacy_url, limit] {
    return post_json(transport_, legacy_url, query, verify_, limit);
  });
  IdRecords active = read_hits(active_url, post_json(transport_, active_url, query, verify_, limit), uuids.size(), {});
  std::unordered_set<std::string_view> known;
  known.reserve(active.size());
  for (const auto& [id, record] : active) known.insert(id);
  IdRecords older = read_hits(legacy_url, legacy.get(), uuids.size() - std::min(uuids.size(), known.size()), known);
  return {std::move(active), std::move(older)};
}

// JSON errors from parsing an answer or from reading a hit become one error that names the
// service; other exceptions pass through unchanged.
void NUVIndexClient::load_metadata(const std::vector<std::string>& uuids) {
  try {
    load_hits(uuids);
  } catch (const nlohmann::json::exception& e) {
    throw unreadable_answer("file metadata", uri_, e);
  }
}

void NUVIndexClient::load_hits(const std::vector<std::string>& uuids) {
  auto [active, legacy] = both_hits(uuids);
  if (active.empty() && legacy.empty()) {
    NUV_DEBUG(logger(),
              "Unable to retrieve file metadata information. continuing downloading as if they "
              "were large files");
    return;
  }
  for (auto* hits : {&active, &legacy})
    for (auto& [id, r] : *hits) metadata_.try_emplace(std::move(id), std::move(r));
}

Separation NUVIndexClient::separate_small_files(const std::vector<std::string>& ids,
                                                std::int64_t chunk_size) {
  NUV_DEBUG(logger(), "Grouping ids by size");
  load_metadata(ids);

  std::vector<std::string> big;
  std::vector<std::string> potential_small;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    // A repeated id is taken once, which makes the total below smaller than the list given.
    if (!seen.insert(id).second) continue;
    const auto* r = record(id);
    // Related files and annotations belong to a single file's download, so a file that has them,
    // or has no record at all, is kept out of the groups.
    if (!r || !r->related_files.empty() || !r->annotations.empty()) big.push_back(id);
    else potential_small.push_back(id);
  }

  std::vector<std::vector<std::string>> open_groups, controlled_groups;
  // Starting past the bound makes the first pass open a group of each kind, so back() has a group
  // to return. With a chunk_size of 100, open files of 60, 50 and 30 give one group of 60 and 50,
  // as 60 is not yet past the bound, and a second one with 30.
  std::int64_t open_size = chunk_size + 1, controlled_size = chunk_size + 1;
  size_t grouped = 0;
  for (const auto& id : potential_small) {
    // A group closes only once it is past the bound, so it keeps the file that took it there.
    if (open_size > chunk_size) {
      open_groups.emplace_back();
      open_size = 0;
    }
    if (controlled_size > chunk_size) {
      controlled_groups.emplace_back();
      controlled_size = 0;
    }
    // The dereference needs a record, and ids without one went to big in the loop above.
    const std::int64_t size = *get_filesize(id);
    const std::string& access = record(id)->access;
    // A negative size is not one to trust for grouping; alone, the download checks the bytes.
    if (size < 0 || size > chunk_size) {
      big.push_back(id);
    } else if (access == "open") {
      open_groups.back().push_back(id);
      open_size += size;
      ++grouped;
    } else if (access == "controlled") {
      controlled_groups.back().push_back(id);
      controlled_size += size;
      ++grouped;
    } else {
      // A group is asked for by access level; alone, the service decides whether the caller
      // may have the file.
      big.push_back(id);
    }
  }

  // Each distinct id is counted once, either in big or in a group, so the total falls short
  // exactly when the list held duplicates.
  const size_t total = big.size() + grouped;
  if (total < ids.size()) {
    NUV_WARNING(logger(), "There are less files to download than originally given");
    NUV_WARNING(logger(), "Number of files originally given: " + std::to_string(ids.size()));
  }
  NUV_DEBUG(logger(), std::to_string(total) + " total number of files to download");
  NUV_DEBUG(logger(), std::to_string(open_groups.size() + controlled_groups.size()) +
                          " groupings of files");

  // The loop opens groups before it knows where a file goes, so one can stay empty; such groups
  // are left out here. Open groups come before controlled ones.
  std::vector<std::vector<std::string>> groups;
  for (auto* list : {&open_groups, &controlled_groups})
    for (auto& g : *list)
      if (!g.empty()) groups.push_back(std::move(g));
  return {big, groups};
}

}  // namespace nuv::query
