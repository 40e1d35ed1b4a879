// The status page's files at /ui/ over a real socket: served without the
// key, with the headers that keep the page to itself, and through the same
// CORS, gzip and log layers as the API.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/api/ui_assets.h"
#include "api_server_fixture.h"
#include "common/gzip.h"

namespace halvo::api::testing {
namespace {

class UIAssetsTest : public APIServerFixture {
 protected:
  // The base fixture has to be set up before Start() can bring up the server that Call() talks to.
  void SetUp() override {
    APIServerFixture::SetUp();
    Start();
  }
};

TEST_F(UIAssetsTest, EveryFileIsEmbeddedAndTheIndexUsesOnlyItsOwnFiles) {
  const auto& assets = UIAssets();
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(assets) << assets.error().text();
  for (const char* name : {"index.html", "style.css", "app.js"}) EXPECT_TRUE(assets->count(name)) << name;
  const std::string& index = assets->at("index.html").body;
  EXPECT_NE(index.find("<script src=\"app.js\" defer></script>"), std::string::npos);
  // No inline script, no style attribute, nothing from elsewhere.
  EXPECT_EQ(index.find("<script>"), std::string::npos);
  // The page is served with "default-src 'self'", under which browsers refuse inline scripts and
  // style attributes, so either would silently fail to work.
  EXPECT_EQ(index.find("style=\""), std::string::npos);
  // Matches anywhere in the text, so even a link or a comment containing "http" fails the test.
  EXPECT_EQ(index.find("http"), std::string::npos);
  EXPECT_NE(index.find("halvo-client-backup-cli ui"), std::string::npos);
}

TEST_F(UIAssetsTest, FilesNeedNoKeyAndCarryTheirHeaders) {
  struct Case {
    const char* target;
    const char* type;
  };
  const Case kCases[] = {{"/ui/", "text/html; charset=utf-8"},
                         {"/ui/index.html", "text/html; charset=utf-8"},
                         {"/ui/app.js", "text/javascript; charset=utf-8"},
                         {"/ui/style.css", "text/css; charset=utf-8"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto r = Call("GET", c.target, "", {}, /*withKey=*/false);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    // With nosniff the browser relies on the declared type, which is why the exact Content-Type of
    // each file is checked above.
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r.body.empty());
  }
  // The folder itself answers with index.html, byte for byte.
  EXPECT_EQ(Call("GET", "/ui/", "", {}, false).body, UIAssets()->at("index.html").body);
}

// Without the key only the page's own files are answered; with it, the
// page's layer says what is not there or not allowed.
TEST_F(UIAssetsTest, OtherPathsAndMethods) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int withoutKey;
    int withKey;
  };
  const Case kCases[] = {
      {"unknown file", "GET", "/ui/secret.txt", 403, 404},
      {"no folders below", "GET", "/ui/a/app.js", 403, 404},
      {"climbing out", "GET", "/ui/..%2fapi-key", 403, 404},
      {"writing", "POST", "/ui/app.js", 403, 405},
      {"without the slash", "GET", "/ui", 301, 301},
      {"the API still needs its key", "GET", "/backup", 403, 200},
  };
  for (const auto& c : kCases) {
    for (bool withKey : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (withKey ? ", with the key" : ", without the key"));
      auto r = Call(c.method, c.target, "", {}, withKey);
      const int want = withKey ? c.withKey : c.withoutKey;
      EXPECT_EQ(r.status, want);
      if (want == 301) {
        EXPECT_EQ(r.Header("Location"), "/ui/");
      }
      if (want != 403 && want != 200) {
        EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
      }
    }
  }
}

TEST_F(UIAssetsTest, CORSGzipAndTheLogApplyAsToTheAPI) {
  auto r = Call("GET", "/ui/app.js", "", {{"Accept-Encoding", "gzip"}, {"Origin", "http://elsewhere"}}, false);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  // The body arrives still compressed, so it is unpacked here and compared with the embedded file.
  auto plain = GunzipBytes(r.body);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, UIAssets()->at("app.js").body);
  auto lines = requestLog_->Text();
  // The log is searched for the request's path, so a request without a key is logged as well.
  EXPECT_NE(lines.find("\"uri\":\"/ui/app.js\""), std::string::npos) << lines;
}

}  // namespace
}  // namespace halvo::api::testing
