#pragma once
// The byte encoding of a download's state file: the completed chunks with their digests.
//
//   florn-state 2
//   <begin> <end> <xxh3-128 or ->      one line per chunk, ordered
//   end <count> <md5 of everything above this line>
//
// Version 1, written by earlier releases, is the same with MD5 chunk digests; it still decodes,
// its chunks marked as such. Anything else (truncated, foreign, edited) fails to decode, so the
// download starts afresh.

#include <stdexcept>
#include <string>

#include "engine/range_set.h"

namespace nuv::engine {

class StateDecodeError : public std::runtime_error {
 public:
  explicit StateDecodeError(const std::string& message) : std::runtime_error(message) {}
};

std::string encode_state(const RangeSet& completed);
// Throws StateDecodeError with the reason.
RangeSet decode_state(const std::string& data);

}  // namespace nuv::engine
