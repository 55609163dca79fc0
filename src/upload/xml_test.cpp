#include "upload/xml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "upload/exceptions.h"

namespace nuv::upload {
namespace {

// Parts 1 and 3 are the real entries. Part 2 sits in another namespace and part 4 is nested one
// level too deep, so a look-up that ignores either rule would find them. The second ETag uses
// entities to show that texts come back decoded.
const char* LIST =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ListPartsResult xmlns=\"http://s3.example/doc/2006-03-01/\">\n"
    "  <Bucket>b</Bucket><UploadId>u-1</UploadId>\n"
    "  <Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag><Size>5</Size></Part>\n"
    "  <Part><PartNumber>3</PartNumber><ETag>&quot;e&amp;3&quot;</ETag><Size>5</Size></Part>\n"
    "  <x:Part xmlns:x=\"urn:other\"><PartNumber>2</PartNumber></x:Part>\n"
    "  <Nested><Part><PartNumber>4</PartNumber></Part></Nested>\n"
    "</ListPartsResult>\n";

TEST(XMLResponse, DefaultNamespaceLookups) {
  XMLResponse xml(LIST);
  EXPECT_EQ(xml.ns(), "http://s3.example/doc/2006-03-01/");
  EXPECT_EQ(xml.get_key("UploadId"), "u-1");
  EXPECT_EQ(xml.get_key("Missing"), std::nullopt);
  const auto parts = xml.parse("Part");
  // Only direct children of the root in the default namespace.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].at("PartNumber"), "1");
  EXPECT_EQ(parts[0].at("ETag"), "\"e1\"");
  EXPECT_EQ(parts[0].at("Size"), "5");
  EXPECT_EQ(parts[1].at("ETag"), "\"e&3\"");
}

TEST(XMLResponse, NamesOutsideTheDefaultNamespaceAreNotFound) {
  // The first k comes earlier in the document but redeclares its namespace as urn:b, so the
  // look-up must pass over it and return the second.
  XMLResponse xml("<r xmlns=\"urn:a\"><k xmlns=\"urn:b\">no</k><k>yes</k></r>");
  EXPECT_EQ(xml.get_key("k"), "yes");
  XMLResponse prefixed_root("<p:r xmlns:p=\"urn:p\" xmlns=\"urn:a\"><UploadId>u</UploadId></p:r>");
  EXPECT_EQ(prefixed_root.get_key("UploadId"), "u");
}

TEST(XMLResponse, RefusedBodies) {
  // In order: empty, not XML, an unclosed root, no namespace, and a namespace bound only to a
  // prefix.
  for (const char* body : {"", "not xml", "<r xmlns=\"urn:a\">", "<r><UploadId>u</UploadId></r>",
                           "<p:r xmlns:p=\"urn:p\"><UploadId>u</UploadId></p:r>"}) {
    SCOPED_TRACE(body);
    EXPECT_THROW(XMLResponse{body}, std::runtime_error);
  }
}

TEST(Multiparts, UploadedAndCompletionDocument) {
  Multiparts m{XMLResponse(LIST)};
  EXPECT_TRUE(m.uploaded(1));
  EXPECT_FALSE(m.uploaded(2));
  EXPECT_TRUE(m.uploaded(3));
  EXPECT_FALSE(m.uploaded(4));
  EXPECT_EQ(m.to_xml(),
            "<CompleteMultipartUpload>"
            "<Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
            "<Part><PartNumber>3</PartNumber><ETag>\"e&amp;3\"</ETag></Part>"
            "</CompleteMultipartUpload>");
  // The document reads back with the same texts.
  XMLResponse back("<CompleteMultipartUpload xmlns=\"urn:x\">" + m.to_xml().substr(25));
  EXPECT_EQ(back.parse("Part")[1].at("ETag"), "\"e&3\"");
}

TEST(Multiparts, FaultyLists) {
  Multiparts no_number{XMLResponse("<r xmlns=\"urn:a\"><Part><ETag>e</ETag></Part></r>")};
  EXPECT_THROW(no_number.uploaded(1), MissingKeyError);
  EXPECT_THROW(no_number.to_xml(), MissingKeyError);
  Multiparts bad_number{XMLResponse("<r xmlns=\"urn:a\"><Part><PartNumber>x1</PartNumber></Part></r>")};
  EXPECT_THROW(bad_number.uploaded(1), std::runtime_error);
  // With no parts the root has no children and is saved as a self-closed tag.
  EXPECT_EQ(completion_document({}), "<CompleteMultipartUpload/>");
}

TEST(RootElementName, TellsAResultFromAnErrorDocument) {
  EXPECT_EQ(root_element_name("<CompleteMultipartUploadResult xmlns=\"urn:a\"><ETag>e</ETag>"
                              "</CompleteMultipartUploadResult>"),
            "CompleteMultipartUploadResult");
  EXPECT_EQ(root_element_name("<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code></Error>"), "Error");
  EXPECT_EQ(root_element_name("<s:R xmlns:s=\"urn:a\"/>"), "R");
  EXPECT_EQ(root_element_name(""), std::nullopt);
  EXPECT_EQ(root_element_name("<open>"), std::nullopt);
}

TEST(ErrorCode, OnlyTheCodeOfAnErrorDocument) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"<?xml version=\"1.0\"?><Error><Code>NoSuchUpload</Code><Message>m</Message></Error>", "NoSuchUpload"},
      {"<Error xmlns=\"urn:a\"><RequestId>r</RequestId><Code>NoSuchKey</Code></Error>", "NoSuchKey"},
      {"<Error><Message>no code</Message></Error>", std::nullopt},
      {"<Result><Code>NoSuchUpload</Code></Result>", std::nullopt},
      {"<Error><Inner><Code>NoSuchUpload</Code></Inner></Error>", std::nullopt},
      {"{\"message\": \"NoSuchUpload\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, code] : cases) EXPECT_EQ(error_code(body), code) << body;
}

}  // namespace
}  // namespace nuv::upload
