// Uploads under a shared limit, against a server that records when body
// bytes arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agent/remote/fake_webdav_server.h"
#include "agent/remote/upload_limiter.h"
#include "agent/remote/webdav_uploader.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace halvo::remote {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

UploadTimetable LimitOf(const std::string& text) {
  auto table = UploadTimetable::Parse(text);
  EXPECT_TRUE(table) << table.error().text();
  return table ? *table : UploadTimetable();
}

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

double SecondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// One upload on a thread of its own.
class BackgroundUpload {
 public:
  BackgroundUpload(const WebDavUploader& uploader, std::string localPath, std::string remotePath) {
    thread_ = std::jthread([this, &uploader, localPath, remotePath] {
      StatsGroup stats("limited");
      result_ = uploader.Upload(ctx_, localPath, remotePath, stats);
      done_.store(true);
    });
  }
  ~BackgroundUpload() { ctx_.Cancel(); }
  bool Done() const { return done_.load(); }
  void Cancel() { ctx_.Cancel(); }
  const Result<void>& result() const { return result_; }  // once Done()

 private:
  Context ctx_ = Context::Background().WithCancel();
  std::atomic<bool> done_{false};
  Result<void> result_;
  std::jthread thread_;
};

// The local clock of the timetable, set by the test.
struct TimeOfDayClock {
  std::atomic<int> secondOfDay{0};
  LocalClock AsClock() {
    return [this] { return WeekTime{0, secondOfDay.load()}; };
  }
};

class LimitedUploadTest : public ::testing::Test {
 public:
  testing::FakeWebdavServer server_;
  testing::TempDir local_;
  TimeOfDayClock clock_;
  std::shared_ptr<UploadLimiter> limiter_ = std::make_shared<UploadLimiter>(clock_.AsClock());
};

// At 64 KiB/s a 1 MiB file takes 16 s. A change once a sixteenth of it has
// arrived lets the rest through at once: the file ends within a second of
// the change, and until the change no more arrived than the limit allowed.
TEST_F(LimitedUploadTest, AChangeMidFileTakesEffectWithinASecond) {
  struct Case {
    const char* name;
    const char* table;
    std::function<void(LimitedUploadTest&)> change;
  };
  const Case kCases[] = {
      {"a new limit set", "64k", [](LimitedUploadTest& t) { t.limiter_->Set(LimitOf("off")); }},
      {"the timetable's next entry", "08:00,64k 09:00,off",
       [](LimitedUploadTest& t) { t.clock_.secondOfDay.store(9 * 3600); }},
  };
  constexpr int64_t kRate = 64 * 1024;
  const std::string content = Pattern(1 << 20);
  const std::string path = local_.WriteFile("big.bin", content);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    clock_.secondOfDay.store(8 * 3600 + 30 * 60);
    limiter_->Set(LimitOf(c.table));
    const int64_t before = server_.BodyBytes();
    WebDavUploader uploader(server_.URL(), limiter_);
    const auto started = Clock::now();
    BackgroundUpload upload(uploader, path, std::string("/") + c.name);
    ASSERT_TRUE(testing::Eventually([&] { return server_.BodyBytes() - before >= 64 * 1024; }));
    const auto changed = Clock::now();
    const int64_t atChange = server_.BodyBytes() - before;
    c.change(*this);
    ASSERT_TRUE(testing::Eventually([&] { return upload.Done(); }));
    ASSERT_TRUE(upload.result()) << upload.result().error().text();
    EXPECT_EQ(server_.File(std::string("/") + c.name), content);

    EXPECT_LT(atChange, static_cast<int64_t>(content.size()) / 2);
    EXPECT_LE(atChange, kRate / 10 + kRate * SecondsBetween(started, changed));
    const auto last = server_.Arrivals().back();
    EXPECT_EQ(last.bodyBytes - before, static_cast<int64_t>(content.size()));
    EXPECT_LT(last.at - changed, milliseconds(1000));
  }
}

// Small bodies go out with their request head once drawn, larger ones in
// pieces of a tenth of a second: at no moment has more arrived than the
// limit allows since the first upload began, and the whole cannot come
// sooner than the rate lets it.
TEST_F(LimitedUploadTest, BodiesOfAnySizeKeepToTheLimit) {
  constexpr int64_t kRate = 16 * 1024;
  limiter_->Set(LimitOf("16k"));
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 16; ++i) files.emplace_back("small" + std::to_string(i), Pattern(1024));
  files.emplace_back("larger", Pattern(6 * 1024));
  int64_t total = 0;
  for (const auto& [name, content] : files) total += static_cast<int64_t>(content.size());

  WebDavUploader uploader(server_.URL(), limiter_);
  const auto started = Clock::now();
  for (const auto& [name, content] : files) {
    StatsGroup stats("limited");
    ASSERT_TRUE(uploader.Upload(Context::Background(), local_.WriteFile(name, content), "/" + name, stats));
  }
  const auto ended = Clock::now();
  for (const auto& [name, content] : files) EXPECT_EQ(server_.File("/" + name), content) << name;
  for (const auto& a : server_.Arrivals()) {
    EXPECT_LE(a.bodyBytes, kRate / 10 + kRate * SecondsBetween(started, a.at));
  }
  EXPECT_GE(SecondsBetween(started, ended), static_cast<double>(total - kRate / 10) / kRate);
}

TEST_F(LimitedUploadTest, ACancelEndsAThrottledUploadAtOnce) {
  limiter_->Set(LimitOf("1k"));
  WebDavUploader uploader(server_.URL(), limiter_);
  BackgroundUpload upload(uploader, local_.WriteFile("big.bin", Pattern(1 << 20)), "/big.bin");
  ASSERT_TRUE(testing::Eventually([&] { return limiter_->Waiting() == 1; }));
  const auto canceled = Clock::now();
  upload.Cancel();
  ASSERT_TRUE(testing::Eventually([&] { return upload.Done(); }));
  EXPECT_LT(Clock::now() - canceled, milliseconds(1000));
  ASSERT_FALSE(upload.result());
  EXPECT_TRUE(upload.result().error().Is(Error::Kind::kCanceled)) << upload.result().error().text();
  EXPECT_FALSE(server_.File("/big.bin"));
}

}  // namespace
}  // namespace halvo::remote
