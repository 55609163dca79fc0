/*
 * Checks tar unpacking against real archives that are built with libarchive, each in a temporary
 * folder. A test lists its entries as Member values, write_tar turns them into a plain or
 * gzip-compressed archive, and extract_tar unpacks that into the "dl" folder under a filter that
 * names, bounds or skips the members. The results are then judged both from the returned list and
 * from what is on disk, inside "dl" and beside it. The last test reads one member from archive
 * bytes held in memory instead, with nothing unpacked.
 */
#include "download/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_dir_fixture.h"

namespace {

namespace fs = std::filesystem;
using nuv::download::extract_tar;
using nuv::download::MemberPlan;

// Every member under its own name, up to `max_bytes`, except MANIFEST.txt.
nuv::download::MemberFilter as_named(std::int64_t max_bytes = 1000) {
  // Captured by value, since the filter is called after as_named has returned.
  return [max_bytes](const std::string& name) -> std::optional<MemberPlan> {
    if (name == "MANIFEST.txt") return std::nullopt;
    return MemberPlan{name, max_bytes};
  };
}

// The defaults describe a regular file, so most entries need only a name, a type and a content.
// When hardlink is set, write_tar ignores type.
struct Member {
  std::string name;
  unsigned type = AE_IFREG;
  std::string content;  // for links: the target
  bool hardlink = false;
};

// Writes a tar archive (gzip-compressed when asked) of the given members.
void write_tar(const std::string& path, const std::vector<Member>& members, bool gzip = false) {
  // The function returns void because ASSERT_EQ can only be used where a plain return is allowed.
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, 0644);
    // A fixed time far in the past lets a test tell a restored timestamp from the time of
    // unpacking.
    archive_entry_set_mtime(e, 1000000000, 0);
    if (m.hardlink) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, m.content.c_str());
      archive_entry_set_size(e, 0);
    } else if (m.type == AE_IFLNK) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.content.c_str());
      archive_entry_set_size(e, 0);
    } else {
      archive_entry_set_filetype(e, m.type);
      // The size goes into the header, ahead of the data, so it must be set before the header is
      // written.
      archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.content.size()) : 0);
    }
    archive_write_header(a, e);
    // A link's content is its target, already stored in the header, so no data follows it.
    if (m.type == AE_IFREG && !m.hardlink) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A file that can't be opened gives an empty string, so a match with non-empty text also proves
// that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Archives lie in root and are unpacked one level down, in root/dl. A member that climbs out of
// "dl" would therefore land in root, where a test can look for it.
class TarTest : public nuv::TempDirTest {
 protected:
  void SetUp() override {
    root = temp_.path();
    fs::create_directories(root / "dl");
  }
  fs::path root;
};

