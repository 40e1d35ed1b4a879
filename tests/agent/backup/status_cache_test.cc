// The listing keeps its records while nothing they are made of changes:
// each kind of change must reach the next listing, and what did not change
// stays the same record.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <mutex>

#include "agent/events/property_map.h"
#include "backup_fixture.h"
#include "support/eventually.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::CannedAnswer;
using testing::Json;
using testing::RecordedRequest;

// Holds two configured folders, a and b, and a device whose answer a test can replace. The cases
// change something about a and then look whether b's record is still the same object, so nothing b
// is made of may change after Start. The using declarations make base members reachable from the
// lambdas in kCases, which are not members of the fixture.
class ListingCacheFixture : public testing::BackupFixture {
 public:
  // For the cases' changes.
  using BackupFixture::configStore_;
  using BackupFixture::Configure;
  using BackupFixture::data_;
  using BackupFixture::Peer;

  void SetUp() override {
    BackupFixture::SetUp();
    device_.SetRoute([this](const RecordedRequest& r) -> std::optional<CannedAnswer> {
      if (r.method != "GET" || r.path != "/v2/files/backup/client-1") return std::nullopt;
      // A refresh can ask for the list while a test is replacing it, so this side and
      // SetDeviceCount both take mu_.
      std::lock_guard lock(mu_);
      return list_;
    });
    // The paths come first because SetDeviceCount writes a_ and b_ into its JSON. The creation
    // times 100 and 200 list a before b, and leave third place to a folder configured with 300.
    a_ = data_.Join("a");
    b_ = data_.Join("b");
    for (const auto& p : {a_, b_}) std::filesystem::create_directories(p);
    Configure(a_, "/cfg/a", false, 100);
    Configure(b_, "/cfg/b", false, 200);
    SetDeviceCount(3);
  }

  // A service that refreshes the device's records at every listing, or only
  // at the first, with both folders scanned once the records are in (a
  // scanned folder without them would be marked out of step).
  void Start(bool deviceRefreshes) {
    // The interval is set before Rebuild so that the new service starts with it. A zero interval
    // makes each listing ask the device again; with 1h the first refresh is the only one that
    // falls within the test.
    deviceRefreshInterval_ = deviceRefreshes ? std::chrono::steady_clock::duration{} : 1h;
    Rebuild();
    ListAfterRefresh();
    Peer().SetFolderStats(a_, 3, 30);
    Peer().SetFolderStats(b_, 4, 40);
  }

