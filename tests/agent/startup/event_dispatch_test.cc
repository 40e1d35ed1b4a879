/*
 * Exercises MessageBusSink, which queues events and publishes them from worker threads, against a
 * local bus whose answers can be held back. The first test floods the sink while the bus is silent
 * and checks that publishing does not block, the queue stays bounded and no begin or end event is
 * lost. The second changes a run's properties between publications and checks that each request
 * shows the values of its own moment. Both wake the bus and destroy the sink, which joins its
 * workers, before judging the requests.
 */
#include "agent/startup/event_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/events/catalogue.h"
#include "agent/events/property_map.h"
#include "apiclient/curl_doer.h"
#include "fakes/recording_server.h"
#include "support/eventually.h"
#include "support/log_capture.h"

#include <nlohmann/json.hpp>

namespace halvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Eventually;


// A message bus that takes every request and answers none until Wake().
class SilentThenAnsweringBus {
 public:
  SilentThenAnsweringBus() {
    server_.SetRoute([this](const testing::RecordedRequest&) -> std::optional<testing::CannedAnswer> {
      std::unique_lock lock(mu_);
      // Waiting releases mu_, so several requests can be held at once and Wake() can take the
      // lock. The 30 seconds bound the wait if nobody wakes the bus.
      cv_.wait_for(lock, 30s, [&] { return awake_; });
      return testing::CannedAnswer{};
    });
  }
  // Frees handlers that still wait before server_ is destroyed, so that stopping the server need
  // not sit out their 30 seconds, even when an assertion ended the test early.
  ~SilentThenAnsweringBus() { Wake(); }
  void Wake() {
    {
      std::lock_guard lock(mu_);
      awake_ = true;
    }
    cv_.notify_all();
  }
  testing::RecordingServer& Server() { return server_; }
  size_t Published(const std::string& eventName) const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.path.ends_with("/" + eventName);
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool awake_ = false;
  testing::RecordingServer server_;  // last: stopped before the rest goes
};

TEST(MessageBusSinkTest, ABusThatNeverAnswersHoldsNeitherMemoryNorTheRunsAndGetsEveryBeginAndEndLater) {
  testing::LogCapture log;
  SilentThenAnsweringBus bus;
  auto client = NewMessageBus(bus.Server().URL(), {}, {apiclient::WithHTTPClient(std::make_shared<apiclient::CurlDoer>())});
  ASSERT_TRUE(client) << client.error().text();
  (*client)->SetPublishTimeout(100ms);
  const EventQueueLimits limits{100, 1 << 20};
  auto sink = std::make_unique<MessageBusSink>(*client, 2, limits);

  constexpr int kRuns = 50;
  std::vector<Context> runs;
  size_t mostQueued = 0;
  // The loop publishes 50 * 43 = 2150 events. Waiting out the 100 ms publish timeout for each
  // would take 215 seconds, so the 5-second check below fails if publishing blocks on the bus.
  auto start = Clock::now();
  for (int r = 0; r < kRuns; ++r) {
    Context run = WithProperties(Context::Background(), {});
    PropertyMapFromContext(run)->Store(PropertyTypeClientFolderPath.Name, "/folder/" + std::to_string(r));
    runs.push_back(run);
    sink->Publish(run, EventTypeRunBackupBegin, {});
    for (int p = 0; p < 40; ++p) {
      sink->PublishNow(run, EventTypeRunBackupProgress, {});
      // Sampled after each progress event because the peak matters, not the final size; the bound
      // checked later is 100 + 2 * 50 = 200.
      mostQueued = std::max(mostQueued, sink->Queued());
    }
    sink->Publish(run, EventTypeRunBackupError, {{PropertyTypeMessage.Name, "failed to sync file x"}});
    sink->Publish(run, EventTypeRunBackupEnd, {});
    mostQueued = std::max(mostQueued, sink->Queued());
  }
  // Publishing never waited for the silent bus.
  EXPECT_LT(Clock::now() - start, 5s);
  // Bounded by the limit, plus the begin and end events that are never refused.
  EXPECT_LE(mostQueued, limits.events + 2 * kRuns);
  EXPECT_TRUE(Eventually([&] { return log.Err().find("failed to publish event") != std::string::npos; }, 20s));
  EXPECT_NE(log.Err().find("events of the backup of /folder/"), std::string::npos) << log.Err();

  bus.Wake();
  // Whatever was still queued reaches the bus now: every run's end, as the
  // queue kept them all.
  ASSERT_TRUE(Eventually([&] { return sink->Queued() == 0; }, 20s));
  sink.reset();  // joins the workers: every publication has ended
  // Exactly 50 means that none was dropped and none sent twice: a request that timed out is
  // counted too, so sending it again would push the number above 50.
  const size_t ends = bus.Published(EventTypeRunBackupEnd.Name);
  EXPECT_EQ(ends, static_cast<size_t>(kRuns)) << "end events that reached the bus (including timed-out ones)";
  EXPECT_EQ(bus.Published(EventTypeRunBackupBegin.Name), static_cast<size_t>(kRuns));
}

