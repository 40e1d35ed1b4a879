// The Linux backend against the real kernel, in a temporary tree.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/watch/notifier.h"
#include "support/temp_dir.h"
#include "touch.h"

namespace halvo::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

void WriteAll(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

class InotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NotifierOptions options;
    options.writeInterval = 1h;  // bursts in these tests are never split by time
    auto n = NewNotifier(options);
    ASSERT_TRUE(n) << n.error().text();
    notifier_ = std::move(*n);
  }
  std::string P(const std::string& rel) const { return dir_.Join(rel); }

  // Events up to and including the first for `marker`, which the test
  // creates last: inotify keeps order, so nothing else is still coming.
  std::vector<Event> EventsUntil(const std::string& marker) {
    Touch(marker);
    std::vector<Event> got;
    Context ctx = Context::Background().WithTimeout(10s);
    for (;;) {
      Notice n = notifier_->Next(ctx);
      if (n.kind != Notice::Kind::kEvent) {
        ADD_FAILURE() << "no event for " << marker << "; notice kind " << static_cast<int>(n.kind) << " "
                      << n.error.text();
        return got;
      }
      if (n.event.path == marker) return got;
      got.push_back(n.event);
    }
  }

  TempDir dir_;
  std::unique_ptr<Notifier> notifier_;
};

TEST_F(InotifyTest, OperationsOfEntriesDirectlyInsideTheWatchedDirectory) {
  fs::create_directory(P("sub"));
  ASSERT_TRUE(notifier_->Add(dir_.path()));
  const std::string f = P("f"), g = P("g"), h = P("h");

  int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  WriteAll(fd, "one");
  ::close(fd);
  ::chmod(f.c_str(), 0600);
  fs::rename(f, g);
  Touch(h);
  // Two writes kept apart by another event, so the kernel cannot merge them:
  // the first is reported, the second only when the file is closed.
  fd = ::open(g.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  WriteAll(fd, "two");
  ::chmod(h.c_str(), 0600);
  WriteAll(fd, "three");
  ::close(fd);
  fs::remove(g);
  fs::create_directory(P("new"));
  dir_.WriteFile("sub/deep", "not reported: sub is not watched");

  EXPECT_THAT(EventsUntil(P("marker")),
              ElementsAre(Event{f, kCreate}, Event{f, kWrite}, Event{f, kChmod}, Event{f, kRename}, Event{g, kCreate},
                          Event{h, kCreate}, Event{g, kWrite}, Event{h, kChmod}, Event{g, kWrite},
                          Event{g, kRemove}, Event{P("new"), kCreate}));
}

long MaxQueuedEvents() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  long n = 0;
  in >> n;
  return n;
}

// With nobody reading, the backend's own queue fills, it stops draining the
// kernel's, and the kernel's overflow must come out as an overflow error.
TEST(InotifyOverflowTest, KernelQueueOverflowIsReported) {
  long limit = MaxQueuedEvents();
  if (limit <= 0 || limit > 100000) GTEST_SKIP() << "kernel event queue limit " << limit << " is too large to fill here";
  NotifierOptions options;
  options.eventCapacity = 16;
  auto notifier = NewNotifier(options);
  ASSERT_TRUE(notifier) << notifier.error().text();
  TempDir dir;
  ASSERT_TRUE((*notifier)->Add(dir.path()));
  for (long i = 0; i < limit + 1000; ++i) Touch(dir.Join(fmt::format("f{}", i)));

  Context ctx = Context::Background().WithTimeout(60s);
  for (;;) {
    Notice n = (*notifier)->Next(ctx);
    ASSERT_TRUE(n.kind == Notice::Kind::kEvent || n.kind == Notice::Kind::kError) << "no overflow reported";
    if (n.kind == Notice::Kind::kError) {
      EXPECT_TRUE(n.overflow);
      EXPECT_EQ(n.error.text(), "event queue overflow: changes were lost");
      return;
    }
  }
}

}  // namespace
}  // namespace halvo::watch
