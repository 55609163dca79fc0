#pragma once
// Byte ranges of a file and sets of them (what is still to fetch, what is written).

#include <cstdint>
#include <climits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nuv::engine {

// How a chunk's digest was made: XXH3-128 now, MD5 in the state of earlier releases.
enum class DigestKind : std::uint8_t { XXH3, MD5 };

// Half-open [begin, end), with an optional digest of its bytes (32 lowercase hex digits).
struct ByteRange {
  ByteRange() = default;
  ByteRange(std::int64_t b, std::int64_t e, std::optional<std::string> d = std::nullopt,
            DigestKind kind = DigestKind::XXH3)
      : begin(b), end(e), digest(std::move(d)), digest_kind(kind) {}

  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::optional<std::string> digest;
  DigestKind digest_kind = DigestKind::XXH3;

  std::int64_t length() const { return end - begin; }
  // "[begin, end)" and, with a digest, " xxh3=..." or " md5sum=..." after it.
  std::string to_string() const;
  bool operator==(const ByteRange& o) const {
    return begin == o.begin && end == o.end && digest == o.digest && (!digest || digest_kind == o.digest_kind);
  }
};

// Members are ordered by begin, then end; two members with the same bounds are one member.
class RangeSet {
 public:
  struct Order {
    bool operator()(const ByteRange& a, const ByteRange& b) const {
      return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    }
  };
  using Members = std::set<ByteRange, Order>;

  RangeSet() = default;
  explicit RangeSet(const std::vector<ByteRange>& ranges);

  // Adds a member (an existing member with the same bounds is replaced).
  void add(const ByteRange& range);
  // Removes the member with exactly these bounds; false when there is none.
  bool remove(const ByteRange& range);
  // Cuts [begin, end) out of every member, keeping the pieces outside it with their data.
  void cut(std::int64_t begin, std::int64_t end);
  void clear() { members_.clear(); }

  std::vector<ByteRange> items() const { return {members_.begin(), members_.end()}; }
  Members::const_iterator begin() const { return members_.begin(); }
  Members::const_iterator end() const { return members_.end(); }
  // The first member that begins at or after `offset`.
  Members::const_iterator first_from(std::int64_t offset) const {
    return members_.lower_bound(ByteRange{offset, INT64_MIN, std::nullopt});
  }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  // Sum of the members' lengths.
  std::int64_t total_length() const;
  bool operator==(const RangeSet& o) const { return items() == o.items(); }

 private:
  Members members_;
};

// Sum of end minus begin over the members.
inline std::int64_t integrate(const RangeSet& set) { return set.total_length(); }

}  // namespace nuv::engine
