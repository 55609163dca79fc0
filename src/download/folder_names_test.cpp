#include "download/folder_names.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using nuv::download::FolderNames;

struct Case {
  const char* main;     // the big file's name
  std::vector<const char*> related;
  // The related file refused first, and the name it would share; -1: all fit.
  int refused;
  const char* clash;
  const char* holder;   // what holds that name already
};

TEST(FolderNames, EveryNameOfTheFolderHasOneFile) {
  const Case cases[] = {
      {"main.bin", {"main.bin.bai", "main.bin.json"}, -1, "", ""},
      {"main.bin", {"main.bin"}, 0, "main.bin", "the file b1"},
      {"main.bin", {"main.bin.partial"}, 0, "main.bin.partial", "the partial file of the file b1"},
      // Its partial file would be the big file itself.
      {"x.partial", {"x"}, 0, "x.partial", "the file b1"},
      {"main.bin", {"logs"}, 0, "logs", "the folder of download states"},
      {"main.bin", {"annotations.txt"}, 0, "annotations.txt", "the annotations"},
      {"main.bin", {"a.bai", "b.bai", "a.bai"}, 2, "a.bai", "the related file 0"},
      {"main.bin", {"a", "a.partial"}, 1, "a.partial", "the partial file of the related file 0"},
      // A big file named like the state folder keeps its state beside it; a related file
      // then has no state folder to use.
      {"logs", {"logs.florn"}, 0, "logs.florn", "the download state of the file b1"},
      {"logs", {"r.bai"}, 0, "logs", "the file b1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.main) + " with " + std::to_string(c.related.size()) + " related");
    FolderNames names;
    ASSERT_FALSE(names.claim_engine_file(c.main, "the file b1"));
    ASSERT_FALSE(names.claim_file("annotations.txt", "the annotations"));
    int refused = -1;
    for (size_t i = 0; i < c.related.size() && refused < 0; ++i) {
      const std::string holder = "the related file " + std::to_string(i);
      if (auto clash = names.claim_engine_file(c.related[i], holder)) {
        refused = static_cast<int>(i);
        EXPECT_EQ(clash->name, c.clash);
        EXPECT_EQ(clash->theirs, c.holder);
      }
    }
    EXPECT_EQ(refused, c.refused);
  }
}

TEST(FolderNames, ARefusedClaimTakesNothing) {
  FolderNames names;
  ASSERT_FALSE(names.claim_engine_file("main.bin", "the file b1"));
  // "main.bin.partial" is taken, so nothing of this claim is kept: its own partial name stays free.
  ASSERT_TRUE(names.claim_engine_file("main.bin.partial", "the related file r1"));
  EXPECT_FALSE(names.claim_engine_file("main.bin.partial.partial", "the related file r2"));
}

}  // namespace
