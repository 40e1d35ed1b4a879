// halvo-device-sim: the development device. Prints one JSON line with its
// ports when ready, logs requests to standard error, and stops cleanly on
// SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "common/logger.h"
#include "common/writer.h"
#include "simulator.h"

int main(int argc, char** argv) {
  using namespace halvo;
  auto parsed = device_sim::ParseOptions(argc, argv);
  if (!parsed.options) return parsed.exitCode;

  // Standard output carries only the ready line.
  SetLogger(NewLogger(StderrWriter(), StderrWriter()));

  // Block the stop signals in every thread (threads inherit the mask) and
  // take them synchronously below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto sim = device_sim::Simulator::Start(*parsed.options);
  if (!sim) {
    Log().Error("halvo-device-sim: %s", sim.error().text());
    return 1;
  }
  std::string line = (*sim)->ReadyLine() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  Log().Info("halvo-device-sim ready: %s", (*sim)->ReadyLine());

  int signal = 0;
  sigwait(&stopSignals, &signal);
  Log().Info("halvo-device-sim: signal %d, stopping", signal);
  (*sim)->Stop();
  return 0;
}
