/*
 * Keeps byte ranges in a sorted set whose order looks at the bounds alone, so lookups and removals
 * ignore digests. Cutting replaces the members it touches by their outer pieces.
 */
#include "engine/range_set.h"

namespace nuv::engine {

std::string ByteRange::to_string() const {
  std::string out = "[" + std::to_string(begin) + ", " + std::to_string(end) + ")";
  if (digest) out += (digest_kind == DigestKind::MD5 ? " md5sum=" : " xxh3=") + *digest;
  return out;
}

RangeSet::RangeSet(const std::vector<ByteRange>& ranges) {
  for (const auto& r : ranges) add(r);
}

void RangeSet::add(const ByteRange& range) {
  // An insert leaves an equal member untouched, and set elements are const, so a new digest gets
  // in only by erasing first.
  auto [it, inserted] = members_.insert(range);
  if (!inserted) {
    members_.erase(it);
    members_.insert(range);
  }
}

bool RangeSet::remove(const ByteRange& range) {
  auto it = members_.find(range);
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

void RangeSet::cut(std::int64_t begin, std::int64_t end) {
  if (end <= begin) return;
  // Added after the loop, so the walk never meets its own pieces.
  std::vector<ByteRange> pieces;
  // Members may overlap each other, so any member that starts before `end` may reach in.
  for (auto it = members_.begin(); it != members_.end() && it->begin < end;) {
    if (it->end <= begin) {
      ++it;
      continue;
    }
    if (it->begin < begin) pieces.push_back(ByteRange{it->begin, begin, it->digest, it->digest_kind});
    if (it->end > end) pieces.push_back(ByteRange{end, it->end, it->digest, it->digest_kind});
    it = members_.erase(it);
  }
  for (const auto& p : pieces) add(p);
}

// Overlaps count twice: [10, 15) and [10, 20) give 15.
std::int64_t RangeSet::total_length() const {
  std::int64_t total = 0;
  for (const auto& m : members_) total += m.length();
  return total;
}

}  // namespace nuv::engine
