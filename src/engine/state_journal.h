#pragma once
// The append-only side of a download's state: chunk records written in batches while bytes
// arrive, so a save costs the same whatever the file's size. The full state file (state_file.h)
// is rewritten only on resume and at the end, from the state file plus this journal.
//
//   florn-journal 2 <file size>
//   <begin> <end> <xxh3-128 or -> <crc32 of the text before it, 8 hex digits>     one line a chunk
//
// Version 1, written by earlier releases, carries MD5 chunk digests and still reads.
// A record cut short by a kill, or any record after a damaged one, is ignored on reading; the
// records before it still count.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "engine/range_set.h"

namespace nuv::engine {

std::string encode_journal_header(std::int64_t file_size);
std::string encode_journal_record(const ByteRange& chunk);

// The good records, in the order written. Nothing when the header is missing, cut, or names
// an unknown version or another file size (the journal belongs to some other download).
std::optional<std::vector<ByteRange>> decode_journal(std::string_view data, std::int64_t file_size);

// Adds journal records to the completed set. A record overlapping members drops them first:
// the journal is newer than whatever it overlaps.
void apply_journal(RangeSet& completed, const std::vector<ByteRange>& records);

// Reads the journal at `path`; nothing when it is absent or unreadable.
std::optional<std::vector<ByteRange>> read_journal(const std::string& path, std::int64_t file_size);

// A fresh journal file (an old one at the path is replaced) open for appending.
class JournalWriter {
 public:
  // Throws LocalIoError.
  JournalWriter(std::string path, std::int64_t file_size);
  // Writes the batch in one write and syncs it. Throws LocalIoError.
  void append(const std::vector<ByteRange>& chunks);
  const std::string& path() const { return path_; }
  // Bytes written to the journal so far, header included.
  std::int64_t bytes_written() const { return bytes_written_; }

 private:
  std::string path_;
  UniqueFd fd_;
  std::int64_t bytes_written_ = 0;
};

}  // namespace nuv::engine
