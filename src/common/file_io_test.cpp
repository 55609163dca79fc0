/*
 * Exercises the descriptor helpers on real files and pipes: whole and positional writes, gathered
 * and bounded reads, ranges, and who owns a descriptor. Regular files give exact contents to
 * compare, while pipes force partial transfers, with a second thread at the other end so that
 * neither side waits for good. Failures are expected as LocalIoError from the throwing helpers and
 * as a return value from write_all_noexcept.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "temp_dir_fixture.h"

namespace nuv {
namespace {

// Goes through a stream rather than the helpers under test, so contents are judged independently
// of them. The tests call the program's own function of this name as nuv::read_file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// F_GETFD changes nothing about the descriptor, and EBADF is the one error that says the number is
// not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

class FileIoTest : public TempDirTest {};

TEST_F(FileIoTest, WritesWholeDataAndAtOffsets) {
  const std::string path = temp_.file("f");
  UniqueFd fd = open_file(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  write_all(fd.get(), "hello world", path);
  // "hello " fills offsets 0 to 5, so five bytes written from offset 6 replace exactly "world".
  pwrite_all(fd.get(), "WORLD", 6, path);
  pwrite_all(fd.get(), "!", 20, path);  // past the end: the gap reads as zeros
  fd.close(path);
  // The text ends at offset 11 and "!" stands at 20, which leaves offsets 11 to 19, nine zero
  // bytes, in between.
  EXPECT_EQ(read_file(path), std::string("hello WORLD") + std::string(9, '\0') + "!");
}

TEST_F(FileIoTest, WriteAllDeliversMoreThanAPipeHolds) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  // 1 MiB is more than a pipe holds by default, so the write can finish only while the other
  // thread keeps draining it.
  const std::string data(1 << 20, 'x');
  std::string received;
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader.get(), buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(write_all_noexcept(writer.get(), data));
  // Closing the only write end lets read() return 0, which ends the drain loop. Without it the
  // join below would wait forever.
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
  // The descriptor is valid but lacks write access, so the failure comes from the write itself and
  // not from the open.
  UniqueFd read_only = open_file(path, O_RDONLY);
  EXPECT_THROW(write_all(read_only.get(), "y", path), LocalIoError);
  EXPECT_THROW(pwrite_all(read_only.get(), "y", 0, path), LocalIoError);
  EXPECT_FALSE(write_all_noexcept(read_only.get(), "y"));
  // The refused writes must have left the file as it was.
  EXPECT_EQ(read_file(path), "x");
}

TEST_F(FileIoTest, ReadsGatherShortReadsUntilTheEnd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  std::string data;
  // Running numbers make the text differ from place to place, so a lost, repeated or swapped piece
  // shows up in the final comparison, which a single repeated letter would hide.
  for (int i = 0; data.size() < 300000; ++i) data += std::to_string(i) + ",";
  // Small pieces, so that every read of the pipe comes back short.
  std::thread feed([&] {
    for (size_t at = 0; at < data.size(); at += 1000)
      write_all_noexcept(writer.get(), std::string_view(data).substr(at, 1000));
    // Gives the reader its end of input. The second read below asks for more than is left and
    // would otherwise never return.
    writer.reset();
  });
  // Smaller than the 300000 or more bytes sent, so this read must stop at a full buffer and leave
  // the rest in the pipe.
  std::string got(200000, '\0');
  EXPECT_EQ(read_all(reader.get(), got.data(), got.size(), "pipe"), got.size());
  std::string rest(200000, '\0');
  // Only about 100000 bytes remain for a buffer of 200000, so here the end of the pipe stops the
  // read and the count is below the size asked for.
  EXPECT_EQ(read_all_noexcept(reader.get(), rest.data(), rest.size()),
            static_cast<ssize_t>(data.size() - got.size()));
  feed.join();
  // Cuts off the zeros that the read did not overwrite.
  rest.resize(data.size() - got.size());
  EXPECT_EQ(got + rest, data);
}

TEST_F(FileIoTest, ReadToEndHoldsToItsBound) {
  const std::string path = temp_.write("f", std::string(100000, 'x'));
  // The bound is inclusive: 100000 bytes pass a bound of 100000, while 99999 gives no content at
  // all rather than a shortened text.
  for (const auto& [bound, whole] : {std::pair{100000u, true}, {99999u, false}, {200000u, true}}) {
    UniqueFd fd = open_file(path, O_RDONLY);
    const auto content = read_to_end(fd.get(), path, bound);
    EXPECT_EQ(content.has_value(), whole) << bound;
    EXPECT_EQ(content.value_or("").size(), whole ? 100000u : 0u) << bound;
  }
  EXPECT_EQ(nuv::read_file(temp_.write("e", "")), "");
  for (const auto& [bad, cause] : {std::pair{temp_.file("missing"), "No such file or directory"},
                                   {temp_.path().string(), "Is a directory"}}) {
    try {
      nuv::read_file(bad);
      ADD_FAILURE() << "read " << bad;
    } catch (const LocalIoError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(cause) + ": '" + bad + "'");
    }
  }
}

TEST_F(FileIoTest, PositionalReadsAndRangesStopAtTheEnd) {
  const std::string path = temp_.write("f", "0123456789");
  UniqueFd fd = open_file(path, O_RDONLY);
  char buf[8];
  EXPECT_EQ(pread_all(fd.get(), buf, 4, 3, path), 4u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  // From offset 8 only "89" is left, so asking for 5 bytes returns 2 without an error.
  EXPECT_EQ(pread_all(fd.get(), buf, 5, 8, path), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");

  // The block's size sets the size of the pieces: the range [2, 9) has 7 bytes, which arrive as 3,
  // 3 and 1. The end is exclusive, so "9" is left out.
  std::string block(3, '\0');
  std::vector<std::string> pieces;
  read_range(fd.get(), 2, 9, block, [&](std::string_view p) { pieces.emplace_back(p); }, path);
  EXPECT_EQ(pieces, (std::vector<std::string>{"234", "567", "8"}));
  try {
    // A range must be there in full, unlike a positional read: [5, 12) needs two bytes beyond the
    // ten in the file, so it throws.
    read_range(fd.get(), 5, 12, block, [](std::string_view) {}, path);
    ADD_FAILURE() << "read past the end";
  } catch (const LocalIoError& e) {
    EXPECT_EQ(std::string(e.what()), "The file '" + path + "' became shorter");
  }
  UniqueFd write_only = open_file(path, O_WRONLY);
  EXPECT_THROW(pread_all(write_only.get(), buf, 1, 0, path), LocalIoError);
  EXPECT_THROW(read_all(write_only.get(), buf, 1, path), LocalIoError);
}

TEST_F(FileIoTest, UniqueFdOwnsExactlyOneDescriptor) {
  const std::string path = temp_.write("f", "x");
  UniqueFd a = open_file(path, O_RDONLY);
  const int raw = a.get();
  UniqueFd b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  EXPECT_TRUE(is_open(raw));

  // Releasing gives up ownership without closing, so the number stays open until the next owner
  // goes out of scope.
  const int kept = b.release();
  EXPECT_FALSE(b);
  EXPECT_TRUE(is_open(kept));
  { UniqueFd again(kept); }
  EXPECT_FALSE(is_open(kept));

  UniqueFd c = open_file(path, O_RDONLY);
  const int first = c.get();
  c = open_file(path, O_RDONLY);  // assigning closes the earlier descriptor
  EXPECT_TRUE(is_open(c.get()));
  // The old number can be checked only if the new descriptor did not get the same one, in which
  // case it would rightly be open.
  if (c.get() != first) {
    EXPECT_FALSE(is_open(first));
  }
}

TEST(UniqueFd, CloseReportsAFailedClose) {
  UniqueFd bogus(1 << 20);  // far beyond any open descriptor
  EXPECT_THROW(bogus.close("bogus"), LocalIoError);
  // Even a failed close gives up the number, so neither the second close nor the destructor tries
  // it again.
  EXPECT_FALSE(bogus);
  EXPECT_NO_THROW(bogus.close("bogus"));  // nothing left to close
}

}  // namespace
}  // namespace nuv