  // The device's records of both folders, in step with their scans unless
  // a's count is said otherwise.
  void SetDeviceCount(int aCount) {
    std::lock_guard lock(mu_);
    // Only a's count varies. The size 30 and b's 4 and 40 equal the scan figures Start sets, so a
    // count of 3 is in step with the scan, while 2 or 5 makes a differ from it.
    list_ = Json(200, R"({"data":[
      {"client_folder_path":")" + a_ + R"(","backup_folder_path":"/dev/a","backup_folder_count":)" +
                          std::to_string(aCount) + R"(,"backup_folder_size":30},
      {"client_folder_path":")" + b_ + R"(","backup_folder_path":"/dev/b","backup_folder_count":4,"backup_folder_size":40}]})");
  }

  int DeviceGets() const {
    int gets = 0;
    for (const auto& r : device_.Requests()) gets += r.method == "GET";
    return gets;
  }

  // A listing after the device's records of this moment were installed.
  void ListAfterRefresh() {
    // Waiting for idle first keeps a refresh already under way, which may carry an older answer,
    // from being taken for the new one. With the 1h interval this works for the first listing of a
    // service only: the next refresh counts as calling while it waits for its hour.
    ASSERT_TRUE(halvo::testing::Eventually([&] { return !Peer().IsCallingRemoteBackups(); }));
    const int gets = DeviceGets();
    ASSERT_TRUE(service_->Listing());
    // Both conditions are needed. Idle alone also holds before the refresh has begun, and the GET
    // alone is counted before its answer is installed.
    ASSERT_TRUE(halvo::testing::Eventually([&] { return DeviceGets() > gets && !Peer().IsCallingRemoteBackups(); }));
  }

  std::shared_ptr<const FolderListing> List() {
    auto listing = service_->Listing();
    EXPECT_TRUE(listing) << listing.error().text();
    // A failed listing is reported above and replaced by an empty one, so callers can go on
    // without a null check.
    return listing ? *listing : std::make_shared<const FolderListing>();
  }

  // Returns the shared pointer itself, not a copy of the record, so that two results can be
  // compared for being the same object. It is null when the path is not listed.
  static std::shared_ptr<const ListedFolder> Find(const FolderListing& listing, const std::string& path) {
    for (const auto& f : listing.folders) {
      if (f->record.ClientFolderPath == path) return f;
    }
    return nullptr;
  }

  // A run of folder a, as the run registers it.
  std::shared_ptr<PropertyMap> StartRun() {
    // The property map and the progress stay shared with the registered session, so a case can
    // change a running session from outside without registering it again. The 7 is the number the
    // case that ends the run passes to RemoveSession.
    auto props = std::make_shared<PropertyMap>();
    props->Store("stage", FolderBackupSessionStage::kTransfer);
    props->Store("remaining_count", std::string("9"));
    progress_ = std::make_shared<RunProgress>();
    progress_->StartTransfer(3000, 2);
    Peer().RegisterSession(a_, BackupSession{[] {}, props, 7, progress_});
    return props;
  }

  std::string a_, b_;
  std::shared_ptr<RunProgress> progress_;
  std::mutex mu_;
  CannedAnswer list_;
};

// One kind of change and what it must show. The order is before, two listings that must be the
// same object, change, a device refresh if asked for, then check on the listing that follows.
struct Case {
  const char* name;
  // The device's records are refreshed at every listing (the others list
  // from one refresh only, so that nothing but the change is new).
  bool deviceRefreshes;
  std::function<void(ListingCacheFixture&)> before;  // may be empty
  std::function<void(ListingCacheFixture&)> change;
  // What the listing after the change shows; `a` is null when folder a is
  // not listed.
  std::function<void(const FolderListing& listing, const ListedFolder* a)> check;
  // Folder b's record is still the one of the listing before.
  bool bShared = true;
};

// GoogleTest finds this by its name and prints the case's name in failure messages instead of the
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ListingCacheTest : public ListingCacheFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(ListingCacheTest, EachChangeReachesTheNextListingAndTheRestStaysShared) {
  const Case& c = GetParam();
  Start(c.deviceRefreshes);
  if (c.before) c.before(*this);
  // Listing twice proves that the records are kept at all; without that, the later check for a new
  // listing would pass for a service that builds each one afresh. Where the device is refreshed at
  // every listing, the same records coming in again must not count as a change either.
  auto first = List();
  auto again = List();
  ASSERT_EQ(first.get(), again.get()) << "nothing changed: the same listing";
  ASSERT_EQ(first->folders.size(), 2u);

  c.change(*this);
  if (c.deviceRefreshes) ListAfterRefresh();
  auto after = List();
  EXPECT_NE(after.get(), first.get());
  // The local shared pointer keeps a's record alive while check looks at it through the plain one.
  auto a = Find(*after, a_);
  c.check(*after, a.get());
  if (c.bShared) {
    // This compares pointers, not contents: a record for b built again with equal values would
    // fail here.
    EXPECT_EQ(Find(*after, b_), Find(*first, b_)) << "folder b did not change";
  }
}

