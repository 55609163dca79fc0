#include "upload/resume_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "common/errors.h"
#include "temp_dir_fixture.h"
#include "upload/exceptions.h"
#include "upload/manifest.h"

namespace nuv::upload {
namespace {

const char* ID = "0a1b2c3d-0000-4000-8000-00000000abcd";

TEST(ResumePath, BesideTheManifest) {
  EXPECT_EQ(create_resume_path("m.yml"), "resume_m.yml");
  EXPECT_EQ(create_resume_path("lists/m.yml"), "lists/resume_m.yml");
  EXPECT_EQ(create_resume_path("/abs/lists/m.yml"), "/abs/lists/resume_m.yml");
  EXPECT_EQ(create_resume_path(ID), std::string("resume_") + ID);
}

class ResumeFileTest : public TempDirTest {};

TEST_F(ResumeFileTest, WrittenWholeAndResumable) {
  namespace fs = std::filesystem;
  const ResumeFile resume(temp_.file("m.yml"));
  const std::string path = temp_.file("resume_m.yml");
  ASSERT_EQ(resume.path(), path);
  temp_.write("resume_m.yml", "old content\n");
  // An entry of an upload by file ids: no name keys and a null project id.
  const std::vector<nlohmann::json> entries = {
      {{"id", ID}, {"path", "."}, {"project_id", nullptr}, {"upload_id", "u-9"}}};
  resume.save(entries);
  std::ifstream in(path);
  const nlohmann::json doc = load(in, UPLOAD_RESUME_SCHEMA);
  EXPECT_EQ(doc["files"], nlohmann::json(entries));
  EXPECT_EQ(resume.load(), entries);
  // The manifest schema alone would refuse it.
  EXPECT_THROW(validate(doc), ValidationError);
  // No temporary file is left beside it, and it is as readable as any file the user makes.
  size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp_.path())) ++count;
  EXPECT_EQ(count, 1u);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  EXPECT_TRUE(resume.exists());
  resume.remove();
  EXPECT_FALSE(resume.exists());
  EXPECT_NO_THROW(resume.remove());
  EXPECT_THROW(ResumeFile(temp_.file("missing/m.yml")).save(entries), LocalIoError);
}

// Two shards in one folder each add their records to the file they read; under the lock
// neither write lands on a file the other has changed since it was read.
TEST_F(ResumeFileTest, WritersUnderTheLockLoseNoRecord) {
  const std::string manifest = temp_.file("m.yml");
  constexpr int ROUNDS = 25;
  auto id_of = [](char shard, int i) {
    char text[40];
    std::snprintf(text, sizeof text, "0a1b2c3d-0000-4000-8000-%c%011d", shard, i);
    return std::string(text);
  };
  auto writer = [&](char shard) {
    const ResumeFile resume(manifest);
    for (int i = 0; i < ROUNDS; ++i) {
      const ResumeFile::Lock lock = resume.lock();
      std::vector<nlohmann::json> held = resume.exists() ? resume.load() : std::vector<nlohmann::json>{};
      held.push_back({{"id", id_of(shard, i)}, {"path", "."}, {"project_id", nullptr}, {"upload_id", "u"}});
      resume.save(held);
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  std::set<std::string> ids;
  for (const nlohmann::json& entry : ResumeFile(manifest).load()) ids.insert(entry["id"].get<std::string>());
  for (const char shard : {'a', 'b'})
    for (int i = 0; i < ROUNDS; ++i) EXPECT_TRUE(ids.contains(id_of(shard, i))) << id_of(shard, i);
  // The lock file goes with its last holder.
  EXPECT_FALSE(std::filesystem::exists(temp_.file("resume_m.yml.lock")));
}

}  // namespace
}  // namespace nuv::upload
