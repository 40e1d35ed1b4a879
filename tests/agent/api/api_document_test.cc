/*
 * Checks the API document built into the agent: its bytes, its caching, the operations and schemas
 * it holds, and how references to another document are resolved. The decoding tests feed pieces of
 * base64 text to decodeSpec, which joins, decodes and unzips them, and compare the exact error
 * texts. The last test covers the base64 helpers by themselves.
 */
#include "agent/api/api_document.h"

#include <gtest/gtest.h>

#include <set>

#include "common/base64.h"
#include "common/gzip.h"
#include "support/built_paths.h"
#include "support/temp_dir.h"

namespace halvo::api {
namespace {

TEST(APIDocumentTest, EmbeddedBytesAreTheDocumentFile) {
  // Compared byte for byte, so an edit of the document that is not embedded again fails here.
  const auto& bytes = rawSpec();
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, testing::ReadFile(testing::built::kApiDocument));
}

TEST(APIDocumentTest, RawSpecDecodesOnce) {
  // The same cached object every time: nothing is decoded a second time.
  EXPECT_EQ(&rawSpec(), &rawSpec());
  auto table = PathToRawSpec("openapi.json");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(&table.at("openapi.json")(), &rawSpec());
  EXPECT_TRUE(PathToRawSpec("").empty());
}

TEST(APIDocumentTest, DocumentHasItsOperations) {
  auto doc = LoadAPIDocument();
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->apiPath, "");
  std::set<std::string> ops;
  for (const auto& op : doc->swagger->Operations()) {
    ops.insert(op.method + " " + op.pathTemplate + " " + op.operationId);
    // One requirement with one scheme means the key alone opens an operation, and the empty list
    // says that no scopes are asked for. The sizes are asserted because the next lines index
    // element 0.
    ASSERT_EQ(op.security.size(), 1u);
    ASSERT_EQ(op.security[0].schemes.size(), 1u);
    EXPECT_EQ(op.security[0].schemes[0].first, "access_token");
    EXPECT_TRUE(op.security[0].schemes[0].second.empty());
  }
  // The whole set is compared, so an operation added to or dropped from the document has to be
  // changed here too.
  EXPECT_EQ(ops, (std::set<std::string>{"GET /backup GetBackups", "POST /backup StartBackup", "DELETE /backup StopBackup",
                                        "PUT /device/auth UpdateAccessToken", "GET /backup/errors GetBackupErrors",
                                        "GET /upload/limit GetUploadLimit", "PUT /upload/limit SetUploadLimit",
                                        "POST /backup/verify StartVerify", "GET /backup/verify GetLastVerify",
                                        "POST /backup/restore StartRestore", "GET /backup/job GetCopyJob",
                                        "DELETE /backup/job StopCopyJob", "GET /device GetDevice"}));
  const auto& root = doc->swagger->Root();
  EXPECT_EQ(root["openapi"], "3.0.3");
  EXPECT_EQ(root["info"]["title"], "Halvo Client Backup API");
  EXPECT_EQ(root["info"]["version"], "v0.0.1");
  EXPECT_EQ(root["info"]["description"], "This is the API for the Halvo Client Backup.\n");
  EXPECT_EQ(root["components"]["securitySchemes"]["access_token"],
            (nlohmann::json{{"type", "apiKey"}, {"in", "header"}, {"name", "Authorization"}}));
  const auto& props = root["components"]["schemas"]["FolderBackup"]["properties"];
  // The record's 13 members, and the agent's own two: behind_since and
  // last_success_time.
  EXPECT_EQ(props.size(), 15u);
  EXPECT_EQ(props["paused"]["default"], false);
  EXPECT_EQ(root["components"]["schemas"]["FolderBackupSession"]["properties"]["stage"]["enum"],
            (nlohmann::json{"scan", "server_check", "transfer"}));
  EXPECT_EQ(root["components"]["parameters"]["FullParam"]["schema"]["default"], true);
}

TEST(APIDocumentTest, ExternalReferencesAreLookedUpInTheTable) {
  // The reference becomes openapi.json once ./docs/.. is folded away, and that is the name looked
  // up in the table. An empty name gives an empty table, so the first load fails with the folded
  // path in its message.
  const std::string doc = R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},"paths":{},
      "components":{"schemas":{"Copied":{"$ref":"./docs/../openapi.json#/components/schemas/BaseResponse"}}}})";
  auto missing = DocumentLoader(PathToRawSpec("")).LoadFromData(doc);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "path not found: openapi.json");

  auto found = DocumentLoader(PathToRawSpec("openapi.json")).LoadFromData(doc);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ((*found)->Root()["components"]["schemas"]["Copied"]["properties"]["message"]["type"], "string");
}

TEST(APIDocumentTest, GetSwaggerReturnsTheSameDocumentEachTime) {
  auto a = GetSwagger();
  auto b = GetSwagger();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->Root(), (*b)->Root());
}

TEST(APIDocumentTest, DecodeErrors) {
  std::string notGzip = Base64Encode("plain text, not gzip");
  auto zipped = GzipBytes("{\"openapi\":\"3.0.3\"}");
  ASSERT_TRUE(zipped);
  // A gzip stream ends in 8 bytes, the checksum and the length. Cutting 6 leaves the compressed
  // data whole, so the error comes from the incomplete trailer alone.
  std::string truncated = Base64Encode(zipped->substr(0, zipped->size() - 6));
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
    const char* want;
  };
  // Offsets count across the joined pieces: the star is the second character of the second piece,
  // at 4 + 1 = 5. For missing padding the offset is the start of the incomplete group of four.
  const Case kCases[] = {
      {"bad character", {"H4sI", "A*AA"}, "error base64 decoding spec: illegal base64 data at input byte 5"},
      {"missing padding", {"H4sIAA"}, "error base64 decoding spec: illegal base64 data at input byte 4"},
      {"not gzip", {notGzip}, "error decompressing spec: gzip: invalid header"},
      {"truncated gzip", {truncated}, "error decompressing spec: unexpected EOF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = decodeSpec(c.pieces);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // A cached failure is the same failure on every call.
    auto supplier = decodeSpecCached(c.pieces);
    EXPECT_EQ(supplier().error().text(), c.want);
    EXPECT_EQ(&supplier(), &supplier());
  }
}

TEST(APIDocumentTest, PiecesAreJoinedWithoutSeparator) {
  std::string encoded = Base64Encode(*GzipBytes("hello document"));
  std::vector<std::string_view> pieces;
  // Seven is no multiple of four, so cuts fall inside base64 groups and the pieces cannot be
  // decoded one by one. The views point into encoded, which has to outlive them.
  for (size_t i = 0; i < encoded.size(); i += 7) pieces.push_back(std::string_view(encoded).substr(i, 7));
  auto r = decodeSpec(pieces);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "hello document");
}

TEST(Base64Test, RoundTripsAndRejects) {
  // Lengths 0 to 6 meet each padding case: none, two signs and one. The last string is given its
  // length because it starts with a NUL.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    SCOPED_TRACE(s);
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(*Base64Decode("Zm9v\nYmFy"), "foobar");
  // In turn: padding missing, a group after the padding, a lone digit that holds less than a byte,
  // a character of the URL alphabet, padding after a full group, and a digit after padding.
  for (const char* bad : {"Zm8", "Zm8=Zm8=", "Z===", "Zm-v", "Zm9v=", "Zg=x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad));
  }
}

}  // namespace
}  // namespace halvo::api
