/*
 * Pins down the JSON form of the proxy's records: the exact text EncodeFolderBackup writes, and
 * what json::Decode accepts or refuses, mostly down to the wording of the error. Two independent
 * routes serve as each other's reference: the direct encoder is held against the dump of a
 * json::Value, and json::Decode of an answer against json::DecodeWhole. Round trips then show that
 * encoding and decoding agree. The cases share no state, so they can run in any order; the large
 * ones build their maps in a loop.
 */
#include "device/proxy/records.h"

#include <gtest/gtest.h>

namespace halvo::proxy {
namespace {

TEST(FolderBackupJSONTest, OnlyThePathsWhenNothingElseIsSet) {
  // The two paths are plain members, written even when empty. The other members are left out as
  // long as they are unset.
  EXPECT_EQ(EncodeFolderBackup(FolderBackup{}), R"({"backup_folder_path":"","client_folder_path":""})");
}

TEST(FolderBackupJSONTest, EveryMemberInOrderWithSortedInventories) {
  FolderBackup b;
  b.BackupFolderCount = 3;
  b.BackupFolderPath = "/DATA/Backup/c";
  // More than 32 bits can hold (4294967295 at most), so a size that is narrowed anywhere on the
  // way shows up here.
  b.BackupFolderSize = 9000000000;
  // Both inventories name b.txt before a/x y.txt, while the expected text has a/x y.txt first: the
  // order must come from the encoder, not from how the map was filled.
  b.ClientFolderFileHashes = FileHashMap{{"b.txt", "00000000000000ff"}, {"a/x y.txt", "0123456789abcdef"}};
  b.ClientFolderFileSizes = FileSizeMap{{"b.txt", 2}, {"a/x y.txt", 0}};
  b.ClientFolderFileTransferList = FileTransferList{{"b.txt", "/dav/c/b.txt"}};
  b.ClientFolderPath = "/home/u/docs";
  b.ClientID = "id";
  b.ClientName = "name";
  b.ClientType = "type";
  // Set to false, which is not the same as unset: the expected text contains "in_progress":false.
  b.InProgress = false;
  b.KeepHistoryCopy = true;
  b.LastBackupSucceeded = true;
  b.LastBackupTime = 1700000000;
  b.TransferPort = "8081";
  b.TransferType = "webdav";
  EXPECT_EQ(EncodeFolderBackup(b),
            R"({"backup_folder_count":3,"backup_folder_path":"/DATA/Backup/c","backup_folder_size":9000000000,)"
            R"("client_folder_file_hashes":{"a/x y.txt":"0123456789abcdef","b.txt":"00000000000000ff"},)"
            R"("client_folder_file_sizes":{"a/x y.txt":0,"b.txt":2},)"
            R"("client_folder_file_transfer_list":{"b.txt":"/dav/c/b.txt"},"client_folder_path":"/home/u/docs",)"
            R"("client_id":"id","client_name":"name","client_type":"type","in_progress":false,)"
            R"("keep_history_copy":true,"last_backup_succeeded":true,"last_backup_time":1700000000,)"
            R"("transfer_port":"8081","transfer_type":"webdav"})");

  // The text decodes back to the same record, and the tree form agrees.
  auto back = json::Decode<FolderBackup>(EncodeFolderBackup(b));
  // Must be an ASSERT: the next line dereferences the result, which holds no record after an
  // error.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, b);
  EXPECT_EQ(json::Value(b).dump(), EncodeFolderBackup(b));
}

TEST(FolderBackupJSONTest, LargeInventoryIsSortedAndValid) {
  FolderBackup b;
  // The maps are optional members, so each needs a value before the loop may write through it. An
  // engaged but empty map is also distinct from an absent one.
  b.ClientFolderFileSizes.emplace();
  b.ClientFolderFileHashes.emplace();
  constexpr int kFiles = 20000;
  for (int i = 0; i < kFiles; ++i) {
    // Paths are unique because i is part of each, but they do not arise in key order: dir2/f2 is
    // made before dir10/f10, yet sorts after it because '2' is greater than '1'.
    std::string path = "dir" + std::to_string(i % 97) + "/f" + std::to_string(i);
    (*b.ClientFolderFileSizes)[path] = i;
    b.ClientFolderFileHashes->insert_or_assign(path, "00000000deadbeef");
  }
  std::string text = EncodeFolderBackup(b);
  // The tree encoder sorts object keys (std::map), so equal texts show the
  // direct encoder wrote every key in ascending order too.
  EXPECT_TRUE(json::Value(b).dump() == text);
  auto back = json::Decode<FolderBackup>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
}

TEST(FolderBackupJSONTest, FileNamesThatAreNotUTF8StillGiveValidJSON) {
  FolderBackup b;
  // The byte 0xFF occurs nowhere in valid UTF-8, and file names may contain it. The test asks only
  // that the text parses; it leaves open what stands in for the byte.
  b.ClientFolderFileSizes = FileSizeMap{{"bad\xFFname", 1}};
  std::string text = EncodeFolderBackup(b);
  EXPECT_TRUE(json::Value::accept(text)) << text;
}

TEST(FolderBackupJSONTest, DecodingIsTypeStrict) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // Each error gives the way to the bad value, outermost member first. For
  // {"client_folder_file_sizes":{"a":"1"}} that is the member, then the key "a", then the expected
  // and the actual kind. A fraction such as 1.5 is reported as "number" where an integer is
  // wanted, so it is not rounded.
  const Case kCases[] = {
      {"size as text", R"({"backup_folder_size":"1"})",
       "decode JSON: \"backup_folder_size\": expected an integer, got string"},
      {"count as fraction", R"({"backup_folder_count":1.5})",
       "decode JSON: \"backup_folder_count\": expected an integer, got number"},
      {"path as number", R"({"client_folder_path":1})",
       "decode JSON: \"client_folder_path\": expected a text, got number"},
      {"transfer list value as number", R"({"client_folder_file_transfer_list":{"a":1}})",
       "decode JSON: \"client_folder_file_transfer_list\": \"a\": expected a text, got number"},
      {"transfer list as list", R"({"client_folder_file_transfer_list":["a"]})",
       "decode JSON: \"client_folder_file_transfer_list\": expected an object, got array"},
      {"sizes value as text", R"({"client_folder_file_sizes":{"a":"1"}})",
       "decode JSON: \"client_folder_file_sizes\": \"a\": expected an integer, got string"},
      {"port as object", R"({"transfer_port":{}})", "decode JSON: \"transfer_port\": expected a text, got object"},
      {"flag as text", R"({"in_progress":"false"})", "decode JSON: \"in_progress\": expected a boolean, got string"},
      {"not an object", R"(["a"])", "decode JSON: expected an object, got array"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = json::Decode<FolderBackup>(c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// The port is decimal text, but a device may send a JSON number: it is kept
// as the number's text, which the transfer then judges like any port text.
TEST(FolderBackupJSONTest, PortAsANumberIsKeptAsItsText) {
  // Neither sign nor fraction is judged while decoding, so -1 and 80.5 pass. An object in the same
  // place is still refused, as the strictness cases show.
  const std::pair<const char*, const char*> kCases[] = {
      {R"({"transfer_port":8081})", "8081"}, {R"({"transfer_port":-1})", "-1"}, {R"({"transfer_port":80.5})", "80.5"}};
  for (const auto& [body, want] : kCases) {
    SCOPED_TRACE(body);
    auto got = json::Decode<FolderBackup>(body);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->TransferPort, want);
  }
}

// A parser error quotes what it read: from a device, that is cut short.
TEST(FolderBackupJSONTest, DecodingErrorsQuoteTheAnswerCutShort) {
  // The string is never closed, so the parser reads all 3145728 letters before it fails and has
  // the whole of them to quote.
  const std::string unterminated = R"({"data":{"backup_folder_path":")" + std::string(3 << 20, 'x');
  auto got = json::Decode<FolderBackupOK>(unterminated);
  ASSERT_FALSE(got);
  EXPECT_LT(got.error().text().size(), 700u);
  // rfind with position 0 can match only at the start, so this checks the prefix without searching
  // the long rest. The column is left out of the comparison.
  EXPECT_EQ(got.error().text().rfind("decode JSON: [json.exception.parse_error.101] parse error at line 1, column ", 0),
            0u)
      << got.error().text();
  EXPECT_NE(got.error().text().find(" bytes)"), std::string::npos) << got.error().text();

  // Well-formed JSON this time: the error comes from the value 1, and the long part is the key
  // named in the error's path. 1 << 20 is the 1048576 bytes expected in the text below.
  const std::string longKey =
      R"({"data":{"client_folder_file_transfer_list":{")" + std::string(1 << 20, 'k') + R"(":1}}})";
  got = json::Decode<FolderBackupOK>(longKey);
  ASSERT_FALSE(got);
  EXPECT_LT(got.error().text().size(), 1200u);
  // The three escaped bytes are the UTF-8 form of the ellipsis that marks the cut; the key's
  // closing quote and its full length follow it.
  EXPECT_NE(got.error().text().find("\xE2\x80\xA6\" (1048576 bytes): expected a text, got number"), std::string::npos)
      << got.error().text().substr(0, 2000);
}

// The server check's answer decodes its big maps straight into the record
// (DecodeText); whatever the text, the outcome is that of decoding it through
// one JSON value: the same record, or an error with the same text.
TEST(FolderBackupOKJSONTest, AnswerDecodesAsThroughOneValue) {
  struct Case {
    const char* name;
    const char* body;
  };
  // The table states no expected outcome, because decoding through one value supplies it. When
  // adding a case, choose text where a map read on its own could go astray: repeated keys, the
  // same names outside "data", null, wrong kinds, or an end in the middle of a map.
  // 9223372036854775807 is the largest signed 64-bit integer, and the case after it is one more.
  const Case kCases[] = {
      {"every map",
       R"({"data":{"backup_folder_path":"/b","client_folder_path":"/c","client_folder_file_sizes":{"a":1,"b/c":0},)"
       R"("client_folder_file_hashes":{"a":"00000000000000ff"},"client_folder_file_transfer_list":{"a":"/dav/a"},)"
       R"("transfer_port":"8081"},"message":"ok"})"},
      {"empty and absent maps", R"({"data":{"backup_folder_path":"/b","client_folder_file_transfer_list":{}}})"},
      {"null map", R"({"data":{"backup_folder_path":"/b","client_folder_file_transfer_list":null}})"},
      {"no data", R"({"message":"nothing"})"},
      {"null data", R"({"data":null})"},
      {"largest size", R"({"data":{"client_folder_file_sizes":{"a":9223372036854775807,"b":-1}}})"},
      {"size too large", R"({"data":{"client_folder_file_sizes":{"a":9223372036854775808}}})"},
      {"size as fraction", R"({"data":{"client_folder_file_sizes":{"a":1.5}}})"},
      {"size as text", R"({"data":{"client_folder_file_sizes":{"a":"1"}}})"},
      {"destination as number", R"({"data":{"client_folder_file_transfer_list":{"a":1}}})"},
      {"destination as null", R"({"data":{"client_folder_file_transfer_list":{"a":null}}})"},
      {"nested object in a map", R"({"data":{"client_folder_file_transfer_list":{"a":{"b":"c"}}}})"},
      {"list in a map", R"({"data":{"client_folder_file_hashes":{"a":["b"]}}})"},
      {"map as list", R"({"data":{"client_folder_file_transfer_list":["a"]}})"},
      {"repeated key in a map", R"({"data":{"client_folder_file_transfer_list":{"a":"/1","b":"/2","a":"/3"}}})"},
      {"repeated map", R"({"data":{"client_folder_file_sizes":{"a":1},"client_folder_file_sizes":{"b":2}}})"},
      {"repeated data",
       R"({"data":{"client_folder_file_sizes":{"a":1}},"data":{"backup_folder_path":"/b"}})"},
      {"same names elsewhere are plain members",
       R"({"client_folder_file_sizes":{"x":1},"data":{"backup_folder_path":"/b",)"
       R"("transfer_type":"webdav"},"other":{"data":{"client_folder_file_sizes":{"y":"z"}}}})"},
      {"data as list", R"({"data":[{"client_folder_file_sizes":{"a":1}}]})"},
      {"not an object", R"(["a"])"},
      {"truncated", R"({"data":{"client_folder_file_sizes":{"a":1)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto whole = json::DecodeWhole<FolderBackupOK>(c.body);
    auto diverted = json::Decode<FolderBackupOK>(c.body);
    // The message is built only if the two disagree, and then exactly one of them holds an error:
    // if the whole decoding succeeded, it is the diverted one.
    ASSERT_EQ(static_cast<bool>(diverted), static_cast<bool>(whole))
        << (whole ? diverted.error().text() : whole.error().text());
    if (!whole) {
      EXPECT_EQ(diverted.error().text(), whole.error().text());
      // Both failed with the same text, so there is no record to compare below.
      continue;
    }
    EXPECT_EQ(diverted->Message, whole->Message);
    EXPECT_EQ(diverted->Data, whole->Data);
  }
}

// A big answer: every entry lands in the maps, none stays in the JSON value.
TEST(FolderBackupOKJSONTest, LargeTransferListDecodesWhole) {
  FolderBackup b;
  b.BackupFolderPath = "/b";
  b.ClientFolderFileTransferList.emplace();
  for (int i = 0; i < 20000; ++i) {
    std::string path = "d" + std::to_string(i % 50) + "/f" + std::to_string(i);
    b.ClientFolderFileTransferList->insert_or_assign(path, "/dav/" + path);
  }
  // The encoded record is wrapped by hand as the answer's "data" member, the place from which the
  // maps are decoded directly.
  auto back = json::Decode<FolderBackupOK>("{\"data\":" + EncodeFolderBackup(b) + "}");
  ASSERT_TRUE(back) << back.error().text();
  // An answer without "data" decodes too, so its presence is checked before it is dereferenced.
  ASSERT_TRUE(back->Data);
  EXPECT_EQ(*back->Data, b);
}

TEST(HeartbeatJSONTest, TimeMustBeRFC3339) {
  EXPECT_TRUE(json::Decode<HeartbeatOK>(R"({"data":{"last_heartbeat":"2024-05-01T10:00:00Z"}})"));
  EXPECT_TRUE(json::Decode<HeartbeatOK>(R"({"data":{"last_heartbeat":"2024-05-01T10:00:00.123+02:00"}})"));
  // One is no date at all, one has a month 13, and one has a blank where the T belongs.
  for (const char* time : {"yesterday", "2024-13-01T10:00:00Z", "2024-05-01 10:00:00Z"}) {
    SCOPED_TRACE(time);
    // The raw string stops inside the open quote; the time and then the closing quote and braces
    // complete the body.
    auto got = json::Decode<HeartbeatOK>(std::string(R"({"data":{"last_heartbeat":")") + time + "\"}}");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              std::string("decode JSON: \"data\": \"last_heartbeat\": not an RFC 3339 time: ") + time);
  }
}

}  // namespace
}  // namespace halvo::proxy