const Case kCases[] = {
    {"a setting", false, nullptr,
     [](ListingCacheFixture& t) {
       FolderBackup record;
       record.ClientFolderPath = t.a_;
       record.BackupFolderPath = "/cfg/a";
       record.Paused = true;
       ASSERT_TRUE(t.configStore_->Update(testing::kDevice, record));
     },
     [](const FolderListing&, const ListedFolder* a) {
       ASSERT_TRUE(a);
       EXPECT_EQ(a->record.Paused, true);
     }},
    {"a folder added", false, nullptr,
     [](ListingCacheFixture& t) {
       std::filesystem::create_directories(t.data_.Join("c"));
       t.Configure(t.data_.Join("c"), "/cfg/c", false, 300);
     },
     [](const FolderListing& listing, const ListedFolder*) {
       // The creation time 300 is later than a's 100 and b's 200, so the added folder is at index
       // 2.
       ASSERT_EQ(listing.folders.size(), 3u);
       EXPECT_EQ(listing.folders[2]->record.BackupFolderPath, "/cfg/c");
     }},
    {"a folder removed", false, nullptr, [](ListingCacheFixture& t) { t.configStore_->Forget(testing::kDevice, t.a_); },
     [](const FolderListing& listing, const ListedFolder* a) {
       EXPECT_FALSE(a);
       EXPECT_EQ(listing.folders.size(), 1u);
     },
     false},
    {"scan figures", false, nullptr, [](ListingCacheFixture& t) { t.Peer().SetFolderStats(t.a_, 7, 70); },
     [](const FolderListing&, const ListedFolder* a) {
       ASSERT_TRUE(a);
       EXPECT_EQ(a->record.ClientFolderCount, 7);
       EXPECT_EQ(a->record.ClientFolderSize, 70);
     }},
    {"scan figures forgotten", false, nullptr, [](ListingCacheFixture& t) { t.Peer().ForgetFolderStats(t.a_); },
     [](const FolderListing&, const ListedFolder* a) {
       ASSERT_TRUE(a);
       // -1 says there are no scan figures for a folder that exists. A folder that is not on disk
       // shows -2 instead.
       EXPECT_EQ(a->record.ClientFolderCount, -1);
       EXPECT_EQ(a->record.ClientFolderSize, -1);
     }},
    {"the device's records", true, nullptr, [](ListingCacheFixture& t) { t.SetDeviceCount(5); },
     [](const FolderListing&, const ListedFolder* a) {
       ASSERT_TRUE(a);
       EXPECT_EQ(a->record.BackupFolderCount, 5);
     }},
    {"a run begins", false, nullptr, [](ListingCacheFixture& t) { t.StartRun(); },
     [](const FolderListing&, const ListedFolder* a) {
       ASSERT_TRUE(a);
       EXPECT_EQ(a->record.InProgress, true);
       ASSERT_TRUE(a->record.Session);
       EXPECT_EQ(a->record.Session->Stage, FolderBackupSessionStage::kTransfer);
       EXPECT_EQ(a->record.Session->RemainingCount, 9);
     }},
    {"a run ends", false, [](ListingCacheFixture& t) { t.StartRun(); },
     [](ListingCacheFixture& t) { t.Peer().RemoveSession(t.a_, 7); },
     [](const FolderListing&, const ListedFolder* a) {
       ASSERT_TRUE(a);
       EXPECT_EQ(a->record.InProgress, false);
       EXPECT_FALSE(a->record.Session);
     }},
    {"a run's live values", false, [](ListingCacheFixture& t) { t.StartRun(); },
     [](ListingCacheFixture& t) {
       // The values are written into the map the session already holds, with no call that tells
       // the listing. The next listing has to notice the change in the map itself.
       t.Peer().SessionProperties(t.a_)->Store("remaining_count", std::string("5"));
       t.Peer().SessionProperties(t.a_)->Store("speed", std::string("2048"));
     },
     [](const FolderListing&, const ListedFolder* a) {
       ASSERT_TRUE(a && a->record.Session);
       EXPECT_EQ(a->record.Session->RemainingCount, 5);
       EXPECT_EQ(a->record.Session->Speed, 2048.0f);
     }},
    {"a run's bytes sent", false, [](ListingCacheFixture& t) { t.StartRun(); },
     [](ListingCacheFixture& t) { t.progress_->Uploaded(1000); },
     [](const FolderListing&, const ListedFolder* a) {
       ASSERT_TRUE(a && a->record.Session);
       // 3000 bytes to transfer less the 1000 uploaded leaves 2000. Only the progress object
       // changed here; the property map is as it was at the first listing.
       EXPECT_EQ(a->record.Session->RemainingSize, 2000);
       EXPECT_EQ(a->record.Session->TotalSize, 3000);
     }},
    {"a run's outcome", false, nullptr,
     [](ListingCacheFixture& t) { t.Peer().ListingRunEnded(t.a_, "cid-1", Error("device gone")); },
     [](const FolderListing&, const ListedFolder* a) {
       ASSERT_TRUE(a);
       EXPECT_EQ(a->record.LastBackupSucceeded, false);
       EXPECT_TRUE(a->record.LastBackupTime);
       EXPECT_TRUE(a->record.BehindSince);
     }},
    {"a change under the folder", false, nullptr,
     [](ListingCacheFixture& t) { t.Peer().ListingFolderChanged(t.a_); },
     [](const FolderListing&, const ListedFolder* a) {
       ASSERT_TRUE(a);
       EXPECT_TRUE(a->record.BehindSince);
     }},
    {"the folder gone from disk", false, nullptr,
     [](ListingCacheFixture& t) { std::filesystem::remove(t.a_); },
     [](const FolderListing&, const ListedFolder* a) {
       ASSERT_TRUE(a);
       // Nothing tells the service about the removal, so the listing has to look at the disk
       // itself even when it has kept records. The folder is empty, which lets remove delete it.
       EXPECT_EQ(a->record.ClientFolderCount, -2);
       EXPECT_EQ(a->record.ClientFolderSize, -2);
     }},
    {"the folder back on disk", false, [](ListingCacheFixture& t) { std::filesystem::remove(t.a_); },
     [](ListingCacheFixture& t) { std::filesystem::create_directories(t.a_); },
     [](const FolderListing&, const ListedFolder* a) {
       ASSERT_TRUE(a);
       // The scan figures from Start outlast the folder's absence: 3 and 30 are shown again
       // without a new scan.
       EXPECT_EQ(a->record.ClientFolderCount, 3);
       EXPECT_EQ(a->record.ClientFolderSize, 30);
     }},
};

