/*
 * Sends raw HTTP requests to a running control API server and checks the answer together with what
 * reached the fake backend, the stored settings and the logs. googletest builds a new fixture for
 * each test, so the backend's recorded calls and the configuration start afresh. A start is
 * answered before its run has finished or failed, so tests wait with WaitStarts before they index
 * Starts(). A stop is made before the answer, which carries its failure, so Stops() is read at
 * once.
 */
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/gzip.h"
#include "api_server_fixture.h"
#include "support/eventually.h"

namespace halvo::api::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class APIServerTest : public APIServerFixture {
 protected:
  // The base SetUp has to come first: it loads the configuration and fills config_, which Start()
  // hands to the server.
  void SetUp() override {
    APIServerFixture::SetUp();
    Start();
  }

  // {"client_folder_path": client, "backup_folder_path": "/DATA/Backup/c", ...extra}
  std::string Folder(const std::string& client, json extra = json::object()) {
    // The two paths are set after extra is copied in, so extra can add members but not replace the
    // paths.
    json j = extra;
    j["client_folder_path"] = client;
    j["backup_folder_path"] = "/DATA/Backup/c";
    return j.dump();
  }
};

TEST_F(APIServerTest, ListsNoFoldersAsEmptyData) {
  auto r = Call("GET", "/backup");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":[]}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8");
  // Both values are there although the answer is not compressed: a cache has to know that another
  // Accept-Encoding could give other bytes.
  EXPECT_EQ(r.Headers("Vary"), (std::vector<std::string>{"Origin", "Accept-Encoding"}));
  EXPECT_EQ(r.Header("Content-Encoding"), "");
}

TEST_F(APIServerTest, ListsWhatTheBackendReportsAndIndentsWhenPretty) {
  FolderBackup f;
  f.ClientFolderPath = "/home/u/docs";
  f.BackupFolderPath = "/DATA/b";
  f.InProgress = true;
  backend_->SetList({f});
  auto plain = Call("GET", "/backup?full=false");
  // Only the three members set above appear, with no nulls for the rest, and in alphabetical
  // order. The line break stands in a literal of its own because a raw string would keep the
  // backslash and the n as text.
  EXPECT_EQ(plain.body, R"({"data":[{"backup_folder_path":"/DATA/b","client_folder_path":"/home/u/docs","in_progress":true}]})"
                        "\n");
  // A bare pretty counts as yes, just as pretty=1 does further down.
  auto pretty = Call("GET", "/backup?pretty");
  EXPECT_EQ(pretty.body,
            "{\n  \"data\": [\n    {\n      \"backup_folder_path\": \"/DATA/b\",\n      \"client_folder_path\": "
            "\"/home/u/docs\",\n      \"in_progress\": true\n    }\n  ]\n}\n");
  // Errors go through the same writer.
  auto bad = Call("GET", "/nothing?pretty=1");
  EXPECT_EQ(bad.body, "{\n  \"message\": \"no matching operation was found\"\n}\n");
}

TEST_F(APIServerTest, ListingFailureIs500WithItsText) {
  backend_->SetListError("device unreachable");
  auto r = Call("GET", "/backup");
  // The backend's own text becomes the message, with nothing put in front of it.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"message\":\"device unreachable\"}\n");
}

