/*
 * Fixes how a file name is read from a Content-Disposition value and what remains of it after
 * last_path_component(). Both tests are tables of header and expected result: the first compares
 * the name as sent, or its absence, and the second the bare final component.
 */
#include "common/content_disposition.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/path.h"

namespace nuv {
namespace {

TEST(ContentDispositionFilename, ReadsTheFilenameParameter) {
  // In `FileName = spaced.txt ; size=3` the name is trimmed before '=', and the value is cut at
  // the next ';' and trimmed too. `filename*` is compared whole, so it does not count as
  // `filename`. Without any ';', as in `inline/z.bin`, the search never starts.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"attachment; filename=nuv_download_1.tar", "nuv_download_1.tar"},
      {"attachment; filename=\"x.dat\"", "x.dat"},
      {"attachment; filename='y.bam'", "y.bam"},
      {"attachment; filename=\"a;b=c.txt\"", "a;b=c.txt"},        // quoted text is taken whole
      {"attachment; filename=\"say \\\"hi\\\".txt\"", "say \"hi\".txt"},
      {"attachment; FileName = spaced.txt ; size=3", "spaced.txt"},
      {"attachment; filename=a.txt; filename=\"b.txt\"", "b.txt"},  // the last one wins
      {"attachment; filename=a=b", "a"},                            // '=' ends a bare value
      {"attachment; name=x; filename=dir/sub/x.dat", "dir/sub/x.dat"},
      {"attachment; filename*=UTF-8''z.bin", std::nullopt},
      {"attachment; filename=", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment", std::nullopt},
      {"inline/z.bin", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(content_disposition_filename(header), want) << header;
}

// What both download paths make of a header: the last component of the name, or their own fallback.
TEST(ContentDispositionFilename, WithLastComponentStaysInTheFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"attachment; filename=../../x/evil.tar", "evil.tar"},
      {"attachment; filename=dir/sub/x.dat", "x.dat"},
      {"attachment; filename=dir/", ""},
      {"attachment; filename=..", ""},
      {"attachment; filename=a/..", ""},
      {"attachment; filename=\".\"", ""},
  };
  // A missing name becomes an empty string, the same result as for names like `..` that leave no
  // usable component.
  for (const auto& [header, want] : cases)
    EXPECT_EQ(last_path_component(content_disposition_filename(header).value_or("")), want) << header;
}

}  // namespace
}  // namespace nuv
