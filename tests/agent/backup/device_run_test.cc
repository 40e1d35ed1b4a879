// Real runs against the development device, and against nginx's WebDAV as
// the transfer endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "agent/backup/backup_service.h"
#include "agent/events/property_map.h"
#include "agent/remote/nginx_dav_server.h"
#include "agent/remote/webdav_ports.h"
#include "fakes/recording_event_sink.h"
#include "simulator.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

class DeviceRunTest : public ::testing::Test {
 protected:
  // With the default port the files end up below state_/storage; the nginx test passes nginx's
  // port instead and finds them in nginx's data root.
  void StartDevice(int transferPort = 0) {
    device_sim::Options o;
    o.stateDir = state_.path();
    o.transferPort = transferPort;
    auto sim = device_sim::Simulator::Start(o);
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    // The gateway's port is asked of the running simulator, so the client can be built only after
    // the start has succeeded.
    auto client = proxy::NewClientWithResponses("http://127.0.0.1:" + std::to_string(sim_->ports().gateway) + "/v2/files");
    ASSERT_TRUE(client);
    BackupService::Options opts;
    opts.deviceID = "dev";
    opts.proxyClient = *client;
    opts.events = events_;
    opts.settings = RunSettings{"client-1", "desk", "linux", "127.0.0.1", 4, 4};
    service_ = std::make_shared<BackupService>(std::move(opts));
  }

  // A tree with nested folders, hidden files and names with blanks and
  // non-ASCII letters; one file is large enough to take several reads.
  std::map<std::string, std::string> MakeTree() {
    std::string big;
    // 251 is prime, so the pattern (0, 131, 11, 142, ...) repeats only every 251 bytes. That never
    // lines up with power-of-two read sizes, so a lost or swapped block changes the content.
    for (int i = 0; i < 3'000'000; ++i) big += static_cast<char>((i * 131) % 251);
    std::map<std::string, std::string> files = {
        {"top.txt", "top"},
        {".hidden", "dot file"},
        {"a b/c d.txt", "blanks"},
        {"Ünïcödé/ñame €.txt", "non-ascii"},
        {"deep/er/and/deeper/leaf.bin", big},
        {"empty.txt", ""},
    };
    for (const auto& [rel, content] : files) folder_.WriteFile(rel, content);
    return files;
  }

  // The tests read the end event as soon as this returns, so they count on the run being over by
  // then.
  Result<void> Run() {
    return service_->StartBackupAndSync(WithProperties(Context::Background(), {}), folder_.path(), "/Backup", true,
                                        false);
  }

  // Gives an empty map when no run has ended, so a lookup such as LastEnd()["stage"] yields an
  // empty string and the expectation fails readably.
  std::map<std::string, std::string> LastEnd() const {
    auto ends = events_->Named("client:run_backup_end");
    return ends.empty() ? std::map<std::string, std::string>{} : ends.back().properties;
  }

  // Tells a file stored anew from one left in place, which equal content cannot show. A missing
  // file gives 0.
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  testing::LogCapture log_;
  TempDir state_;
  TempDir folder_;
  std::shared_ptr<testing::RecordingEventSink> events_ = std::make_shared<testing::RecordingEventSink>();
  std::unique_ptr<device_sim::Simulator> sim_;
  std::shared_ptr<BackupService> service_;
};

TEST_F(DeviceRunTest, EveryFileArrivesThenOnlyChangesAreSentAgain) {
  StartDevice();
  auto files = MakeTree();
  EXPECT_FALSE(remote::KnownWebDavPort(*service_->agentState(), "dev")) << "learned at the first run";
  auto first = Run();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(remote::KnownWebDavPort(*service_->agentState(), "dev").value(), sim_->ports().webdav);
  std::string backupPath = LastEnd()["backup_folder_path"];
  ASSERT_FALSE(backupPath.empty());
  EXPECT_EQ(LastEnd()["stage"], "transfer");
  fs::path stored = fs::path(state_.path()) / "storage" / fs::path(backupPath).relative_path();
  std::map<std::string, ino_t> inodes;
  for (const auto& [rel, content] : files) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(ReadFile((stored / rel).string()), content);
    inodes[rel] = Inode((stored / rel).string());
  }

  // Nothing changed: the device wants nothing, and names no port; the one
  // learned before stays.
  auto second = Run();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(remote::KnownWebDavPort(*service_->agentState(), "dev").value(), sim_->ports().webdav);
  EXPECT_EQ(LastEnd()["stage"], "server_check");
  EXPECT_NE(log_.Out().find("empty file transfer list returned from remote service"), std::string::npos);

  // One file changed: it alone is stored anew.
  folder_.WriteFile("a b/c d.txt", "blanks, changed");
  auto third = Run();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(ReadFile((stored / "a b/c d.txt").string()), "blanks, changed");
  for (const auto& [rel, inode] : inodes) {
    SCOPED_TRACE(rel);
    if (rel == "a b/c d.txt") EXPECT_NE(Inode((stored / rel).string()), inode);
    else EXPECT_EQ(Inode((stored / rel).string()), inode);
  }
  EXPECT_EQ(LastEnd()["remaining_count"], "0");
  EXPECT_TRUE(events_->Named("client:run_backup_error").empty());
}

TEST_F(DeviceRunTest, NginxAsTheTransferEndpointCreatesFoldersAsItAsks) {
  if (auto why = testing::NginxDavServer::MissingReason()) GTEST_SKIP() << *why;
  // Must be up before the device starts, because the device is given its port.
  testing::NginxDavServer nginx;
  ASSERT_EQ(nginx.StartError(), "");
  StartDevice(nginx.Port());
  auto files = MakeTree();
  auto r = Run();
  ASSERT_TRUE(r) << r.error().text();
  std::string backupPath = LastEnd()["backup_folder_path"];
  // None of the tree's folders are made here beforehand, so finding the nested files also shows
  // that their parents were created during the transfer.
  fs::path stored = fs::path(nginx.DataRoot()) / fs::path(backupPath).relative_path();
  for (const auto& [rel, content] : files) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(ReadFile((stored / rel).string()), content);
  }
}

}  // namespace
}  // namespace halvo
