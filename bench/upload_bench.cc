// The transfer stage of a run over every file of one folder, against a WebDAV
// server on loopback, the way a run makes it: the progress loop, and
// transfer() with transferThrottling workers.
//   upload_bench FOLDER PORT DEST_PREFIX [TRANSFER_THROTTLING [UPLOAD_LIMIT]]
// Each file goes to DEST_PREFIX/<relative path>, all of them drawing from one
// upload limiter when UPLOAD_LIMIT (a rate such as 10M, or a timetable) is
// given. Prints one line: files, bytes, stage ms, files per second, MB per
// second (10^6 bytes), MiB per second, the MiB per second from half a second
// into the stage to its end (past the one tenth of a second a limit lets go
// at once; 0 for a stage shorter than a second), and the CPU time (user +
// system, every thread) the stage took.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "agent/backup/transfer.h"
#include "agent/events/property_map.h"
#include "agent/remote/stats_group.h"
#include "agent/remote/upload_limiter.h"
#include "common/fs_walk.h"

namespace {

// The run's events go nowhere here.
class NoEvents : public halvo::EventSink {
 public:
  void Publish(const halvo::Context&, const halvo::message_bus::EventType&, std::map<std::string, std::string>) override {}
  void PublishNow(const halvo::Context&, const halvo::message_bus::EventType&,
                  std::map<std::string, std::string>) override {}
};

// The process's CPU time so far, user and system, in milliseconds.
double cpuMillis() {
  rusage u {};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FOLDER PORT DEST_PREFIX [TRANSFER_THROTTLING [UPLOAD_LIMIT]]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::string port = argv[2];
  const std::string prefix = argv[3];
  const int transferThrottling = argc > 4 ? std::atoi(argv[4]) : 4;
  if (argc > 5) {
    auto table = halvo::remote::UploadTimetable::Parse(argv[5]);
    if (!table) {
      std::fprintf(stderr, "%s\n", table.error().text().c_str());
      return 2;
    }
    auto limiter = std::make_shared<halvo::remote::UploadLimiter>();
    limiter->Set(*table);
    halvo::remote::UseUploadLimiter(limiter);
  }

  // What the server check would have answered: every file, under the prefix.
  auto ctx = halvo::Context::Background();
  halvo::FileSizeMap scanned;
  if (auto r = halvo::FileSizes(ctx, folder, 4, nullptr, scanned); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  halvo::TransferList list;
  int64_t bytes = 0;
  for (const auto& [rel, size] : scanned) {
    list.emplace(rel, prefix + "/" + std::string(rel));
    bytes += size;
  }
  halvo::proxy::FolderBackup answer;
  answer.TransferPort = port;
  auto props = std::make_shared<halvo::PropertyMap>();
  auto events = std::make_shared<NoEvents>();

  using Clock = std::chrono::steady_clock;
  const double cpu0 = cpuMillis();
  auto t0 = Clock::now();
  halvo::EventLoop loop = halvo::startEventLoop(ctx, folder, props, events);
  // The bytes sent by half a second into the stage, and when.
  int64_t sampledBytes = -1;
  Clock::time_point sampledAt;
  halvo::Context sampling = loop.ctx.WithCancel();
  std::jthread sampler([&] {
    if (!sampling.SleepFor(std::chrono::milliseconds(500))) return;
    auto snap = halvo::remote::StatsGroupFromContext(loop.ctx)->Snapshot();
    sampledAt = Clock::now();
    sampledBytes = snap ? snap->bytes : -1;
  });
  halvo::TransferInputs in{folder, &answer, &list, props, &scanned, events.get(), "127.0.0.1", transferThrottling};
  auto r = halvo::transfer(loop.ctx, in);
  auto t1 = Clock::now();
  sampling.Cancel();
  sampler.join();
  loop.ctx.Cancel();
  loop.task.join();
  const double cpu = cpuMillis() - cpu0;
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  double steady = 0;
  if (sampledBytes >= 0 && t1 - sampledAt >= std::chrono::milliseconds(500)) {
    steady = (bytes - sampledBytes) / std::chrono::duration<double>(t1 - sampledAt).count() / (1 << 20);
  }
  std::printf(
      "files %zu bytes %lld stage_ms %.1f files_per_s %.1f mb_per_s %.1f mib_per_s %.3f steady_mib_per_s %.3f "
      "cpu_ms %.1f\n",
      list.size(), static_cast<long long>(bytes), ms, 1000.0 * list.size() / ms, bytes / ms / 1000.0,
      bytes / ms * 1000.0 / (1 << 20), steady, cpu);
  return 0;
}
