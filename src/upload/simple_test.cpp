/*
 * Reads files through Stream in small steps, as an HTTP layer would, and checks the byte counts,
 * the bar and the error when the file matches, exceeds or falls short of the announced size.
 */
#include "upload/simple.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "log/progress.h"
#include "temp_dir_fixture.h"

namespace nuv::upload {
namespace {

// Records each update. value() has to return the last one, since Stream works out the next
// position from it.
class FakeBar : public log::ProgressBar {
 public:
  explicit FakeBar(std::int64_t max) : max_(max) {}
  void update(std::int64_t v) override {
    value_ = v;
    seen.push_back(v);
  }
  std::int64_t value() const override { return value_; }
  std::int64_t maximum() const override { return max_; }
  void finish() override {}
  std::vector<std::int64_t> seen;

 private:
  std::int64_t max_, value_ = 0;
};

class StreamTest : public TempDirTest {};

TEST_F(StreamTest, BarStopsAtTheAnnouncedSize) {
  struct Case {
    std::string data;
    long long filesize;
    // Includes the final 0 that ends the loop.
    std::vector<size_t> reads;
    // At a normal end read() returns before it touches the bar. A file that ends early still
    // causes an update by 0 bytes, hence 4 twice.
    std::vector<std::int64_t> bar;
    bool error;
  };
  const Case cases[] = {
      {"0123456789", 10, {4, 4, 2, 0}, {4, 8, 10}, false},
      {"0123456789AB", 10, {4, 4, 2, 0}, {4, 8, 10}, false},  // grew: no more than announced
      {"0123", 10, {4, 0}, {4, 4}, true},                      // shrank: the body ends early
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const int fd = ::open(temp_.write("f", c.data).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FakeBar bar(c.filesize);
    Stream stream(fd, &bar, c.filesize);
    // Four bytes split a body of 10 into reads of 4, 4 and 2.
    char buffer[4];
    std::vector<size_t> reads;
    size_t n;
    do {
      n = stream.read(buffer, sizeof buffer);
      reads.push_back(n);
    } while (n > 0);
    ::close(fd);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(bar.seen, c.bar);
    EXPECT_EQ(stream.error().has_value(), c.error);
  }
}

}  // namespace
}  // namespace nuv::upload