TEST_F(TarTest, UnpacksFilesAndRefusesUnsafeMembers) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    // The gzip pass must not find the files left by the plain one.
    fs::remove_all(root / "dl");
    fs::create_directories(root / "dl" / "u1");
    // Longer than the 5 bytes of "alpha", so writing over it without truncating would leave a
    // visible tail.
    std::ofstream(root / "dl" / "u1" / "a.txt") << "old content that is longer";
    const std::string tar = (root / "g.tar").string();
    // From "dl", both "../escape.txt" and "u3/../../escape2.txt" resolve to files directly in
    // root, the second by way of a folder that looks harmless.
    write_tar(tar, {
                       {"MANIFEST.txt", AE_IFREG, "manifest"},
                       {"u1/a.txt", AE_IFREG, "alpha"},
                       {"u2/", AE_IFDIR, ""},
                       {"u2/b.txt", AE_IFREG, "beta"},
                       {"../escape.txt", AE_IFREG, "x"},
                       {"u3/../../escape2.txt", AE_IFREG, "x"},
                       {(root / "abs.txt").string(), AE_IFREG, "x"},
                       {"u4/link", AE_IFLNK, "/etc/passwd"},
                       {"u4/hard", AE_IFREG, "u1/a.txt", true},
                       {"u4/fifo", AE_IFIFO, ""},
                   },
              gzip);
    auto members = extract_tar(tar, (root / "dl").string(), as_named());
    std::vector<std::string> names;
    for (const auto& m : members) names.push_back(m.name);
    // The list holds written files only, in archive order: the directory entry "u2/" is absent, as
    // are the refused members.
    EXPECT_EQ(names, (std::vector<std::string>{"u1/a.txt", "u2/b.txt"}));
    EXPECT_EQ(slurp(root / "dl" / "u1" / "a.txt"), "alpha");  // replaced
    EXPECT_EQ(slurp(root / "dl" / "u2" / "b.txt"), "beta");
    struct stat st {};
    ASSERT_EQ(::stat((root / "dl" / "u2" / "b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_FALSE(fs::exists(root / "dl" / "MANIFEST.txt"));
    EXPECT_FALSE(fs::exists(root / "escape.txt"));
    EXPECT_FALSE(fs::exists(root / "escape2.txt"));
    EXPECT_FALSE(fs::exists(root / "abs.txt"));
    // symlink_status looks at the link itself; plain exists would follow it and report on its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dl" / "u4" / "link")));
    EXPECT_FALSE(fs::exists(root / "dl" / "u4" / "hard"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dl" / "u4" / "fifo")));
  }
}

TEST_F(TarTest, ExistingLinkIsReplacedNotFollowed) {
  fs::create_directories(root / "dl" / "u1");
  std::ofstream(root / "outside.txt") << "keep";
  // Opening this path for writing in the ordinary way would go through the link and overwrite
  // outside.txt.
  fs::create_symlink(root / "outside.txt", root / "dl" / "u1" / "a.txt");
  const std::string tar = (root / "g.tar").string();
  write_tar(tar, {{"u1/a.txt", AE_IFREG, "new"}});
  extract_tar(tar, (root / "dl").string(), as_named());
  EXPECT_EQ(slurp(root / "outside.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(root / "dl" / "u1" / "a.txt"));
  EXPECT_EQ(slurp(root / "dl" / "u1" / "a.txt"), "new");
}

TEST_F(TarTest, UnreadableArchiveThrowsAndKeepsNothing) {
  using nuv::download::ArchiveError;
  std::ofstream(root / "bad.tar") << "this is not a tar archive at all";
  EXPECT_THROW(extract_tar((root / "bad.tar").string(), (root / "dl").string(), as_named()), ArchiveError);
  EXPECT_THROW(extract_tar((root / "missing.tar").string(), (root / "dl").string(), as_named()), ArchiveError);
  // Cut inside the second member: the first, already written, is removed again.
  const std::string tar = (root / "g.tar").string();
  write_tar(tar, {{"u1/a.txt", AE_IFREG, "alpha"}, {"u2/b.txt", AE_IFREG, std::string(5000, 'b')}});
  // Leaves four 512-byte blocks: the first header, "alpha" padded to a block, the second header,
  // and the first 512 of 5000 bytes. The archive is uncompressed so that these offsets hold.
  fs::resize_file(tar, 512 * 4);
  // The bound of 10000 is above the member's 5000 bytes, so the cut is what fails, not the length.
  EXPECT_THROW(extract_tar(tar, (root / "dl").string(), as_named(10000)), ArchiveError);
  EXPECT_FALSE(fs::exists(root / "dl" / "u1" / "a.txt"));
  EXPECT_FALSE(fs::exists(root / "dl" / "u2" / "b.txt"));
}

TEST_F(TarTest, WritesOnlyWhatThePlanAsksUpToItsBound) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    // Not created again here: unpacking has to make the folder itself.
    fs::remove_all(root / "dl");
    const std::string tar = (root / "g.tar").string();
    write_tar(tar, {{"u1/a.txt", AE_IFREG, "alpha"},
                    {"u2/big.bin", AE_IFREG, std::string(1 << 20, 'x')},
                    {"foreign.txt", AE_IFREG, "x"},
                    {"u3/b.txt", AE_IFREG, "beta"}},
              gzip);
    auto plan = [](const std::string& name) -> std::optional<MemberPlan> {
      if (name == "foreign.txt") return std::nullopt;
      // The bound equals the length of "beta", so a member that exactly fills its bound must be
      // accepted, and under the planned path instead of its own.
      if (name == "u3/b.txt") return MemberPlan{"u3/renamed.txt", 4};
      return MemberPlan{name, 100};
    };
    auto members = extract_tar(tar, (root / "dl").string(), plan);
    // A member over its bound is still reported, flagged too_long, while one the plan skips is
    // not. The indexes below rely on this, so a wrong count ends the test here.
    ASSERT_EQ(members.size(), 3u);
    EXPECT_FALSE(members[0].too_long);
    EXPECT_TRUE(members[1].too_long);
    EXPECT_EQ(members[2].path, "u3/renamed.txt");
    EXPECT_EQ(slurp(root / "dl" / "u1" / "a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(root / "dl" / "u2" / "big.bin"));
    EXPECT_FALSE(fs::exists(root / "dl" / "foreign.txt"));
    EXPECT_EQ(slurp(root / "dl" / "u3" / "renamed.txt"), "beta");
  }
}

TEST_F(TarTest, ReadMemberFromGzipInMemory) {
  const std::string tar = (root / "ann.tar.gz").string();
  write_tar(tar, {{"other.txt", AE_IFREG, "o"}, {"annotations.txt", AE_IFREG, "id\tnote\n"}}, true);
  const std::string data = slurp(tar);
  // The text is exactly 8 bytes long, so it just fits. An absent member gives no value and does
  // not throw.
  EXPECT_EQ(nuv::download::read_tar_member(data, "annotations.txt", 8), "id\tnote\n");
  EXPECT_EQ(nuv::download::read_tar_member(data, "missing.txt", 8), std::nullopt);
  // One byte past the bound is refused, however small the archive.
  EXPECT_THROW(nuv::download::read_tar_member(data, "annotations.txt", 7), nuv::download::ArchiveError);
}

}  // namespace
