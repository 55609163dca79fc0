#include "upload/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "upload/xml.h"

#include "common/mapped_file.h"

namespace nuv::upload {
namespace {

TEST(PartSize, PageAligned) {
  struct Case {
    long long requested, page, expected;
  };
  // The last row uses a larger page: 5242880 / 65536 is 80, so the result is 81 * 65536 = 5308416.
  // Zero and negative requests are raised to the minimum first.
  const Case cases[] = {
      {1073741824, 4096, 1073745920},  // already aligned: one page more
      {5242880, 4096, 5246976},        {0, 4096, 5246976},
      {-7, 4096, 5246976},             {1, 4096, 5246976},
      {67108864 + 1, 4096, 67112960},  {67108863, 4096, 67108864},
      {5242880, 65536, 5308416},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const long long size = aligned_part_size(c.requested, c.page);
    EXPECT_EQ(size, c.expected);
    EXPECT_EQ(size % c.page, 0);
    // Strictly greater, so a request that is already aligned must still grow.
    EXPECT_GT(size, std::max(c.requested, MIN_PARTSIZE));
  }
  const auto page = MappedFile::page_size();
  EXPECT_EQ(page & (page - 1), 0u);  // a power of two
}

TEST(PartSize, FitsThePartLimit) {
  const long long page = 4096;
  const long long part = 5246976;
  struct Case {
    long long file_size, part_size, expected;
  } cases[] = {
      {10000 * part, part, part},                 // exactly the limit: unchanged
      {10000 * part + 1, part, 5246976 + 4096},   // one byte more: the next page multiple
      {10001 * part, part, 5251072},
      {1LL << 40, part, 109953024},               // 1 TiB
      {1, part, part},
  };
  for (const Case& c : cases) {
    const long long fitted = fitting_part_size(c.file_size, c.part_size, page);
    EXPECT_EQ(fitted, c.expected) << c.file_size;
    EXPECT_EQ(fitted % page, 0);
    EXPECT_LE((c.file_size + fitted - 1) / fitted, MAX_PARTS) << c.file_size;
    if (fitted != c.part_size) {
      EXPECT_GT((c.file_size + fitted - page - 1) / (fitted - page), MAX_PARTS);
    }
  }
}

TEST(MultipartEtag, IsTheMd5OfThePartDigests) {
  EXPECT_EQ(multipart_etag({"0cc175b9c0f1b6a831c399e269772661", "92eb5ffee6ae2fec3ad71c777531578f"}),
            "96e024ba2074fe77e8e965ba43a704be-2");
  EXPECT_EQ(multipart_etag({"0cc175b9c0f1b6a831c399e269772661"}), "b6ff9a06b7e20bcb2858c5b8ff744aea-1");
}

TEST(PartLayout, CutsAtThePartSize) {
  const long long P = 8;
  EXPECT_TRUE(part_layout(0, P).empty());
  // 16 bytes cut at 8 must give two full parts and no empty third one.
  const auto exact = part_layout(2 * P, P);
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[1].offset, P);
  EXPECT_EQ(exact[1].length, P);
  // One byte over, 17, adds a third part at offset 16 with length 1.
  const auto more = part_layout(2 * P + 1, P);
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[2].number, 3);
  EXPECT_EQ(more[2].offset, 2 * P);
  EXPECT_EQ(more[2].length, 1);
}

// A two-part layout of a 13-byte file cut at 8: part 1 is 8 bytes, part 2 is 5.
const std::vector<PartSpan> LAYOUT = part_layout(13, 8);
// The two values differ, so a record of part 2 carrying the MD5 of part 1 stands for wrong bytes.
const std::map<long long, std::string> LOCAL = {{1, "11111111111111111111111111111111"},
                                                {2, "22222222222222222222222222222222"}};

// With nullopt the ETag key is left out altogether, which is the case judged by size alone.
PartRecord listed(const std::string& number, const std::string& size, const std::optional<std::string>& etag) {
  PartRecord p{{"PartNumber", number}, {"Size", size}};
  if (etag) p["ETag"] = *etag;
  return p;
}

