/*
 * Checks that a journal gives back exactly its whole records, whatever cut, damage or foreign
 * header it meets, and that records merge into a set and survive a trip through a real file. Most
 * journals are built with the program's own encoders, so the offsets of cuts and damaged bytes are
 * computed from encoded lengths and not written down.
 */
#include "engine/state_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_dir_fixture.h"

namespace nuv::engine {
namespace {

// Must not be below 3000010, the end of the last sample record, since a record past the file size
// is read as damage.
const std::int64_t SIZE = 5000000;

std::vector<ByteRange> records() {
  return {{0, 1048576, std::string(32, 'a')},
          {1048576, 2097152, std::string("0123456789abcdef0123456789abcdef")},
          {3000000, 3000010, std::nullopt}};
}

std::string journal_of(const std::vector<ByteRange>& rs) {
  std::string out = encode_journal_header(SIZE);
  for (const auto& r : rs) out += encode_journal_record(r);
  return out;
}

// A kill can cut the file anywhere: every prefix yields exactly the records it holds whole.
TEST(StateJournal, EveryCutKeepsTheWholeRecordsBeforeIt) {
  const auto all = records();
  const std::string full = journal_of(all);
  const size_t header = encode_journal_header(SIZE).size();
  for (size_t len = 0; len <= full.size(); ++len) {
    auto got = decode_journal(std::string_view(full).substr(0, len), SIZE);
    if (len < header) {
      EXPECT_FALSE(got) << "length " << len;
      continue;
    }
    ASSERT_TRUE(got) << "length " << len;
    size_t whole = 0, end = header;
    // Here end is where each record stops, line break included, so a cut one byte before that
    // point loses the record.
    for (const auto& r : all) {
      end += encode_journal_record(r).size();
      if (end <= len) ++whole;
    }
    EXPECT_EQ(*got, std::vector<ByteRange>(all.begin(), all.begin() + static_cast<long>(whole))) << "length " << len;
  }
}

// A damaged record ends the journal there; the records before it still count.
TEST(StateJournal, DamagedRecordEndsTheJournal) {
  const auto all = records();
  const std::string full = journal_of(all);
  const size_t second = encode_journal_header(SIZE).size() + encode_journal_record(all[0]).size();
  const size_t second_end = second + encode_journal_record(all[1]).size() - 1;  // before its '\n'
  for (size_t i = second; i < second_end; ++i) {
    std::string bad = full;
    // Flipping the lowest bit turns 0 into 1 or a space into an exclamation mark. CRC-32 detects
    // every single-bit change in the text, and a changed checksum digit fails the comparison
    // itself.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto got = decode_journal(bad, SIZE);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<ByteRange>{all[0]}) << "flipped byte " << i;
  }
}

TEST(StateJournal, ForeignOrOtherSizeJournalIsIgnored) {
  const std::string full = journal_of(records());
  EXPECT_FALSE(decode_journal(full, SIZE + 1));
  EXPECT_FALSE(decode_journal("florn-journal 3 5000000\n", SIZE));
  EXPECT_FALSE(decode_journal("florn-state 1\nend 0 x\n", SIZE));
  // A record past the end of the file is damage, not a chunk of it.
  std::string past = encode_journal_header(100) + encode_journal_record({50, 101, std::nullopt});
  // The header is good, so the result is an empty list and not nothing.
  EXPECT_EQ(decode_journal(past, 100)->size(), 0u);
}

// Earlier releases wrote version 1 with MD5 digests: its records read back as such.
TEST(StateJournal, EarlierReleaseRecordsReadAsMd5) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  std::string journal = "florn-journal 1 5000000\n";
  // The record lines themselves did not change.
  for (const auto& r : {ByteRange{0, 10, md5}, ByteRange{10, 20}}) journal += encode_journal_record(r);
  EXPECT_EQ(*decode_journal(journal, SIZE), (std::vector<ByteRange>{{0, 10, md5, DigestKind::MD5}, {10, 20}}));
  // A digest marked as MD5 is written as - under the current header, so the record comes back with
  // its range alone.
  EXPECT_EQ(*decode_journal(encode_journal_header(SIZE) + encode_journal_record({0, 10, md5, DigestKind::MD5}), SIZE),
            (std::vector<ByteRange>{{0, 10}}));
}

TEST(StateJournal, ApplyReplacesWhatARecordOverlaps) {
  RangeSet completed({{0, 100, std::string(32, 'a')}, {100, 200, std::string(32, 'b')}, {300, 400, std::nullopt}});
  // Three cases in one call: a record that cuts across two members, one that matches a member
  // exactly and brings it a digest, and one that overlaps nothing.
  apply_journal(completed, {{50, 150, std::string(32, 'c')}, {300, 400, std::string(32, 'd')}, {500, 600, std::nullopt}});
  EXPECT_EQ(completed.items(), (std::vector<ByteRange>{{50, 150, std::string(32, 'c')},
                                                       {300, 400, std::string(32, 'd')},
                                                       {500, 600, std::nullopt}}));
}

class JournalFileTest : public TempDirTest {};

TEST_F(JournalFileTest, WriterStartsFreshAndAppendsBatches) {
  const std::string path = (temp_.path() / "f.florn-journal").string();
  std::ofstream(path) << "left over from another download";
  {
    JournalWriter w(path, SIZE);
    auto all = records();
    w.append({all[0], all[1]});
    // An empty batch must add no bytes, or the count below would differ from the encoded length.
    w.append({});
    w.append({all[2]});
    EXPECT_EQ(w.bytes_written(), static_cast<std::int64_t>(journal_of(all).size()));
  }
  EXPECT_EQ(read_journal(path, SIZE), records());
  EXPECT_FALSE(read_journal((temp_.path() / "absent").string(), SIZE));
}

}  // namespace
}  // namespace nuv::engine
