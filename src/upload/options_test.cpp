#include "upload/options.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "auth/token.h"
#include "cli/argparse.h"
#include "throwing_parser.h"

namespace nuv::upload {
namespace {

using Fault = ParserFault;
using TestParser = ThrowingParser;

const std::string ID = "0b7e2f5c-1a2b-4c3d-8e9f-a0b1c2d3e4f5";

// The parsed command line of an upload by file id with every setting at a value of its own.
cli::Namespace parsed() {
  cli::Namespace args;
  auto& v = args.values;
  v.set(auth::TOKEN_DEST, std::string("tok"));
  v.set("file_ids", std::vector<std::string>{ID});
  v.set("path", std::string("in"));
  v.set("project_id", std::string("P"));
  v.set("upload_id", std::string("U"));
  v.set("upload_part_size", 4096LL);
  v.set("n_processes", 3LL);
  v.set("server", std::string("https://h"));
  v.set("disable_multipart", true);
  v.set("insecure", true);
  v.set("limit_rate", std::string("2K"));
  v.set("yes", true);
  v.set("color_off", true);
  v.set("shard", std::string("2/4"));
  v.set("report", std::string("run.jsonl"));
  v.set("abort", true);
  return args;
}

UploadOptions read(const cli::Namespace& args) {
  TestParser parser;
  return read_upload_options(args, parser);
}

TEST(UploadOptions, ReadOnceWithNegationsTurnedAround) {
  const UploadOptions o = read(parsed());
  EXPECT_EQ(o.token, "tok");
  EXPECT_EQ(o.file_ids, std::vector<std::string>{ID});
  EXPECT_EQ(o.manifest, nullptr);
  EXPECT_EQ(o.path, "in");
  EXPECT_EQ(o.project_id, "P");
  EXPECT_EQ(o.upload_id, "U");
  EXPECT_EQ(o.part_size, 4096);
  EXPECT_EQ(o.processes, 3);
  EXPECT_EQ(o.server, "https://h");
  EXPECT_FALSE(o.multipart);
  EXPECT_FALSE(o.verify);
  EXPECT_EQ(o.limit_rate, 2048);
  EXPECT_TRUE(o.resume);  // --yes answers the resume offer
  EXPECT_TRUE(o.color_off);
  ASSERT_TRUE(o.shard);
  EXPECT_EQ(o.shard->index, 2);
  EXPECT_EQ(o.shard->count, 4);
  EXPECT_EQ(o.report, "run.jsonl");
  EXPECT_EQ(o.action, UploadAction::abort);
}

TEST(UploadOptions, UnsetSettingsTakeTheirDefaultsAndTheDeprecatedPartSizeWins) {
  cli::Namespace args;
  args.values.set(auth::TOKEN_DEST, std::string("tok"));
  args.values.set("file_ids", std::vector<std::string>{ID});
  args.values.set("report", std::string());
  args.values.set("delete", true);
  UploadOptions o = read(args);
  EXPECT_EQ(o.path, ".");
  EXPECT_EQ(o.part_size, UploadOptions{}.part_size);
  EXPECT_EQ(o.processes, 1);
  EXPECT_TRUE(o.multipart);
  EXPECT_TRUE(o.verify);
  EXPECT_EQ(o.limit_rate, 0);
  EXPECT_FALSE(o.resume);
  EXPECT_FALSE(o.shard);
  EXPECT_FALSE(o.report) << "an empty --report asks for none";
  EXPECT_EQ(o.action, UploadAction::remove);

  args.values.set("upload_part_size", 4096LL);
  args.values.set("part_size", 8192LL);
  EXPECT_EQ(read(args).part_size, 8192);
  args.values.set("part_size", 0LL);  // its default: not given
  EXPECT_EQ(read(args).part_size, 4096);
}

TEST(UploadOptions, FaultsAreTheParsersWithMessagesThatSayWhatToDo) {
  struct Case {
    const char* key;
    Value value;
    std::string message;
  };
  const Case cases[] = {
      {auth::TOKEN_DEST, std::string(), "A token is required in order to upload."},
      {"file_ids", std::vector<std::string>{}, "must specify either --manifest or file_id(s)"},
      {"file_ids", std::vector<std::string>{ID, "../x"},
       "The file id '../x' is not a file id: give the file's UUID, 8-4-4-4-12 hexadecimal digits."},
      {"limit_rate", std::string("fast"), "argument --limit-rate: invalid value: 'fast'"},
  };
  for (const Case& c : cases) {
    cli::Namespace args = parsed();
    args.values.set(c.key, c.value);
    try {
      read(args);
      ADD_FAILURE() << c.key << " was taken";
    } catch (const Fault& e) {
      EXPECT_EQ(e.what(), c.message) << c.key;
    }
  }
}

}  // namespace
}  // namespace nuv::upload
