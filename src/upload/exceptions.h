#pragma once
// Errors of the upload command.

#include <string>

#include "common/errors.h"

namespace nuv::upload {

// A manifest or resume file that breaks the schema; the message is the validator's report.
class ValidationError : public ClientError {
 public:
  using ClientError::ClientError;
};

// A key missing from a manifest entry or from a service answer; the message is the key alone,
// so that each caller words the sentence for its own reader.
class MissingKeyError : public TransferError {
 public:
  explicit MissingKeyError(const std::string& key) : TransferError(FailureKind::not_found, key), key_(key) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

}  // namespace nuv::upload
