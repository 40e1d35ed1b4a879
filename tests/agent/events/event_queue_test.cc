/*
 * Tests the bounded queue that holds events until they are published. Push takes an event and may
 * return a report of what its run has lost; Pop hands out the next event whose run has none in
 * hand, and Done frees the run for its next one. When the limit on count or bytes is reached,
 * progress events give way first, then errors are refused, while begins and ends are still taken.
 * The tests tag their events and compare the order in which they come out.
 */
#include "agent/events/event_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/events/catalogue.h"
#include "agent/events/property_map.h"

namespace halvo {
namespace {

// A run: its context carries a property map of its own.
Context RunContext(const std::string& folder) {
  Context ctx = WithProperties(Context::Background(), {});
  PropertyMapFromContext(ctx)->Store(PropertyTypeClientFolderPath.Name, folder);
  return ctx;
}

// An empty tag leaves the property out, and Drain then shows nothing after the colon.
QueuedEvent Event(const Context& run, const message_bus::EventType& type, const std::string& tag = "") {
  std::map<std::string, std::string> extra;
  if (!tag.empty()) extra["tag"] = tag;
  return EventOf(run, type, extra);
}

// "<event name without the prefix>:<tag>" of everything queued, in order.
std::vector<std::string> Drain(BoundedEventQueue& q) {
  std::vector<std::string> out;
  while (auto e = q.Pop()) {
    std::string name = e->type->Name.substr(e->type->Name.rfind('_') + 1);
    auto tag = e->properties.find("tag");
    out.push_back(name + ":" + (tag == e->properties.end() ? "" : tag->second));
    q.Done(*e);
  }
  return out;
}

TEST(BoundedEventQueueTest, UnderItsLimitsEveryEventLeavesInOrder) {
  BoundedEventQueue q(EventQueueLimits{10, 1 << 20});
  Context a = RunContext("/a");
  EXPECT_FALSE(q.Push(Event(a, EventTypeRunBackupBegin)));
  q.Push(Event(a, EventTypeRunBackupProgress, "1"));
  q.Push(Event(a, EventTypeRunBackupProgress, "2"));
  q.Push(Event(a, EventTypeRunBackupError, "e"));
  EXPECT_FALSE(q.Push(Event(a, EventTypeRunBackupEnd)));
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"begin:", "progress:1", "progress:2", "error:e", "end:"}));
  // The byte count must return to exactly zero, or the queue would slowly fill up with events that
  // have left.
  EXPECT_EQ(q.bytes(), 0u);
}

// Run a has two events queued and b one. While a1 is in hand Pop passes over a2 and gives b1; then
// Ready is false although a2 is still queued.
TEST(BoundedEventQueueTest, ARunsNextEventWaitsUntilItsPreviousOneIsDone) {
  BoundedEventQueue q;
  Context a = RunContext("/a"), b = RunContext("/b");
  q.Push(Event(a, EventTypeRunBackupError, "a1"));
  q.Push(Event(a, EventTypeRunBackupEnd, "a2"));
  q.Push(Event(b, EventTypeRunBackupBegin, "b1"));
  auto first = q.Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->properties["tag"], "a1");
  auto second = q.Pop();  // a's end waits: b goes first
  ASSERT_TRUE(second);
  EXPECT_EQ(second->properties["tag"], "b1");
  EXPECT_FALSE(q.Ready());
  EXPECT_FALSE(q.Pop());
  q.Done(*first);
  ASSERT_TRUE(q.Ready());
  EXPECT_EQ(q.Pop()->properties["tag"], "a2");
}

// In each row progress:1 is what goes, and the new event joins at the end instead of taking the
// freed place.
TEST(BoundedEventQueueTest, WhenFullProgressGivesWayFirst) {
  struct Case {
    const char* name;
    const message_bus::EventType* incoming;
    bool sameRun;
    std::vector<std::string> want;
  };
  // The queue holds begin(a), progress:1(a), progress:2(b), error:x(a) and is full.
  const Case kCases[] = {
      {"a newer progress of a run replaces its queued one", &EventTypeRunBackupProgress, true,
       {"begin:", "progress:2", "error:x", "progress:new"}},
      {"another run's progress pushes out the oldest progress", &EventTypeRunBackupProgress, false,
       {"begin:", "progress:2", "error:x", "progress:new"}},
      {"an error pushes out the oldest progress", &EventTypeRunBackupError, true,
       {"begin:", "progress:2", "error:x", "error:new"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BoundedEventQueue q(EventQueueLimits{4, 1 << 20});
    Context a = RunContext("/a"), b = RunContext("/b"), other = RunContext("/c");
    q.Push(Event(a, EventTypeRunBackupBegin));
    q.Push(Event(a, EventTypeRunBackupProgress, "1"));
    q.Push(Event(b, EventTypeRunBackupProgress, "2"));
    q.Push(Event(a, EventTypeRunBackupError, "x"));
    q.Push(Event(c.sameRun ? a : other, *c.incoming, "new"));
    EXPECT_EQ(q.size(), 4u);
    EXPECT_EQ(Drain(q), c.want);
  }
}

// The limit is 3, yet six events come out: the begin and two errors fill the queue, and a begin
// and two ends are taken on top.
TEST(BoundedEventQueueTest, AFullQueueOfBeginsAndErrorsRefusesErrorsButNeverABeginOrAnEnd) {
  BoundedEventQueue q(EventQueueLimits{3, 1 << 20});
  Context a = RunContext("/home/u/a"), b = RunContext("/home/u/b");
  q.Push(Event(a, EventTypeRunBackupBegin));
  q.Push(Event(a, EventTypeRunBackupError, "1"));
  q.Push(Event(a, EventTypeRunBackupError, "2"));
  q.Push(Event(a, EventTypeRunBackupError, "3"));     // refused
  q.Push(Event(a, EventTypeRunBackupProgress, "p"));  // refused: nothing to give way
  q.Push(Event(b, EventTypeRunBackupBegin));          // taken over the limit
  // The third error and the progress event make the count of 2, reported to run a at its end.
  auto dropped = q.Push(Event(a, EventTypeRunBackupEnd));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->clientFolderPath, "/home/u/a");
  EXPECT_EQ(dropped->count, 2u);
  // Run b lost nothing, and a's count was reported once.
  EXPECT_FALSE(q.Push(Event(b, EventTypeRunBackupEnd)));
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"begin:", "error:1", "error:2", "begin:", "end:", "end:"}));
}

// Each message has 10 KiB, so at most six fit into 64 KiB.
TEST(BoundedEventQueueTest, TheByteLimitCountsTheEventsTexts) {
  BoundedEventQueue q(EventQueueLimits{1000, 64 << 10});
  Context a = RunContext("/a");
  const std::string message(10 << 10, 'm');
  for (int i = 0; i < 20; ++i) {
    q.Push(EventOf(a, EventTypeRunBackupError, {{PropertyTypeMessage.Name, message}}));
  }
  EXPECT_LE(q.bytes(), 64u << 10);
  EXPECT_LT(q.size(), 7u);
  auto dropped = q.Push(Event(a, EventTypeRunBackupEnd));
  ASSERT_TRUE(dropped);
  // The end has joined the queue by now, hence the minus one. If six errors were kept, the size is
  // 7 and the count 20 - 6 = 14.
  EXPECT_EQ(dropped->count, 20 - (q.size() - 1));
}

}  // namespace
}  // namespace halvo