TEST_F(APIServerTest, RejectedRequestsStoreNothing) {
  const std::string before = ConfigText();
  // A real folder, so that the cases using it fail for the reason in their name and not because
  // the folder is missing.
  std::string folder = dir_.path();
  const std::string file = dir_.WriteFile("notes.txt", "x");
  struct Case {
    const char* name;
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    // False also where a case brings its own Authorization header: Call would otherwise add the
    // right key as a second one, and a wrong key would be reported as more than one.
    bool withKey;
    int status;
    std::string message;
  };
  // The malformed body is 23 characters long, and the parser reports its end one past that, at
  // column 24. The file spelled with a slash is answered without it, which shows that the path is
  // cleaned before it is checked. Read-only members are refused at any depth, with the path of the
  // innermost one, as in /session/stage.
  const Case kCases[] = {
      {"full not boolean", "GET", "/backup?full=abc", "", {}, true, 400,
       R"(parameter "full" in query has an error: value "abc" is not a boolean)"},
      {"unknown path", "GET", "/nothing", "", {}, true, 400, "no matching operation was found"},
      {"unknown method", "PATCH", "/backup", "", {}, true, 400, "method not allowed"},
      {"HEAD is no operation", "HEAD", "/backup", "", {}, true, 400, ""},
      {"stop without folder", "DELETE", "/backup", "", {}, true, 400,
       R"(parameter "client_folder_path" in query has an error: value is required but missing)"},
      {"no key", "GET", "/backup", "", {}, false, 403,
       R"(security requirements failed: missing API key in header "Authorization")"},
      {"wrong key", "GET", "/backup", "", {{"Authorization", "guess"}}, false, 403,
       R"(security requirements failed: invalid API key in header "Authorization")"},
      {"key twice", "GET", "/backup", "", {{"Authorization", kKey}, {"Authorization", kKey}}, false, 403,
       R"(security requirements failed: more than one API key in header "Authorization")"},
      {"no key for a start", "POST", "/backup", Folder(folder), {}, false, 403,
       R"(security requirements failed: missing API key in header "Authorization")"},
      {"in_progress", "POST", "/backup", Folder(folder, {{"in_progress", true}}), {}, true, 400,
       R"(request body has an error: doesn't match schema: Error at "/in_progress": property "in_progress" is read-only)"},
      {"session", "POST", "/backup", Folder(folder, {{"session", {{"stage", "transfer"}}}}), {}, true, 400,
       R"(request body has an error: doesn't match schema: Error at "/session/stage": property "stage" is read-only)"},
      {"malformed JSON", "POST", "/backup", "{\"client_folder_path\": ", {}, true, 400,
       "request body has an error: failed to decode request body: parse error at line 1, column 24: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"wrong type", "POST", "/backup", R"({"client_folder_path":"/x","backup_folder_path":"/b","paused":"no"})", {}, true, 400,
       R"(request body has an error: doesn't match schema: Error at "/paused": value must be a boolean)"},
      {"repeated parameter", "DELETE", "/backup?client_folder_path=/a&client_folder_path=/b", "", {}, true, 400,
       R"(parameter "client_folder_path" in query has an error: multiple values are not allowed)"},
      {"query not UTF-8", "DELETE", "/backup?client_folder_path=%C3%28", "", {}, true, 400,
       R"(parameter "client_folder_path" in query has an error: value is not valid UTF-8)"},
      {"bad escape", "DELETE", "/backup?client_folder_path=%G1", "", {}, true, 400, R"(invalid query: invalid URL escape "%G1")"},
      {"a file", "POST", "/backup", Folder(file), {}, true, 400, file + " is not a directory"},
      {"a file spelled as a folder", "POST", "/backup", Folder(file + "/"), {}, true, 400, file + " is not a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    auto r = Call(c.method, c.target, c.body, headers, c.withKey);
    EXPECT_EQ(r.status, c.status);
    // An answer to HEAD carries no body, so there is no message to compare.
    if (c.method != "HEAD") {
      EXPECT_EQ(Message(r), c.message);
    }
  }
  // Compares the file on disk, so a setting that was written by any of the cases above shows up
  // here.
  EXPECT_EQ(ConfigText(), before);
  EXPECT_TRUE(backend_->Starts().empty());
  EXPECT_TRUE(backend_->Stops().empty());
}

TEST_F(APIServerTest, InvalidUTF8InBodyIsRejected) {
  // Written by hand because json::dump() throws on a string that is not valid UTF-8. The bad byte
  // is character 29: 22 up to the colon, the quote, the five of /tmp/, then the byte itself.
  std::string body = "{\"client_folder_path\":\"/tmp/\xff\",\"backup_folder_path\":\"/b\"}";
  auto r = Call("POST", "/backup", body);
  EXPECT_EQ(r.status, 400);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the rest of the parser's message open.
  EXPECT_EQ(Message(r).rfind("request body has an error: failed to decode request body: parse error at line 1, column 29: "
                             "syntax error while parsing value - invalid string: ill-formed UTF-8 byte",
                             0),
            0u)
      << Message(r);
  EXPECT_TRUE(json::parse(r.body).is_object());  // the echoed byte was replaced, the answer is valid JSON
}

TEST_F(APIServerTest, StartChecksTheFolderAndTheBackupPath) {
  const std::string before = ConfigText();
  // The folder exists here, so the empty backup path is the one thing wrong.
  auto empty = Call("POST", "/backup", json{{"client_folder_path", dir_.path()}, {"backup_folder_path", ""}}.dump());
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Message(empty), "backupFolderPath is required");

  std::string missing = dir_.Join("no-such-folder");
  auto gone = Call("POST", "/backup", Folder(missing));
  EXPECT_EQ(gone.status, 400);
  // The system's own error text is passed on, with the path that was tried.
  EXPECT_EQ(Message(gone), "stat " + missing + ": No such file or directory");

  auto relative = Call("POST", "/backup", Folder("docs"));
  EXPECT_EQ(relative.status, 400);
  // Nothing is resolved against the agent's working directory; a relative path is refused as it
  // stands.
  EXPECT_EQ(Message(relative), "client folder path \"docs\" is not an absolute path");

  // An existing folder with a NUL after it: the system would stat the folder
  // alone, and the path with its NUL would be stored.
  auto withNul = Call("POST", "/backup", Folder(dir_.path() + std::string("\0/evil", 6)));
  // The NUL travels as an escape inside the JSON text, so the body parses and the refusal comes
  // from the check of the path.
  EXPECT_EQ(withNul.status, 400);
  EXPECT_EQ(Message(withNul), "client folder path contains a NUL character");

  // The path is PATH_MAX + 1 bytes with its slash. PATH_MAX counts the closing NUL, so the longest
  // path allowed is one less: where it is 4096, 4097 bytes are sent and 4095 is the limit named.
  auto tooLong = Call("POST", "/backup", Folder("/" + std::string(PATH_MAX, 'a')));
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(Message(tooLong), "client folder path is longer than the system allows (" + std::to_string(PATH_MAX - 1) + " bytes)");

  EXPECT_EQ(ConfigText(), before);
  EXPECT_TRUE(backend_->Starts().empty());
}

