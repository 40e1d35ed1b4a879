/*
 * Checks that DecodeBackupRequest, which turns a backup request into a record plus separate lists
 * of sizes and hashes, gives the same result as decoding the whole body with nlohmann::json. Both
 * results are rendered to one text form, by Plain for the reference and by Lists for the function
 * under test, and the strings are compared. Failures are rendered too, so the two must also agree
 * on the error message. A change to one renderer's format needs the same change in the other.
 */
#include "server_check_request.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo::device_sim {
namespace {

// The decode of the whole body into the record, as text: the reference the
// lists' decoding must agree with, errors included.
std::string Plain(const std::string& body) {
  try {
    auto r = nlohmann::json::parse(body).get<DeviceFolderBackup>();
    std::string out = "folder " + r.ClientFolderPath + "; sizes";
    // An absent map prints like an empty one, and std::map walks its keys in sorted order, so the
    // lists must come out sorted by path to match.
    for (const auto& [rel, size] : r.ClientFolderFileSizes.value_or(std::map<std::string, int64_t>{}))
      out += " " + rel + "=" + std::to_string(size);
    out += "; hashes";
    for (const auto& [rel, hash] : r.ClientFolderFileHashes.value_or(std::map<std::string, std::string>{}))
      out += " " + rel + "=" + hash;
    return out;
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string Lists(const std::string& body) {
  auto r = DecodeBackupRequest(body);
  if (!r) return "error: " + r.error().text();
  // Once the lists are filled, the record must no longer hold the maps. This text equals no
  // reference output, so a leftover map fails the comparison.
  if (r->record.ClientFolderFileSizes || r->record.ClientFolderFileHashes) return "maps left in the record";
  std::string out = "folder " + r->record.ClientFolderPath + "; sizes";
  for (const auto& [rel, size] : r->sizes) out += " " + rel + "=" + std::to_string(size);
  out += "; hashes";
  for (const auto& [rel, hash] : r->hashes) out += " " + rel + "=" + hash;
  return out;
}

TEST(ServerCheckRequestTest, ListsAgreeWithTheWholeDecodeErrorsIncluded) {
  struct Case {
    const char* name;
    std::string body;
    // Empty means that an error is expected; its wording is not fixed here, as it comes from the
    // JSON library.
    std::string want;
  };
  // The unsorted and repeated inputs matter most for lists, which don't sort or replace by
  // themselves as a map does: {"a":1,"a":5} must give the single entry a=5, and a second sizes map
  // replaces the first instead of merging with it.
  const Case kCases[] = {
      {"sorted", R"({"client_folder_path":"/f","client_folder_file_sizes":{"a":1,"b/c":2},
          "client_folder_file_hashes":{"a":"01","b/c":"02"}})",
       "folder /f; sizes a=1 b/c=2; hashes a=01 b/c=02"},
      {"unsorted, sizes and hashes of different files",
       R"({"client_folder_file_hashes":{"z":"09","m":"05"},"client_folder_file_sizes":{"q":7,"b":3},
          "client_folder_path":"/f"})",
       "folder /f; sizes b=3 q=7; hashes m=05 z=09"},
      {"a repeated path: the last one counts", R"({"client_folder_path":"/f","client_folder_file_sizes":{"a":1,"a":5}})",
       "folder /f; sizes a=5; hashes"},
      {"a repeated map: the last one counts",
       R"({"client_folder_path":"/f","client_folder_file_sizes":{"a":1},"client_folder_file_sizes":{"b":2}})",
       "folder /f; sizes b=2; hashes"},
      {"no maps", R"({"client_folder_path":"/f"})", "folder /f; sizes; hashes"},
      {"null maps", R"({"client_folder_path":"/f","client_folder_file_sizes":null})", "folder /f; sizes; hashes"},
      {"a fraction for a size", R"({"client_folder_path":"/f","client_folder_file_sizes":{"a":1.5}})", ""},
      {"a number for a hash", R"({"client_folder_path":"/f","client_folder_file_hashes":{"a":1}})", ""},
      {"a list for a map", R"({"client_folder_path":"/f","client_folder_file_hashes":["a"]})", ""},
      {"a number for the folder", R"({"client_folder_path":5,"client_folder_file_sizes":{"a":1}})", ""},
      {"not JSON", R"({"client_folder_path":"/f","client_folder_file_sizes":{"a":1)", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string plain = Plain(c.body);
    // The reference is checked first, so that both sides being wrong in the same way can't pass.
    // rfind with position 0 is a prefix test.
    if (!c.want.empty()) EXPECT_EQ(plain, c.want);
    else EXPECT_EQ(plain.rfind("error: ", 0), 0u) << plain;
    EXPECT_EQ(Lists(c.body), plain);
  }
}

}  // namespace
}  // namespace halvo::device_sim
