// What every Notifier promises, run against each backend: the system's
// native one and the stat-walk poller.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>

#include "agent/watch/notifier.h"
#include "agent/watch/poll_notifier.h"
#include "support/temp_dir.h"
#include "touch.h"

namespace halvo::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

// Opens without O_CREAT, so the file must exist and the change is a write, not a creation. It
// returns void because the ASSERT macros leave the function with a plain return.
void Append(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// One backend under test; SetUp calls `make` for every test, so no notifier is shared between
// tests.
struct Backend {
  const char* name;
  std::function<std::unique_ptr<Notifier>()> make;
};

const Backend kBackends[] = {
    {"native",
     [] {
       NotifierOptions options;
       // Far longer than any test here, so the interval never runs out and timing cannot change
       // which writes are reported.
       options.writeInterval = 1h;
       auto n = NewNotifier(options);
       // A failure becomes a null pointer, which the assertion in SetUp turns into a test failure.
       return n ? std::move(*n) : nullptr;
     }},
    {"poller",
     [] {
       PollOptions options;
       options.interval = 0s;  // the test says when to look
       return std::unique_ptr<Notifier>(std::make_unique<PollNotifier>(options));
     }},
};

class NotifierContractTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    notifier_ = GetParam().make();
    ASSERT_TRUE(notifier_);
  }
  std::string P(const std::string& rel) const { return dir_.Join(rel); }

  // Lets a poller look now; the native notifier reports by itself.
  void Look() {
    // The cast gives null for the native notifier, which makes this a no-op there.
    if (auto* poller = dynamic_cast<PollNotifier*>(notifier_.get())) poller->PollOnce();
  }

  // Every event that the changes made so far give. `marker` is created last
  // in a watched directory: a native notifier keeps order, so once its event
  // is read nothing else is coming; a poller has queued all it found when
  // its look returns.
  std::vector<Event> EventsAfter(const std::string& marker) {
    Touch(marker);
    // The look must follow the creation of the marker, or a poller would not find it and the loop
    // below would run into its deadline.
    Look();
    std::vector<Event> got;
    // One deadline covers the whole loop rather than each event, so a steady stream of other
    // events cannot keep the test running.
    Context ctx = Context::Background().WithTimeout(10s);
    bool sawMarker = false;
    while (!sawMarker) {
      Notice n = notifier_->Next(ctx);
      if (n.kind != Notice::Kind::kEvent) {
        ADD_FAILURE() << "no event for " << marker << "; notice kind " << static_cast<int>(n.kind);
        return got;
      }
      if (n.event.path == marker) {
        sawMarker = true;
      } else {
        got.push_back(n.event);
      }
    }
    // A poller may have queued events after the marker's (by name order).
    while (dynamic_cast<PollNotifier*>(notifier_.get())) {
      // The context here is fresh, and 50 ms without an event counts as the end of the poller's
      // queue. The native notifier never enters this loop.
      Notice n = notifier_->Next(Context::Background().WithTimeout(50ms));
      if (n.kind != Notice::Kind::kEvent) break;
      got.push_back(n.event);
    }
    return got;
  }

  // Looks until the watch list is `want`, keeping the events seen.
  std::vector<Event> UntilListIs(const std::vector<std::string>& want) {
    Context ctx = Context::Background().WithTimeout(10s);
    std::vector<Event> got;
    while (!ctx.Done()) {
      Look();
      Notice notice = notifier_->Next(ctx.WithTimeout(20ms));
      if (notice.kind == Notice::Kind::kEvent) got.push_back(notice.event);
      // The list is compared only when no event arrived within 20 ms, so events already queued are
      // collected before the loop ends. If the list never matches, the deadline ends the loop and
      // the check below reports the difference.
      if (notice.kind != Notice::Kind::kEvent && notifier_->WatchList() == want) break;
    }
    EXPECT_EQ(notifier_->WatchList(), want);
    return got;
  }

  // Declared before the notifier, so it is destroyed after it and the watched tree outlives the
  // watcher.
  TempDir dir_;
  std::unique_ptr<Notifier> notifier_;
};

// `anyOf` is a mask and one common bit is enough: kRemove | kRename accepts an event with either
// operation.
bool Saw(const std::vector<Event>& events, const std::string& path, uint32_t anyOf) {
  return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.path == path && (e.ops & anyOf); });
}

TEST_P(NotifierContractTest, ReportsEachChangeOfTheEntriesDirectlyInside) {
  fs::create_directory(P("sub"));
  // These files exist before Add, so the changes made later are a write, a removal and a rename of
  // known entries, not creations.
  dir_.WriteFile("written", "one");
  dir_.WriteFile("removed", "x");
  dir_.WriteFile("renamed", "x");
  ASSERT_TRUE(notifier_->Add(dir_.path()));

  Touch(P("created"));
  Append(P("written"), "two");
  fs::remove(P("removed"));
  fs::rename(P("renamed"), P("renamed-to"));
  fs::create_directory(P("newdir"));
  dir_.WriteFile("sub/deep", "not reported: sub is not watched");

  // The tilde sorts after the letters, so a poller that queues by name puts this marker behind the
  // other entries.
  auto got = EventsAfter(P("~marker"));
  EXPECT_TRUE(Saw(got, P("created"), kCreate));
  EXPECT_TRUE(Saw(got, P("written"), kWrite));
  EXPECT_TRUE(Saw(got, P("removed"), kRemove));
  // Backends may differ on the old name of a renamed file, as a removal or as a rename; the new
  // name must appear as a creation in both.
  EXPECT_TRUE(Saw(got, P("renamed"), kRemove | kRename));
  EXPECT_TRUE(Saw(got, P("renamed-to"), kCreate));
  EXPECT_TRUE(Saw(got, P("newdir"), kCreate));
  // This is what catches sub/deep: its parent is sub, not the watched directory, so an event for
  // it would fail here.
  for (const auto& e : got) {
    EXPECT_EQ(fs::path(e.path).parent_path(), fs::path(dir_.path())) << EventText(e);
  }
}