TEST_F(APIServerTest, PausedFolderIsStoredAndStoppedTwice) {
  std::string folder = dir_.path();
  // The second round finds the folder already stored and paused, and must still answer the same
  // and call the backend's stop again.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto r = Call("POST", "/backup", Folder(folder, {{"paused", true}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"message\":\"backup has been added, but paused.\"}\n");
  }
  auto stops = backend_->Stops();
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].clientFolderPath, folder);
  // Pausing stops the run but keeps the history copy; compare the removal in StopRemovesTheFolder,
  // where keep is false.
  EXPECT_TRUE(stops[0].keep);
  EXPECT_TRUE(stops[1].keep);
  auto stored = configStore_->FolderSettings("dev-1", folder);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Paused);
  // The request left keep_history_copy out, and the stored value is true.
  EXPECT_TRUE(stored->KeepHistoryCopy);
  EXPECT_EQ(stored->BackupFolderPath, "/DATA/Backup/c");
  // The store is checked above in memory; this looks at the saved file.
  EXPECT_NE(ConfigText().find("paused: true"), std::string::npos);
  EXPECT_TRUE(backend_->Starts().empty());
}

TEST_F(APIServerTest, PausedFolderWhoseStopFailsIs500ButStaysStored) {
  backend_->SetStopError("run is stuck");
  auto r = Call("POST", "/backup", Folder(dir_.path(), {{"paused", true}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Message(r), "run is stuck");
  // The failed stop does not undo the store: the caller sees an error, yet the folder remains
  // configured as paused.
  EXPECT_TRUE(configStore_->FolderSettings("dev-1", dir_.path()));
}

TEST_F(APIServerTest, NewFolderStartsARunWithTheQueryAsProperties) {
  std::string folder = dir_.path();
  // Covers three query forms: an escaped space is decoded, the first of two note values wins, and
  // flag without a value becomes an empty string.
  auto r = Call("POST", "/backup?triggered_by=cli&note=a%20b&note=second&flag", Folder(folder));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"backup has been added and started in the background.\"}\n");
  // The run starts in the background, so the answer alone does not mean that the backend has been
  // called. Asserted, because the next line takes element 0.
  ASSERT_TRUE(backend_->WaitStarts(1, 10s));
  auto start = backend_->Starts()[0];
  EXPECT_EQ(start.clientFolderPath, folder);
  EXPECT_EQ(start.backupFolderPath, "/DATA/Backup/c");
  EXPECT_TRUE(start.keepHistoryCopy);  // absent means keep
  EXPECT_TRUE(start.needRestart);      // new settings
  EXPECT_EQ(start.properties, (std::map<std::string, std::string>{{"triggered_by", "cli"}, {"note", "a b"}, {"flag", ""}}));
  auto stored = configStore_->FolderSettings("dev-1", folder);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Paused);

  // The same settings again: a run, but no restart.
  auto again = Call("POST", "/backup", Folder(folder, {{"keep_history_copy", true}}));
  // Writing out keep_history_copy as true equals the default that was stored when it was absent,
  // so the settings count as unchanged.
  EXPECT_EQ(again.status, 200);
  ASSERT_TRUE(backend_->WaitStarts(2, 10s));
  EXPECT_FALSE(backend_->Starts()[1].needRestart);
  // Properties belong to one request: those of the first run are not carried into the second.
  EXPECT_TRUE(backend_->Starts()[1].properties.empty());
}

