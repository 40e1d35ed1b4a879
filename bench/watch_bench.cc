// The watch list over one tree, on the platform's notifier:
// - the first refresh, which watches every directory;
// - refreshes that find nothing to do, which is what the agent does every
//   5 seconds while nothing changes;
// - the safety net of every 10 minutes over the unchanged tree (the list's
//   clock moved on 10 minutes before each of three refreshes);
// - the delay from mkdir to the new directory being watched, with the
//   service's two tasks running as in the agent: after each mkdir a file is
//   created in the new directory every 0.2 ms until one of them gives an
//   event, and the delay is the time to the first such file.
//   watch_bench TREE [REFRESHES] [MKDIRS]
// Prints one line: directories watched, CPU ms of the first refresh, median
// CPU ms and median wall ms of the later ones, the median CPU ms of the
// safety net, and the median and largest
// mkdir delay in ms. CPU time is the calling thread's (user + system); the
// refreshes run on it alone.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/watch/watch_service.h"
#include "common/logger.h"

namespace {

using namespace std::chrono_literals;

double ThreadCpuMs() {
  struct rusage ru {};
  getrusage(RUSAGE_THREAD, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The directory whose first event the mkdir measurement waits for.
struct Awaited {
  std::mutex mu;
  std::string dir;
  bool seen = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TREE [REFRESHES] [MKDIRS]\n", argv[0]);
    return 2;
  }
  const std::string tree = argv[1];
  const std::vector<std::string> folders{tree};
  const int refreshes = argc > 2 ? std::atoi(argv[2]) : 10;
  const int mkdirs = argc > 3 ? std::atoi(argv[3]) : 100;
  // The list's clock runs ahead on demand, to time the safety net that
  // looks over every folder every 10 minutes.
  std::atomic<int64_t> aheadMin{0};
  halvo::watch::WatchListOptions options;
  options.clock = [&] { return std::chrono::steady_clock::now() + std::chrono::minutes(aheadMin.load()); };
  auto created = halvo::watch::FSNotifyService::NewFSNotifyService(options);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().text().c_str());
    return 1;
  }
  auto& service = **created;
  double c0 = ThreadCpuMs();
  (void)service.UpdateWatchList(folders);
  double first = ThreadCpuMs() - c0;
  std::vector<double> cpu, wall;
  for (int i = 0; i < refreshes; ++i) {
    double c = ThreadCpuMs();
    auto w = std::chrono::steady_clock::now();
    (void)service.UpdateWatchList(folders);
    wall.push_back(Ms(std::chrono::steady_clock::now() - w));
    cpu.push_back(ThreadCpuMs() - c);
  }
  size_t dirs = service.Watcher().WatchList().size();
  std::vector<double> safety;
  for (int i = 0; i < 3; ++i) {
    aheadMin += 10;
    double c = ThreadCpuMs();
    (void)service.UpdateWatchList(folders);
    safety.push_back(ThreadCpuMs() - c);
  }

  halvo::Context ctx = halvo::Context::Background().WithCancel();
  Awaited awaited;
  std::jthread events([&] {
    service.Start(ctx, [&](const halvo::watch::Event& e) {
      std::lock_guard lock(awaited.mu);
      if (!awaited.dir.empty() && e.path.compare(0, awaited.dir.size() + 1, awaited.dir + "/") == 0) awaited.seen = true;
    });
  });
  std::jthread refresh([&] { service.KeepRefreshingWatchList(ctx, 5s, [&] { return folders; }); });
  std::vector<double> delays;
  for (int i = 0; i < mkdirs; ++i) {
    std::string dir = tree + "/bench-new-" + std::to_string(i);
    {
      std::lock_guard lock(awaited.mu);
      awaited.dir = dir;
      awaited.seen = false;
    }
    auto made = std::chrono::steady_clock::now();
    if (::mkdir(dir.c_str(), 0755) != 0) {
      std::perror("mkdir");
      return 1;
    }
    for (int probe = 0;; ++probe) {
      auto at = std::chrono::steady_clock::now();
      std::string file = dir + "/probe-" + std::to_string(probe);
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(200us);
      bool seen;
      {
        std::lock_guard lock(awaited.mu);
        seen = awaited.seen;
      }
      if (seen) {
        delays.push_back(Ms(at - made));
        break;
      }
      if (at - made > 10s) {
        std::fprintf(stderr, "%s was not watched within 10 s\n", dir.c_str());
        return 1;
      }
    }
  }
  ctx.Cancel();
  events.join();
  refresh.join();
  for (int i = 0; i < mkdirs; ++i) std::filesystem::remove_all(tree + "/bench-new-" + std::to_string(i));
  std::printf("dirs %zu first_cpu_ms %.1f refresh_cpu_ms %.3f refresh_wall_ms %.3f safety_cpu_ms %.1f "
              "mkdir_median_ms %.2f mkdir_max_ms %.2f\n",
              dirs, first, Median(cpu), Median(wall), Median(safety), Median(delays),
              delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end()));
  return 0;
}
