#pragma once
// The service's GraphQL look-ups of a file's node type, project id and name, cached for the run.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "upload/submission.h"

namespace nuv::upload {

extern const std::vector<std::string> DEFAULT_METADATA;  // "project_id", "file_name"

class MetadataLookup {
 public:
  explicit MetadataLookup(const SubmissionApi& api);

  // Sends one query for `fields` of the node and returns the answer uninterpreted.
  net::Response query(const std::string& node_id, const std::string& node_type = "node",
                      const std::vector<std::string>& fields = DEFAULT_METADATA) const;
  // The node's type name. Throws TransferError, or MissingKeyError for an incomplete answer.
  std::string node_type(const std::string& node_id) const;
  // One field of the node's record; the first call for an id asks the service (two queries),
  // later calls answer from the cache (null when the record lacks the field).
  nlohmann::json metadata(const std::string& node_id, const std::string& field);

  const std::string& graphql_url() const { return graphql_url_; }

 private:
  const SubmissionApi& api_;
  std::string graphql_url_;
  std::map<std::string, nlohmann::json> records_;
};

}  // namespace nuv::upload