// Bash completion adds a trailing slash, people type "//" and "..": each
// spelling is the one folder, stored, run, answered and removed as such.
// ".." is taken lexically: "y" need not exist, and no link is followed.
TEST_F(APIServerTest, EverySpellingOfAFolderIsItsCleanForm) {
  const std::string folder = dir_.Join("x/X");
  std::filesystem::create_directories(folder);
  // Each entry names the same folder in another way: a trailing slash, two of them, a doubled
  // slash inside, dot segments, and a step through y, which does not exist.
  const std::string spellings[] = {folder + "/", folder + "//", dir_.Join("x") + "//X", dir_.Join("x") + "/./X/.",
                                   dir_.Join("x") + "/y/../X"};
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    auto r = Call("POST", "/backup", Folder(spelling, {{"paused", false}}));
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // Waits for one run per spelling before the list is read, since a shorter list would let the
  // loop below pass too early.
  ASSERT_TRUE(backend_->WaitStarts(std::size(spellings), 10s));
  for (const auto& start : backend_->Starts()) EXPECT_EQ(start.clientFolderPath, folder);
  EXPECT_TRUE(backend_->Starts()[0].needRestart);
  EXPECT_FALSE(backend_->Starts()[1].needRestart) << "a second spelling changed the settings";
  auto table = configStore_->DeviceFolderTable("dev-1");
  ASSERT_TRUE(table);
  // One entry for five requests: had a spelling been kept as typed, it would be a key of its own.
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(table->begin()->first, folder);
  // Would find the first two spellings in the saved file; the other three do not contain this text
  // and are covered by the table's single key.
  EXPECT_EQ(ConfigText().find(folder + "/"), std::string::npos) << ConfigText();

  // Removal has to clean the path as well, or the slash would make it miss the stored entry.
  auto stopped = Call("DELETE", "/backup?client_folder_path=" + folder + "/");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(Message(stopped), "Removed backup of folder " + folder + " on device dev-1");
  // Calling back() on an empty vector is undefined, hence the assertion.
  ASSERT_FALSE(backend_->Stops().empty());
  EXPECT_EQ(backend_->Stops().back().clientFolderPath, folder);
  EXPECT_FALSE(configStore_->FolderSettings("dev-1", folder));
}

