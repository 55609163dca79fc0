#include "engine/state_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/atomic_file.h"
#include "common/md5.h"
#include "temp_dir_fixture.h"

namespace nuv::engine {
namespace {

RangeSet sample() {
  return RangeSet({{0, 1048576, std::string(32, 'a')},
                   {1048576, 2000000, std::string("0123456789abcdef0123456789abcdef")},
                   {3000000, 3000010, std::nullopt}});
}

TEST(StateFile, RoundTripsRangesAndDigests) {
  for (const RangeSet& s : {sample(), RangeSet()}) {
    RangeSet back = decode_state(encode_state(s));
    EXPECT_EQ(back, s);
  }
}

TEST(StateFile, EveryTruncationIsRejected) {
  std::string full = encode_state(sample());
  for (size_t len = 0; len < full.size(); ++len)
    EXPECT_THROW(decode_state(full.substr(0, len)), StateDecodeError) << "length " << len;
}

TEST(StateFile, GarbledOrForeignContentIsRejected) {
  std::string full = encode_state(sample());
  for (size_t i = 0; i < full.size(); ++i) {
    std::string bad = full;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_THROW(decode_state(bad), StateDecodeError) << "flipped byte " << i;
  }
  for (const char* foreign : {"", "{}", "\x80\x02]q\x00.", "florn-state 2\nend 0 x\n"})
    EXPECT_THROW(decode_state(foreign), StateDecodeError);
}

// A state file as written by hand: header, lines, and the trailer that makes it consistent.
std::string state_text(const std::string& header, const std::string& lines) {
  const std::string body = header + lines;
  int count = 0;
  for (char c : lines) count += c == '\n';
  return body + "end " + std::to_string(count) + " " + md5_hex(body) + "\n";
}

TEST(StateFile, ConsistentChecksumButBadRangesIsRejected) {
  // A well-formed trailer does not make overlapping or empty ranges acceptable.
  for (const char* header : {"florn-state 1\n", "florn-state 2\n"})
    for (const char* lines : {"0 10 -\n5 20 -\n", "10 10 -\n", "5 1 -\n", "0 10 xyz\n", "-1 3 -\n"})
      EXPECT_THROW(decode_state(state_text(header, lines)), StateDecodeError) << header << lines;
  EXPECT_THROW(decode_state(state_text("florn-state 3\n", "")), StateDecodeError);
}

// Earlier releases recorded MD5 digests under version 1. They read back as such; written again,
// the current form names XXH3 for every digest it holds, so those go without.
TEST(StateFile, EarlierReleaseDigestsReadAsMd5) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const RangeSet old = decode_state(state_text("florn-state 1\n", "0 10 " + md5 + "\n10 20 -\n"));
  EXPECT_EQ(old.items(), (std::vector<ByteRange>{{0, 10, md5, DigestKind::MD5}, {10, 20}}));
  EXPECT_NE(old.items()[0], (ByteRange{0, 10, md5, DigestKind::XXH3}));
  RangeSet mixed = old;
  mixed.add({20, 30, std::string(32, 'e')});
  EXPECT_EQ(encode_state(mixed), state_text("florn-state 2\n", "0 10 -\n10 20 -\n20 30 " + std::string(32, 'e') + "\n"));
}

// The state file is saved whole or not at all, through a temporary file beside it.
class AtomicFileTest : public TempDirTest {
 protected:
  void SetUp() override {
    dir = temp_.path();
    target = temp_.write("state.florn", "old");
  }
  std::string read_target() {
    std::ifstream in(target);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t entries() { return std::distance(std::filesystem::directory_iterator(dir), {}); }
  std::filesystem::path dir;
  std::string target;
};

TEST_F(AtomicFileTest, CommitReplacesTarget) {
  {
    AtomicFile f(target, ".florn_");
    EXPECT_EQ(std::filesystem::path(f.temp_path()).parent_path(), dir);
    EXPECT_EQ(std::filesystem::path(f.temp_path()).filename().string().rfind(".florn_", 0), 0u);
    f.write("new");
    f.commit();
  }
  EXPECT_EQ(read_target(), "new");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, WithoutCommitTargetStaysAndTempGoes) {
  {
    AtomicFile f(target, ".florn_");
    f.write("half");
  }
  EXPECT_EQ(read_target(), "old");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace nuv::engine
