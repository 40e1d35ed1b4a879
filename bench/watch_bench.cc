// The watch-list refresh over one tree, on the platform's notifier: the first
// refresh (every directory added) and then refreshes that change nothing,
// which is what the agent does every 5 seconds.
//   watch_bench TREE [REFRESHES]
// Prints one line: directories watched, CPU ms of the first refresh, median
// CPU ms and median wall ms of the later ones. CPU time is the calling
// thread's (user + system); the refresh runs on it alone.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/watch/watch_service.h"
#include "common/logger.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TREE [REFRESHES]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> folders{argv[1]};
  const int refreshes = argc > 2 ? std::atoi(argv[2]) : 10;
  auto service = halvo::watch::FSNotifyService::NewFSNotifyService();
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().text().c_str());
    return 1;
  }
  double c0 = ThreadCpuMs();
  if (auto r = (*service)->UpdateWatchList(folders); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  double first = ThreadCpuMs() - c0;
  std::vector<double> cpu, wall;
  for (int i = 0; i < refreshes; ++i) {
    double c = ThreadCpuMs();
    auto w = std::chrono::steady_clock::now();
    if (auto r = (*service)->UpdateWatchList(folders); !r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w).count());
    cpu.push_back(ThreadCpuMs() - c);
  }
  std::printf("dirs %zu first_cpu_ms %.1f refresh_cpu_ms %.1f refresh_wall_ms %.1f\n",
              (*service)->Watcher().WatchList().size(), first, Median(cpu), Median(wall));
  return 0;
}