TEST_F(APIServerTest, FailedRunIsLogged) {
  backend_->SetStartError("device said no");
  auto r = Call("POST", "/backup", Folder(dir_.path()));
  // The start fails, yet the answer is 200: it does not wait for the outcome, and the log is where
  // the failure shows.
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(backend_->WaitStarts(1, 10s));
  // The log line follows the call; wait for it with a deadline.
  std::string want = "error starting backup for " + dir_.path() + ": device said no";
  halvo::testing::Eventually([&] { return logs_.Err().find(want) != std::string::npos; });
  // Checked once more after the wait, so that a missing line makes the test print the log it did
  // capture.
  EXPECT_NE(logs_.Err().find(want), std::string::npos) << logs_.Err();
}

TEST_F(APIServerTest, StopRemovesTheFolder) {
  std::string folder = dir_.path();
  // Added as paused so that no background run takes part in the test. This already makes one stop
  // call, which is why two are expected below.
  ASSERT_EQ(Call("POST", "/backup", Folder(folder, {{"paused", true}})).status, 200);
  ASSERT_TRUE(configStore_->FolderSettings("dev-1", folder));

  auto r = Call("DELETE", "/backup?client_folder_path=" + folder);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Message(r), "Removed backup of folder " + folder + " on device dev-1");
  EXPECT_FALSE(configStore_->FolderSettings("dev-1", folder));
  EXPECT_EQ(ConfigText().find(folder), std::string::npos);
  auto stops = backend_->Stops();
  ASSERT_EQ(stops.size(), 2u);
  // Index 1 is the call made by DELETE; index 0 came from adding the folder as paused.
  EXPECT_FALSE(stops[1].keep);
}

TEST_F(APIServerTest, StopOfUnknownFolderSucceeds) {
  // The slashes are sent as %2F and must reach the backend decoded. The backend is asked to stop
  // even though no such folder is stored, so repeating a removal does no harm to the caller.
  auto r = Call("DELETE", "/backup?client_folder_path=%2Fnot%2Fconfigured");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Message(r), "Removed backup of folder /not/configured on device dev-1");
  ASSERT_EQ(backend_->Stops().size(), 1u);
  EXPECT_EQ(backend_->Stops()[0].clientFolderPath, "/not/configured");
}

TEST_F(APIServerTest, StopFailureIs500) {
  backend_->SetStopError("busy");
  auto r = Call("DELETE", "/backup?client_folder_path=/x");
  EXPECT_EQ(r.status, 500);
  // Unlike a failed start, a failed stop reaches the caller, because the answer waits for it.
  EXPECT_EQ(Message(r), "busy");
}

TEST_F(APIServerTest, UpdateAccessTokenHandsTheTokenToTheBackend) {
  auto r = Call("PUT", "/device/auth", R"({"token":"eyJ.new.token"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}\n");
  // An empty token is a value of its own and is handed on; only a body without the member is
  // refused.
  auto cleared = Call("PUT", "/device/auth", R"({"token":""})");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(backend_->Tokens(), (std::vector<std::string>{"eyJ.new.token", ""}));
  auto missing = Call("PUT", "/device/auth", "{}");
  EXPECT_EQ(missing.status, 400);
  // Still the two tokens from before: the refused request did not reach the backend.
  EXPECT_EQ(backend_->Tokens().size(), 2u);
}

TEST_F(APIServerTest, PreflightIsAnsweredWithEveryCORSHeaderAndNeedsNoKey) {
  auto r = Call("OPTIONS", "/backup", "",
                {{"Origin", "http://localhost:8080"}, {"Access-Control-Request-Method", "POST"}}, false);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "POST,GET,OPTIONS,PUT,DELETE");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"),
            "Authorization,Content-Length,X-CSRF-Token,Content-Type,Access-Control-Allow-Origin,"
            "Access-Control-Allow-Headers,Access-Control-Allow-Methods,Connection,Origin,X-Requested-With");
  // In seconds: 172800 / 3600 = 48 hours for which a browser may reuse the answer, though browsers
  // may apply a lower cap.
  EXPECT_EQ(r.Header("Access-Control-Max-Age"), "172800");
  // Only Origin, where a GET also gets Accept-Encoding: an answer without a body has nothing to
  // compress.
  EXPECT_EQ(r.Headers("Vary"), (std::vector<std::string>{"Origin"}));
  EXPECT_EQ(r.Header("Access-Control-Expose-Headers"), "");
  EXPECT_EQ(requestLog_->Text(), "");  // answered before the log layer

  // Without an Origin it is still answered 204, on a path that is no operation, but the allowing
  // header is left out.
  auto noOrigin = Call("OPTIONS", "/anything", "", {}, false);
  EXPECT_EQ(noOrigin.status, 204);
  EXPECT_EQ(noOrigin.Header("Access-Control-Allow-Origin"), "");
}

