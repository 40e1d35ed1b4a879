// What the agent keeps to itself and what it refuses: every operation of the
// local API wants the key; neither the device's access token nor the key
// shows in any log line, event or answer; the key file is the owner's only;
// and a device that asks for files the scan did not find (outside the
// folder, or not scanned) gets nothing, not even a read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "faults_fixture.h"
#include "gateway_proxy.h"

namespace halvo::faults {
namespace {

namespace fs = std::filesystem;
using halvo::testing::ReadFile;

constexpr const char* kHeartbeat = "POST /v2/files/client/c1/heartbeat 200";

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SecurityTest : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    folder_ = dir_.Join("docs");
    WriteTree(folder_, {{"a.txt", "alpha\n"}, {"sub/b.txt", "beta\n"}});
  }
  std::string folder_;
};

TEST_F(SecurityTest, EveryOperationRefusesARequestWithoutItsKeyAndChangesNothing) {
  const std::string token = "Bearer device-token-for-the-key-test";
  ASSERT_TRUE(StartSim({"--access-token", token}));
  ASSERT_TRUE(StartAgent({"--device-authentication", token}));
  ASSERT_EQ(StartBackup(folder_).status, 200);
  ASSERT_TRUE(WaitForEnd(folder_, 1));
  const std::string key = APIKey();
  ASSERT_EQ(key.size(), 64u);
  const std::string other = dir_.Join("other");
  WriteTree(other, {{"o.txt", "o"}});
  const std::string config = ConfigText();

  struct Operation {
    const char* method;
    std::string target;
    std::string body;
  };
  const Operation kOperations[] = {
      {"GET", "/backup", ""},
      {"POST", "/backup", nlohmann::json{{"client_folder_path", other}, {"backup_folder_path", kDest}}.dump()},
      {"DELETE", "/backup?client_folder_path=" + folder_, ""},
      {"PUT", "/device/auth", R"({"token":"Bearer taken-over"})"},
  };
  struct Credentials {
    const char* name;
    std::vector<std::string> headers;
  };
  const Credentials kRefused[] = {
      {"no key", {}},
      {"an empty key", {""}},
      {"another key", {std::string(64, 'a')}},
      {"the key and one more character", {key + "0"}},
      {"the key less its last character", {key.substr(0, key.size() - 1)}},
      {"the key in another case", {[&] {
         std::string k = key;
         for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return k;
       }()}},
      {"the key after a scheme", {"Bearer " + key}},
      {"the key twice", {key, key}},
  };
  const size_t simLines = sim_->Lines(ChildProcess::kErr).size();
  for (const auto& op : kOperations) {
    for (const auto& cred : kRefused) {
      SCOPED_TRACE(std::string(op.method) + " " + op.target + " with " + cred.name);
      auto a = Api(op.method, op.target, op.body, cred.headers);
      EXPECT_EQ(a.status, 403) << a.body;
      EXPECT_NE(a.Message(), "");
      EXPECT_EQ(a.body.find(key.substr(0, 16)), std::string::npos) << "the answer shows the key";
      for (const auto& h : cred.headers) {
        if (h.size() >= 8) {
          EXPECT_EQ(a.body.find(h.substr(0, 16)), std::string::npos) << "the answer repeats the header";
        }
      }
    }
  }
  // Nothing changed: the file, the runs, the token the device sees.
  EXPECT_EQ(ConfigText(), config);
  EXPECT_EQ(FolderEvents(kBegin, other).size(), 0u);
  ASSERT_TRUE(sim_->WaitForLine(ChildProcess::kErr, kHeartbeat, Scaled(20s), simLines)) << "the token was replaced";

  // With the key each of them goes through.
  for (const auto& op : kOperations) {
    if (std::string(op.method) == "PUT") continue;  // would really replace the token
    EXPECT_EQ(Api(op.method, op.target, op.body).status, 200) << op.method << " " << op.target;
  }
  EXPECT_EQ(Api("PUT", "/device/auth", nlohmann::json{{"token", token}}.dump()).status, 200);
}