// The periodic trigger takes a folder's out-of-step mark; a listing served
// from kept records must mark the folder again, as one built afresh does.
TEST_F(ListingCacheFixture, AListingFromKeptRecordsMarksAFolderOutOfStepAgain) {
  // Must come before Start, whose one refresh within the hour brings these records in. The device
  // then says 2 files where the scan says 3, so a is out of step and b is not.
  SetDeviceCount(2);
  Start(false);
  List();  // makes the folder behind, which the next listing shows
  auto first = List();
  ASSERT_TRUE(Peer().RemoteChangeMark(a_));
  EXPECT_FALSE(Peer().RemoteChangeMark(b_));
  const auto behindSince = Find(*first, a_)->record.BehindSince;
  ASSERT_TRUE(behindSince) << "a device difference makes the folder behind";
  Peer().ClearRemoteChangeMark(a_);
  // Moving the clock between clearing and listing gives the new mark another time than the first,
  // so the comparison with Now() shows that this listing set it.
  AdvanceClock(5s);
  auto again = List();
  ASSERT_EQ(again.get(), first.get());
  auto mark = Peer().RemoteChangeMark(a_);
  ASSERT_TRUE(mark);
  EXPECT_EQ(*mark, Now()) << "marked by this listing";
  EXPECT_EQ(Find(*again, a_)->record.BehindSince, behindSince);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ListingCacheTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           std::string name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and wants each one unique, so two cases may not differ in
                           // spaces or punctuation alone: "a run's bytes sent" becomes
                           // "arunsbytessent". The cast is needed because isalnum is undefined for
                           // negative char values.
                           for (const char* p = param.param.name; *p; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

}  // namespace
}  // namespace halvo