TEST(ReusableParts, OnlyPartsThatMatchTheLocalLayout) {
  struct Case {
    const char* name;
    PartRecord part;
    bool kept;
  };
  const std::string md5_2 = LOCAL.at(2);
  const Case cases[] = {
      {"number, size and quoted ETag match", listed("2", "5", "\"" + md5_2 + "\""), true},
      {"unquoted ETag", listed("2", "5", md5_2), true},
      {"no ETag: size alone", listed("2", "5", std::nullopt), true},
      {"short part", listed("2", "4", "\"" + md5_2 + "\""), false},
      {"other bytes", listed("2", "5", "\"" + LOCAL.at(1) + "\""), false},
      {"beyond the part count", listed("3", "5", "\"" + md5_2 + "\""), false},
      {"part zero", listed("0", "5", "\"" + md5_2 + "\""), false},
      {"number not a number", listed("two", "5", "\"" + md5_2 + "\""), false},
      {"no size", PartRecord{{"PartNumber", "2"}, {"ETag", md5_2}}, false},
      {"ETag of a multipart object", listed("2", "5", "\"" + md5_2 + "-2\""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    const auto kept = reusable_parts({c.part}, LAYOUT, [&](const PartSpan& span) {
      ++asked;
      // `at` throws for a number outside the table, so asking about a part beyond the layout would
      // also fail the test.
      return LOCAL.at(span.number);
    });
    EXPECT_EQ(kept.contains(2), c.kept);
    EXPECT_LE(kept.size(), 1u);
    if (c.kept) {
      EXPECT_EQ(kept.at(2), md5_2);
    }
    // One record may cause one read at most, kept or not.
    EXPECT_LE(asked, 1);
  }
  // The local bytes are read only for parts whose number and size already fit.
  int asked = 0;
  // Part 3 lies outside the two-part layout, and part 1 is listed with 7 bytes where the layout
  // has 8, so neither may reach the callback.
  reusable_parts({listed("3", "8", std::nullopt), listed("1", "7", std::nullopt)}, LAYOUT,
                 [&](const PartSpan&) { return ++asked, std::string(); });
  EXPECT_EQ(asked, 0);
}

TEST(CheckedCompletion, NamesEveryPartOfTheLayoutAsListed) {
  const auto p1 = listed("1", "8", "\"" + LOCAL.at(1) + "\"");
  const auto p2 = listed("2", "5", "\"" + LOCAL.at(2) + "\"");
  const auto extra = listed("3", "11", "\"33333333333333333333333333333333\"");
  // The list is out of order and holds a part the layout lacks; the document must still name part
  // 1, then part 2.
  const std::string document = checked_completion({p2, extra, p1}, LAYOUT, LOCAL, "node");
  EXPECT_EQ(document, completion_document({p1, p2}));

  struct Case {
    const char* name;
    std::vector<PartRecord> list;
    std::map<long long, std::string> sent;
  };
  // Part 1 is sound in each row, so the error must name part 2. In the last row the list is right
  // and only the record of what was sent lacks it.
  const Case faults[] = {
      {"part 2 missing", {p1}, LOCAL},
      {"part 2 short", {p1, listed("2", "4", "\"" + LOCAL.at(2) + "\"")}, LOCAL},
      {"part 2 other bytes", {p1, listed("2", "5", "\"" + LOCAL.at(1) + "\"")}, LOCAL},
      {"part 2 never sent", {p1, p2}, {{1, LOCAL.at(1)}}},
  };
  for (const auto& c : faults) {
    SCOPED_TRACE(c.name);
    try {
      checked_completion(c.list, LAYOUT, c.sent, "node");
      // Reached only when no exception was thrown.
      ADD_FAILURE() << "accepted";
    } catch (const TransferError& e) {
      EXPECT_EQ(e.kind(), FailureKind::incomplete);
      EXPECT_NE(std::string(e.what()).find("Multipart upload failed for file node: the service does not hold part 2"),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace nuv::upload