// Only the page's files and preflights come without the key, and never
// with a body; every other request is refused at its head, whatever its
// path, and the log shows the refusal.
TEST_F(APIServerTest, WithoutTheKeyOnlyThePagesFilesAndPreflightsAreAnswered) {
  // Replaces the server that SetUp started; Call follows because Start() also sets port_ to the
  // new server's port.
  Start();
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    bool withKey;
    int status;
  };
  // The same unknown targets appear with and without the key: with it they give 400 and 404,
  // without it 403 both times, so a caller lacking the key cannot tell the two apart. %75 is an
  // encoded u, so /%75i/ is another spelling of /ui/. The rows with a body show that it takes the
  // exemption away from the page and from preflights alike.
  const Case kCases[] = {
      {"the page", "GET", "/ui/", "", false, 200},
      {"its style", "HEAD", "/ui/style.css", "", false, 200},
      {"a preflight", "OPTIONS", "/nothing", "", false, 204},
      {"no such file of the page", "GET", "/ui/secret.txt", "", false, 403},
      {"an unknown path", "GET", "/nothing", "", false, 403},
      {"an encoded path", "POST", "/%75i/", "{}", false, 403},
      {"a body to the page", "POST", "/ui/", "{}", false, 403},
      {"a GET of the page with a body", "GET", "/ui/", "x", false, 403},
      {"a preflight with a body", "OPTIONS", "/backup", "x", false, 403},
      {"with the key, an unknown path", "GET", "/nothing", "", true, 400},
      {"with the key, no such file of the page", "GET", "/ui/secret.txt", "", true, 404},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.method, c.target, c.body, {}, c.withKey);
    EXPECT_EQ(r.status, c.status);
    // Every refusal has the same message, whatever the path, method or body; the other rows return
    // files, empty bodies or errors that are checked elsewhere by their text.
    if (c.status == 403) {
      EXPECT_EQ(Message(r), "security requirements failed: missing API key in header \"Authorization\"");
    }
  }
}