TEST(MessageBusSinkTest, EachEventCarriesTheRunsPropertiesAsTheyWereWhenItWasPublished) {
  SilentThenAnsweringBus bus;
  auto client = NewMessageBus(bus.Server().URL(), {}, {apiclient::WithHTTPClient(std::make_shared<apiclient::CurlDoer>())});
  ASSERT_TRUE(client) << client.error().text();
  auto sink = std::make_unique<MessageBusSink>(*client, 2);

  // The run moves on while the bus holds its events: every value it changes
  // later must not reach the events published before.
  Context run = WithProperties(Context::Background(), {});
  auto props = PropertyMapFromContext(run);
  props->Store(PropertyTypeClientFolderPath.Name, "/a");
  props->Store(PropertyTypeInProgress.Name, std::string("true"));
  sink->Publish(run, EventTypeRunBackupBegin, {});
  // The scan stage appears twice so that two progress events differ only in the remaining count,
  // 10 and then 9; both must arrive.
  const FolderBackupSessionStage kStages[] = {FolderBackupSessionStage::kScan, FolderBackupSessionStage::kScan,
                                              FolderBackupSessionStage::kServerCheck,
                                              FolderBackupSessionStage::kTransfer};
  for (size_t i = 0; i < std::size(kStages); ++i) {
    props->Store(PropertyTypeStage.Name, kStages[i]);
    props->Store(PropertyTypeRemainingCount.Name, std::to_string(10 - i));
    sink->Publish(run, EventTypeRunBackupProgress, {});
  }
  // Changed only after the begin and progress events were published, which must still say true.
  props->Store(PropertyTypeInProgress.Name, std::string("false"));
  sink->Publish(run, EventTypeRunBackupEnd, {});

  bus.Wake();
  ASSERT_TRUE(Eventually([&] { return bus.Server().Requests().size() == 6; }, 20s));
  sink.reset();
  std::vector<std::string> got;
  for (const auto& r : bus.Server().Requests()) {
    auto body = nlohmann::json::parse(r.body);
    std::string name = r.path.substr(r.path.rfind(':') + 1);
    // The begin event was published before any stage or count was stored, so its dashes show that
    // later values did not leak back into it. The exact list below also requires the requests to
    // arrive in the order of publication.
    got.push_back(name + " " + body.value("stage", "-") + " " + body.value("remaining_count", "-") + " " +
                  body.value("in_progress", "-"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"run_backup_begin - - true", "run_backup_progress scan 10 true",
                                           "run_backup_progress scan 9 true",
                                           "run_backup_progress server_check 8 true",
                                           "run_backup_progress transfer 7 true", "run_backup_end transfer 7 false"}));
}

}  // namespace
}  // namespace halvo
