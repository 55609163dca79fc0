#include "engine/state_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/atomic_file.h"
#include "common/md5.h"
#include "common/temp_dir_fixture.h"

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

TEST(StateFile, ConsistentChecksumButBadRangesIsRejected) {
  // A well-formed trailer does not make overlapping or empty ranges acceptable.
  for (const char* lines : {"0 10 -\n5 20 -\n", "10 10 -\n", "5 1 -\n", "0 10 xyz\n", "-1 3 -\n"}) {
    std::string body = std::string("florn-state 1\n") + lines;
    int count = 0;
    for (char c : std::string(lines)) count += c == '\n';
    std::string data = body + "end " + std::to_string(count) + " " + md5_hex(body) + "\n";
    EXPECT_THROW(decode_state(data), StateDecodeError) << lines;
  }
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