TEST_F(APIServerTest, CrossOriginAnswerExposesHeaders) {
  auto r = Call("GET", "/backup", "", {{"Origin", "http://example.test"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.Header("Access-Control-Expose-Headers"), "Content-Length,Access-Control-Allow-Origin,Access-Control-Allow-Headers");
  // The lifetime belongs to preflight answers only, just as the exposed headers belong only to the
  // real answer.
  EXPECT_EQ(r.Header("Access-Control-Max-Age"), "");
}

TEST_F(APIServerTest, GzipWhenAsked) {
  // br comes first in the list but gzip is what the server picks, and a quality below 1 still
  // counts as accepted.
  auto r = Call("GET", "/backup", "", {{"Accept-Encoding", "br, gzip;q=0.8"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  // The length must be that of the compressed bytes; the plain length would make a client wait for
  // more or stop short.
  EXPECT_EQ(std::stoul(r.Header("Content-Length")), r.body.size());
  auto plain = GunzipBytes(r.body);
  ASSERT_TRUE(plain) << plain.error().text();
  // The plain body is only 12 bytes, so compression applies to very small answers too.
  EXPECT_EQ(*plain, "{\"data\":[]}\n");

  // Errors are compressed like any other answer when the client accepts it.
  auto err = Call("GET", "/nothing", "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(err.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(*GunzipBytes(err.body), "{\"message\":\"no matching operation was found\"}\n");

  // An encoding the server does not use here leads to a plain answer, not to an error.
  auto identity = Call("GET", "/backup", "", {{"Accept-Encoding", "deflate"}});
  EXPECT_EQ(identity.Header("Content-Encoding"), "");
  EXPECT_EQ(identity.body, "{\"data\":[]}\n");
}

TEST_F(APIServerTest, RequestLogIsOneJSONLineOnItsOwnWriter) {
  auto r = Call("GET", "/backup?full=abc", "", {{"User-Agent", "tester/1"}, {"X-Request-Id", "req-7"}});
  ASSERT_EQ(r.status, 400);
  std::string text = requestLog_->Text();
  // Exactly one line break means one entry for the request; more would make the parse below fail
  // with a less clear message.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // ordered_json keeps the members as written. Plain json would sort them by name, and the order
  // is part of what is checked.
  auto line = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : line.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "id", "remote_ip", "host", "method", "uri", "user_agent", "status", "error",
                                            "latency", "latency_human", "bytes_in", "bytes_out"}));
  // The id is the one the client sent in X-Request-Id, which lets a caller find its own request in
  // the log.
  EXPECT_EQ(line["id"], "req-7");
  EXPECT_EQ(line["remote_ip"], "127.0.0.1");
  EXPECT_EQ(line["host"], "localhost");
  EXPECT_EQ(line["method"], "GET");
  // The query is kept, so the log shows the value that was refused.
  EXPECT_EQ(line["uri"], "/backup?full=abc");
  EXPECT_EQ(line["user_agent"], "tester/1");
  EXPECT_EQ(line["status"], 400);
  EXPECT_EQ(line["error"], R"(parameter "full" in query has an error: value "abc" is not a boolean)");
  EXPECT_TRUE(line["latency"].is_number_integer());
  EXPECT_EQ(line["bytes_in"], 0);
  // Counts the body alone, without status line and headers.
  EXPECT_EQ(line["bytes_out"], r.body.size());
  // Standard output only: nothing of it reaches the agent's log.
  EXPECT_EQ(logs_.All().find("full=abc"), std::string::npos);
}

TEST_F(APIServerTest, ListeningIsLoggedWithTheDualStackAddress) {
  // The server is asked for port 0, so the log has to name the port it was really given.
  EXPECT_NE(logs_.Out().find("INFO:  Listening at [::]:" + std::to_string(port_)), std::string::npos) << logs_.Out();
  EXPECT_EQ(service_.server->Addr(), "[::]:" + std::to_string(port_));
  // Both address families reach it.
  EXPECT_EQ(SendRaw(port_, BuildRequest("GET", "/backup", {{"Authorization", kKey}}), 10s, "::1").status, 200);
}

TEST_F(APIServerTest, PortInUseGoesToTheQueueAndGivesNoServer) {
  // The port is held by the server from SetUp, so this second listen has to fail.
  auto second = startAPIServiceOverTCPIP(std::to_string(port_), config_);
  EXPECT_FALSE(second.server);
  auto err = second.errors->TryTake();
  // Two layers: the optional says that something was queued, and the result inside it has to be a
  // failure.
  ASSERT_TRUE(err);
  ASSERT_FALSE(*err);
  EXPECT_EQ(err->error().text(), "listen tcp [::]:" + std::to_string(port_) + ": bind: Address already in use");
  // The first server is unaffected.
  EXPECT_EQ(Call("GET", "/backup").status, 200);
}

TEST_F(APIServerTest, GracefulShutdownPutsTheClosedResultOnTheQueue) {
  // The deadline bounds the wait, so that a shutdown that hangs fails the test instead of blocking
  // it.
  ASSERT_TRUE(service_.server->Shutdown(Context::Background().WithTimeout(10s)));
  auto result = service_.errors->TryTake();
  // Asserted before the next line looks inside: an empty queue and a queued failure are different
  // outcomes.
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);  // closed, not failed
  // Status 0 stands for no answer at all, since a real HTTP status has three digits. The port no
  // longer serves requests.
  EXPECT_EQ(SendRaw(port_, BuildRequest("GET", "/backup", {{"Authorization", kKey}}), 2s).status, 0);
}

}  // namespace
}  // namespace halvo::api::testing
