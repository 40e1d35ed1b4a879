// The program itself: one ready line on standard output, the ports in it
// serve, the device keeps its hash across process restarts, and a stop
// signal ends it with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sim_fixture.h"
#include "support/built_paths.h"

namespace halvo::device_sim::testing {
namespace {

using namespace std::chrono_literals;

// One run of the program with its standard output on a pipe.
class SimProcess {
 public:
  explicit SimProcess(const std::string& stateDir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDERR_FILENO);
      const char* program = halvo::testing::built::kDeviceSim;
      ::execl(program, program, "--state-dir", stateDir.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~SimProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Standard output until EOF or `until` holds, waiting at most 20 s.
  std::string ReadOutput(const std::function<bool(const std::string&)>& until) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!until(output_) && !outputEnded_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        outputEnded_ = true;
        break;
      }
      output_.append(buf, static_cast<size_t>(n));
    }
    return output_;
  }

  // Sends `signal` and waits up to 20 s for the exit; the exit status or -1.
  int StopWith(int signal) {
    ::kill(pid_, signal);
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, 20000);
      ::close(pidfd);
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  bool outputEnded_ = false;
  bool exited_ = false;
};

bool HasLine(const std::string& s) { return s.find('\n') != std::string::npos; }

TEST(SimProcessTest, PrintsOneReadyLineServesAndStopsCleanly) {
  TempDir state;
  std::string hash;
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    SimProcess sim(state.path());
    std::string line = sim.ReadOutput(HasLine);
    ASSERT_TRUE(HasLine(line)) << line;
    auto ready = nlohmann::json::parse(line);
    EXPECT_EQ(ready["host"], "127.0.0.1");
    EXPECT_EQ(ready["state_dir"], state.path());
    for (const char* key : {"info_port", "gateway_port", "webdav_port"}) EXPECT_GT(ready[key].get<int>(), 0) << key;

    httplib::Client info("127.0.0.1", ready["info_port"].get<int>());
    auto got = info.Get("/");
    ASSERT_TRUE(got);
    std::string thisHash = nlohmann::json::parse(got->body)["hash"];
    if (hash.empty()) hash = thisHash;
    EXPECT_EQ(thisHash, hash) << "same device after a restart";
    httplib::Client gateway("127.0.0.1", ready["gateway_port"].get<int>());
    auto beat = gateway.Post("/v2/files/client/c1/heartbeat");
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->status, 200);

    EXPECT_EQ(sim.StopWith(signal), 0);
    EXPECT_EQ(sim.ReadOutput([](const std::string&) { return false; }), line) << "nothing but the ready line";
  }
}

}  // namespace
}  // namespace halvo::device_sim::testing