TEST_F(SecurityTest, NeitherTokenNorKeyShowsInLogsEventsOrAnswersAndTheKeyFileIsPrivate) {
  const std::string deviceToken = "Bearer device-token-7d1e59ab";
  const std::string staleToken = "Bearer stale-token-03c8f2e1";
  ASSERT_TRUE(StartSim({"--access-token", deviceToken, "--fail-uploads-matching", "b\\.txt$:507"}));
  ASSERT_TRUE(StartAgent({"--device-authentication", staleToken}));
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kErr, "Could not register event types: ", Scaled(20s)));
  const std::string key = APIKey();
  EXPECT_EQ(Mode(configDir_ + "/api-key"), 0600u);
  EXPECT_EQ(Mode(configDir_ + "/config.yaml"), 0600u);

  std::string answers;
  auto call = [&](const char* method, const std::string& target, const std::string& body,
                  std::optional<std::vector<std::string>> auth = std::nullopt) {
    auto a = Api(method, target, body, auth);
    answers += a.body;
    return a;
  };
  // The run while the token is stale fails at the device.
  EXPECT_EQ(call("POST", "/backup", nlohmann::json{{"client_folder_path", folder_}, {"backup_folder_path", kDest}}.dump()).status, 200);
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kErr, "401 Unauthorized - unauthorized", Scaled(20s)));
  // Bodies that carry a token where it does not belong are refused without
  // repeating it; so is a request whose key is a token.
  for (const std::string& body : {nlohmann::json{{"token", {deviceToken}}}.dump(),
                                  nlohmann::json{{"token", 7}, {"hint", deviceToken}}.dump(),
                                  "{\"token\": \"" + deviceToken + "\"", "token=" + deviceToken}) {
    auto a = call("PUT", "/device/auth", body);
    EXPECT_EQ(a.status / 100, 4) << body << " -> " << a.status << " " << a.body;
  }
  call("GET", "/backup", "", std::vector<std::string>{deviceToken});
  call("GET", "/backup", "", std::vector<std::string>{staleToken});
  // The CLI hands over the right token; the run with it meets a refused upload.
  auto auth = Cli({"device", "auth", "-a", deviceToken});
  ASSERT_EQ(auth.exitCode, 0) << auth.err;
  answers += auth.out + auth.err;
  ASSERT_TRUE(sim_->WaitForLine(ChildProcess::kErr, "POST /v2/message_bus/event_type 200", Scaled(20s)));
  EXPECT_EQ(call("POST", "/backup", nlohmann::json{{"client_folder_path", folder_}, {"backup_folder_path", "Second"}}.dump()).status, 200);
  ASSERT_TRUE(WaitForEventCount(kRunError, 1, Scaled(60s), [](const nlohmann::json& e) {
    return e["properties"].value("message", "").find("507 Insufficient Storage") != std::string::npos;
  }));
  ASSERT_TRUE(WaitForEventCount(kEnd, 1, Scaled(60s)));
  auto listing = call("GET", "/backup?pretty", "");
  EXPECT_EQ(listing.status, 200);

  const std::string logs = AgentOutput();
  const std::string events = ReadFile(stateDir_ + "/events.jsonl");
  ASSERT_NE(logs.find("failed to sync file sub/b.txt to device: "), std::string::npos) << "the run did not get far";
  ASSERT_NE(events.find("client:run_backup_error"), std::string::npos);
  const std::pair<const char*, std::string> kSecrets[] = {
      {"the device's token", "device-token-7d1e59ab"},
      {"the stale token", "stale-token-03c8f2e1"},
      {"the local API key", key},
  };
  for (const auto& [name, secret] : kSecrets) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << name << " in the agent's log";
    EXPECT_EQ(events.find(secret), std::string::npos) << name << " in an event";
    EXPECT_EQ(answers.find(secret), std::string::npos) << name << " in an answer:\n" << answers;
    EXPECT_EQ(ConfigText().find(secret), std::string::npos) << name << " in config.yaml";
  }
  EXPECT_EQ(Mode(configDir_ + "/api-key"), 0600u);
  EXPECT_EQ(Mode(configDir_ + "/config.yaml"), 0600u);
}

// The device answers the server check with a transfer list of its own: names
// outside the folder in every spelling, and a file that appeared in the folder
// after the scan. None of them is opened; the scanned files still go.
TEST_F(SecurityTest, TransferListNamingFilesTheScanDidNotFindCausesNoRead) {
  const std::string outside = dir_.Join("private");
  WriteTree(outside, {{"secret.txt", "not for the device\n"}});
  ASSERT_TRUE(StartSim());
  GatewayProxy proxy(simPorts_.gateway);
  const std::vector<std::string> kForeign = {
      "../private/secret.txt", "sub/../../private/secret.txt", outside + "/secret.txt", "../../../../../../etc/passwd",
      "/etc/passwd", "late.txt", "sub", ".",
  };
  proxy.RewriteServerChecks([&](const std::string& body) {
    auto answer = nlohmann::json::parse(body);
    auto& list = answer["data"]["client_folder_file_transfer_list"];
    for (size_t i = 0; i < kForeign.size(); ++i) list[kForeign[i]] = "/" + std::string(kDest) + "/stolen/" + std::to_string(i);
    return answer.dump();
  });
  proxy.HoldServerChecks(Scaled(60s));
  ASSERT_TRUE(StartAgent({}, SimPorts{simPorts_.info, proxy.Port(), simPorts_.webdav}));
  OpenWatch outsideOpened(outside);
  OpenWatch folderOpened(folder_);
  ASSERT_TRUE(outsideOpened.Watching() && folderOpened.Watching());
  ASSERT_EQ(StartBackup(folder_).status, 200);
  ASSERT_TRUE(proxy.WaitUntilHeld(Scaled(30s)));
  WriteTree(folder_, {{"late.txt", "written after the scan\n"}});
  folderOpened.Opened();  // the test's own write
  proxy.Release();

  auto end = WaitForEnd(folder_, 1);
  ASSERT_TRUE(end);
  std::multiset<std::string> refused;
  for (const auto& m : ErrorMessages(Property(*end, "cid"))) {
    if (m.find('\n') == std::string::npos) refused.insert(m);
  }
  std::multiset<std::string> want;
  for (const auto& rel : kForeign) want.insert("failed to sync file " + rel + " to device: not a scanned file of the folder");
  EXPECT_EQ(refused, want);
  EXPECT_EQ(outsideOpened.Opened(), std::vector<std::string>{});
  auto opened = folderOpened.Opened();
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "late.txt"), 0) << "an unscanned file was opened";
  EXPECT_FALSE(fs::exists(stateDir_ + "/storage/" + kDest + "/stolen"));
  auto stored = ReadTree(StoredFolder(folder_, kDest));
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{"a.txt", "alpha\n"}, {"sub/b.txt", "beta\n"}}));
  EXPECT_TRUE(AgentServes());
}

}  // namespace
}  // namespace halvo::faults
