#include "common/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/errors.h"
#include "temp_dir_fixture.h"

namespace nuv {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

class FileIoTest : public TempDirTest {};

TEST_F(FileIoTest, WritesWholeDataAndAtOffsets) {
  const std::string path = temp_.file("f");
  UniqueFd fd = open_file(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  write_all(fd.get(), "hello world", path);
  pwrite_all(fd.get(), "WORLD", 6, path);
  pwrite_all(fd.get(), "!", 20, path);  // past the end: the gap reads as zeros
  fd.close(path);
  EXPECT_EQ(read_file(path), std::string("hello WORLD") + std::string(9, '\0') + "!");
}

TEST_F(FileIoTest, WriteAllDeliversMoreThanAPipeHolds) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  const std::string data(1 << 20, 'x');
  std::string received;
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader.get(), buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(write_all_noexcept(writer.get(), data));
  writer.reset();
  drain.join();
  EXPECT_EQ(received.size(), data.size());
}

TEST_F(FileIoTest, FailuresNameTheCauseAndThePath) {
  const std::string missing = temp_.file("no/such");
  try {
    open_file(missing, O_RDONLY);
    FAIL() << "opened a missing file";
  } catch (const LocalIoError& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory: '" + missing + "'");
  }
  const std::string path = temp_.write("r", "x");
  UniqueFd read_only = open_file(path, O_RDONLY);
  EXPECT_THROW(write_all(read_only.get(), "y", path), LocalIoError);
  EXPECT_THROW(pwrite_all(read_only.get(), "y", 0, path), LocalIoError);
  EXPECT_FALSE(write_all_noexcept(read_only.get(), "y"));
  EXPECT_EQ(read_file(path), "x");
}

TEST_F(FileIoTest, UniqueFdOwnsExactlyOneDescriptor) {
  const std::string path = temp_.write("f", "x");
  UniqueFd a = open_file(path, O_RDONLY);
  const int raw = a.get();
  UniqueFd b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  EXPECT_TRUE(is_open(raw));

  const int kept = b.release();
  EXPECT_FALSE(b);
  EXPECT_TRUE(is_open(kept));
  { UniqueFd again(kept); }
  EXPECT_FALSE(is_open(kept));

  UniqueFd c = open_file(path, O_RDONLY);
  const int first = c.get();
  c = open_file(path, O_RDONLY);  // assigning closes the earlier descriptor
  EXPECT_TRUE(is_open(c.get()));
  if (c.get() != first) {
    EXPECT_FALSE(is_open(first));
  }
}

TEST(UniqueFd, CloseReportsAFailedClose) {
  UniqueFd bogus(1 << 20);  // far beyond any open descriptor
  EXPECT_THROW(bogus.close("bogus"), LocalIoError);
  EXPECT_FALSE(bogus);
  EXPECT_NO_THROW(bogus.close("bogus"));  // nothing left to close
}

}  // namespace
}  // namespace nuv