TEST_P(NotifierContractTest, WatchListKeepsPathsAsAdded) {
  fs::create_directories(P("a/b"));
  // The extra "/./" and the trailing slash must come back unchanged from WatchList, and Remove is
  // given the same spelling.
  const std::string unclean = dir_.path() + "/./a/";
  ASSERT_TRUE(notifier_->Add(unclean));
  ASSERT_TRUE(notifier_->Add(P("a/b")));
  EXPECT_THAT(notifier_->WatchList(), ElementsAre(unclean, P("a/b")));
  ASSERT_TRUE(notifier_->Remove(unclean));
  EXPECT_THAT(notifier_->WatchList(), ElementsAre(P("a/b")));
}

TEST_P(NotifierContractTest, AddAndRemoveFailures) {
  auto add = notifier_->Add(P("missing"));
  ASSERT_FALSE(add);
  // This is the system's text for ENOENT alone, without the path that was asked for.
  EXPECT_EQ(add.error().text(), "No such file or directory");
  EXPECT_TRUE(add.error().Is(Error::Kind::kNotFound));
  auto rm = notifier_->Remove(P("never-added"));
  ASSERT_FALSE(rm);
  EXPECT_TRUE(rm.error().Is(Error::Kind::kNotWatched));
  EXPECT_THAT(notifier_->WatchList(), IsEmpty());
}

TEST_P(NotifierContractTest, RemovedWatchReportsNothingMore) {
  fs::create_directory(P("quiet"));
  ASSERT_TRUE(notifier_->Add(P("quiet")));
  ASSERT_TRUE(notifier_->Add(dir_.path()));
  ASSERT_TRUE(notifier_->Remove(P("quiet")));
  Touch(P("quiet/x"));
  // Creating x also changes the modification time of quiet, which is an entry of the still watched
  // parent. The empty result requires that this is not reported either.
  EXPECT_THAT(EventsAfter(P("marker")), IsEmpty());
}

// A watched directory that goes away leaves the list; its watched parent
// reports the removal, and an unwatched parent leaves the report to the
// directory itself.
TEST_P(NotifierContractTest, DeletedDirectoryLeavesTheList) {
  fs::create_directories(P("top/child"));
  ASSERT_TRUE(notifier_->Add(P("top")));
  ASSERT_TRUE(notifier_->Add(P("top/child")));
  fs::remove(P("top/child"));
  // Waiting for the list first lets the backend notice the deletion; the marker then flushes what
  // is left. The directory was watched itself and through its parent, yet exactly one removal may
  // come out.
  auto got = UntilListIs({P("top")});
  auto rest = EventsAfter(P("top/marker"));
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_THAT(got, ElementsAre(Event{P("top/child"), kRemove}));
  // The watch was dropped without a call to Remove, so removing it now fails as if it had never
  // been added.
  auto rm = notifier_->Remove(P("top/child"));
  ASSERT_FALSE(rm);
  EXPECT_TRUE(rm.error().Is(Error::Kind::kNotWatched));

  fs::remove_all(P("top"));
  // Deleting the tree also removes the marker file, whose events may come too, so only the
  // presence of the removal of top is checked.
  EXPECT_TRUE(Saw(UntilListIs({}), P("top"), kRemove));
}

TEST_P(NotifierContractTest, CloseEndsTheQueuesAndWakesAWaitingReader) {
  ASSERT_TRUE(notifier_->Add(dir_.path()));
  auto reader = std::async(std::launch::async, [&] { return notifier_->Next(Context::Background()).kind; });
  ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  notifier_->Close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), Notice::Kind::kClosed);
  // A read after Close returns at once, even with a context that never ends.
  EXPECT_EQ(notifier_->Next(Context::Background()).kind, Notice::Kind::kClosed);
  EXPECT_FALSE(notifier_->Add(dir_.path()));
  notifier_->Close();  // again: no effect
}

TEST_P(NotifierContractTest, CancelWakesAWaitingReader) {
  // Nothing is watched here, so no file event can end the wait and only the cancellation can.
  Context ctx = Context::Background().WithCancel();
  auto reader = std::async(std::launch::async, [&] { return notifier_->Next(ctx).kind; });
  ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  ctx.Cancel();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), Notice::Kind::kCanceled);
}

// The backend's name becomes the end of the test's name, so a new entry in the table needs a
// unique name of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Backends, NotifierContractTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace halvo::watch
