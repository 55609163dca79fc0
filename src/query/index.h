#pragma once
// The file-metadata index of one download: one metadata request per endpoint for all ids,
// kept for the whole command, and the separation of big files from groups of small files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "query/transport.h"

namespace nuv::query {

struct MetadataRecord {
  std::string access;
  nlohmann::json file_size;  // a number or numeric text, as the service sent it
  std::string md5sum;
  std::vector<std::string> annotations;
  std::vector<std::string> related_files;  // index files, then metadata files
};

// The records of one metadata answer, in answer order.
using IdRecords = std::vector<std::pair<std::string, MetadataRecord>>;

// Big file ids, and groups of small file ids (never empty groups).
using Separation = std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>>;

class NUVIndexClient {
 public:
  explicit NUVIndexClient(std::string uri, bool verify = true,
                          Transport transport = default_transport());

  std::vector<std::string> get_related_files(const std::string& uuid) const;
  std::vector<std::string> get_annotations(const std::string& uuid) const;
  std::optional<std::string> get_md5sum(const std::string& uuid) const;
  std::optional<std::string> get_access(const std::string& uuid) const;
  // Throws when the stored size is not an integer.
  std::optional<std::int64_t> get_filesize(const std::string& uuid) const;

  // One POST per endpoint for all ids; records only ids that have none yet. An answer that is
  // not the JSON expected is a TransferError naming the address.
  void load_metadata(const std::vector<std::string>& uuids);

  Separation separate_small_files(const std::vector<std::string>& ids, std::int64_t chunk_size);

  // The body of the metadata request for these ids.
  static std::string metadata_query(const std::vector<std::string>& uuids);

 private:
  static constexpr const char* ACTIVE_META_ENDPOINT = "/v0/files";
  static constexpr const char* LEGACY_META_ENDPOINT = "/v0/legacy/files";

  // The records of one endpoint's answer (none unless it is a 200), leaving out ids in `known`;
  // `expected_hits` is the room reserved.
  static IdRecords read_hits(const std::string& url, net::Response response, size_t expected_hits,
                             const std::unordered_set<std::string_view>& known);
  // Both endpoints asked at once: the current one's records, then the legacy one's.
  std::pair<IdRecords, IdRecords> both_hits(const std::vector<std::string>& uuids);
  const MetadataRecord* record(const std::string& uuid) const;
  void load_hits(const std::vector<std::string>& uuids);

  std::string uri_;
  bool verify_;
  std::unordered_map<std::string, MetadataRecord> metadata_;
  Transport transport_;
};

}  // namespace nuv::query
