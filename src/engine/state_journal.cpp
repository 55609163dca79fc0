/*
 * Encodes finished chunks as lines with a CRC each, appends them to a file and merges them back
 * into a set of completed ranges. JournalWriter puts the header down first and then batches of
 * records, each synced before the call returns. On the way back, read_journal hands the text to
 * decode_journal, which collects records up to the first bad one; apply_journal then lays them
 * over the set in the order written, so later records win.
 */
#include "engine/state_journal.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/errors.h"
#include "common/file_io.h"
#include "engine/state_fields.h"

namespace nuv::engine {
namespace {

// Equal in length, 16 bytes each, because decode_journal strips MAGIC.size() bytes for either
// version.
constexpr std::string_view MAGIC = "florn-journal 2 ";
constexpr std::string_view MAGIC_MD5 = "florn-journal 1 ";

std::string crc_hex(std::string_view text) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(crc & 0xffffffffUL));
  return buf;
}

// One record line without its line break; nothing when it is damaged.
std::optional<ByteRange> parse_record(std::string_view line, std::int64_t file_size, DigestKind kind) {
  size_t last = line.rfind(' ');
  // The CRC stands after the last space and covers the text before it. For the body 0 10 - the
  // spaces are at a = 1 and b = 4, so the end offset is the 2 characters from position 2.
  if (last == std::string_view::npos || crc_hex(line.substr(0, last)) != line.substr(last + 1)) return std::nullopt;
  std::string_view body = line.substr(0, last);
  size_t a = body.find(' ');
  size_t b = a == std::string_view::npos ? a : body.find(' ', a + 1);
  ByteRange r;
  if (b == std::string_view::npos || !parse_offset(body.substr(0, a), r.begin) ||
      !parse_offset(body.substr(a + 1, b - a - 1), r.end) || r.end <= r.begin || r.end > file_size)
    return std::nullopt;
  std::string_view digest = body.substr(b + 1);
  if (digest != "-") {
    if (!is_digest_hex(digest)) return std::nullopt;
    r.digest = std::string(digest);
    r.digest_kind = kind;
  }
  return r;
}

}  // namespace

std::string encode_journal_header(std::int64_t file_size) {
  return std::string(MAGIC) + std::to_string(file_size) + "\n";
}

std::string encode_journal_record(const ByteRange& chunk) {
  std::string body = std::to_string(chunk.begin) + " " + std::to_string(chunk.end) + " " + digest_field(chunk, DigestKind::XXH3);
  return body + " " + crc_hex(body) + "\n";
}

std::optional<std::vector<ByteRange>> decode_journal(std::string_view data, std::int64_t file_size) {
  // The line break is part of the comparison: without it a journal for size 5000 would pass as one
  // for 500.
  const std::string size_line = std::to_string(file_size) + "\n";
  DigestKind kind = DigestKind::XXH3;
  if (data.substr(0, MAGIC_MD5.size()) == MAGIC_MD5) kind = DigestKind::MD5;
  else if (data.substr(0, MAGIC.size()) != MAGIC) return std::nullopt;
  data.remove_prefix(MAGIC.size());
  if (data.substr(0, size_line.size()) != size_line) return std::nullopt;
  data.remove_prefix(size_line.size());
  std::vector<ByteRange> out;
  for (;;) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) break;  // a record cut short, or the end
    auto record = parse_record(data.substr(0, nl), file_size, kind);
    if (!record) break;  // damaged: nothing after it can be trusted
    out.push_back(std::move(*record));
    data.remove_prefix(nl + 1);
  }
  return out;
}

// With members 0-100 and 100-200, a record 50-150 removes both whole, so bytes 0-50 and 150-200
// count as missing again. The overlapping members are copied out first, so the set does not change
// while it is being walked.
void apply_journal(RangeSet& completed, const std::vector<ByteRange>& records) {
  for (const auto& r : records) {
    std::vector<ByteRange> overlapping;
    // Members are disjoint, so only the one before `r.begin` and those starting inside r can overlap.
    auto it = completed.first_from(r.begin);
    if (it != completed.begin()) {
      auto before = std::prev(it);
      if (before->end > r.begin) overlapping.push_back(*before);
    }
    for (; it != completed.end() && it->begin < r.end; ++it) overlapping.push_back(*it);
    for (const auto& m : overlapping) completed.remove(m);
    completed.add(r);
  }
}

std::optional<std::vector<ByteRange>> read_journal(const std::string& path, std::int64_t file_size) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const LocalIoError&) {
    return std::nullopt;
  }
  return decode_journal(text, file_size);
}

JournalWriter::JournalWriter(std::string path, std::int64_t file_size) : path_(std::move(path)) {
  // O_TRUNC drops an old journal's contents, and O_NOFOLLOW makes the open fail when the last part
  // of the path is a symbolic link.
  fd_ = open_file(path_, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  std::string header = encode_journal_header(file_size);
  write_all(fd_.get(), header, path_);
  bytes_written_ += static_cast<std::int64_t>(header.size());
  if (::fdatasync(fd_.get()) != 0) throw LocalIoError(local_io_message(errno, path_));
}

void JournalWriter::append(const std::vector<ByteRange>& chunks) {
  if (chunks.empty()) return;
  std::string batch;
  for (const auto& c : chunks) batch += encode_journal_record(c);
  write_all(fd_.get(), batch, path_);
  bytes_written_ += static_cast<std::int64_t>(batch.size());
  // Until this sync succeeds a power loss can take the batch with it, so the chunks count as
  // recorded only once append has returned.
  if (::fdatasync(fd_.get()) != 0) throw LocalIoError(local_io_message(errno, path_));
}

}  // namespace nuv::engine
