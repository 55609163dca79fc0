#pragma once
// Latest-version resolution: maps requested file ids to the ids of their latest versions.

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "query/transport.h"

namespace nuv::query {

// Requested id -> latest id, in the order in which ids were first entered.
class VersionMap {
 public:
  using Entry = std::pair<std::string, std::string>;
  void set(const std::string& id, const std::string& latest);
  const std::string* find(const std::string& id) const;
  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// An error status from the versions endpoint.
class VersionsHTTPError : public std::runtime_error {
 public:
  VersionsHTTPError(const std::string& message, long status)
      : std::runtime_error(message), status(status) {}
  long status;
};

inline constexpr size_t VERSIONS_CHUNK_SIZE = 500;

// Successive slices of at most `chunk_size` elements; none for an empty list.
std::vector<std::vector<std::string>> chunk_list(const std::vector<std::string>& elements,
                                                 size_t chunk_size = VERSIONS_CHUNK_SIZE);

// One POST per slice of 500 ids to `url` + "/files/versions" (plain concatenation), without
// token; the slices are sent at once and merged in slice order. Only ids that were asked for
// are mapped. Throws VersionsHTTPError on an error status; transport and JSON errors, and
// net::AnswerTooLarge for an answer far longer than the slice asked for, propagate.
VersionMap get_latest_versions(const std::string& url, const std::vector<std::string>& uuids,
                               bool verify = true, const Transport& transport = default_transport());

}  // namespace nuv::query
