/*
 * Forks and execs a program, turns its two output streams into timestamped lines on a reader
 * thread, and reaps it at a deadline or by killing its group. The constructor learns from a
 * close-on-exec pipe whether exec worked, then starts the reader. ReadOutput fills lines_,
 * partial_ and ended_ under mu_ and notifies cv_, on which the waiting methods sleep. pid_ and
 * exitStatus_ stay outside that lock and belong to the owning thread; once exitStatus_ is set, the
 * pid is neither signalled nor waited for again.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/context.h"
#include "support/process.h"

namespace halvo::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  if (argv.empty()) return;
  std::vector<std::string> args = argv;
  // Built before fork: the child may only make async-signal-safe calls.
  std::vector<std::string> envTexts = OverlaidEnvironment(env);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(envTexts);

  // All ends are close-on-exec, so a successful exec closes the report pipe by itself; the dup2
  // copies on descriptors 1 and 2 lose the flag and stay open for the program.
  int out[2], err[2], execReport[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(execReport, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would send no death signal; a changed parent pid
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    // Signals blocked in the test (a test may block them for a thread) must
    // reach the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argp[0], argp.data(), envp.data());
    int e = errno;
    (void)!::write(execReport[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(execReport[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    ::close(execReport[0]);
    return;
  }
  ::setpgid(pid, pid);  // also here, so a kill right after the start reaches the group
  int execErrno = 0;
  // Blocks until the child has exec'd or failed: 0 bytes when exec closed the last write end, an
  // errno value otherwise. The parent's own write end must be closed by now, or the read would not
  // end.
  ssize_t n = ::read(execReport[0], &execErrno, sizeof execErrno);
  ::close(execReport[0]);
  pid_ = pid;
  pipes_[kOut] = out[0];
  pipes_[kErr] = err[0];
  if (auto wake = Wakeup::Open()) wake_ = std::move(*wake);
  reader_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "child-output");
    ReadOutput();
  });
  if (n > 0) {
    // exec failed: the child is gone; reap it and report "not started".
    WaitForExit(std::chrono::seconds(10));
    // With pid_ back at -1, Started() is false and the destructor kills nothing, but it still
    // joins the reader and closes the pipes.
    pid_ = -1;
  }
}

ChildProcess::~ChildProcess() {
  // The wakeup is needed besides the kill: a descendant that left the group may still hold a pipe
  // open. Descriptors are closed only after the join, while nobody polls them.
  KillGroup();
  wake_.Signal();
  if (reader_.joinable()) reader_.join();
  for (int fd : pipes_) {
    if (fd >= 0) ::close(fd);
  }
}

void ChildProcess::KillGroup() {
  // A reaped pid may already belong to another process, so a known exit status rules out the kill.
  if (pid_ <= 0 || exitStatus_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exitStatus_ = -1;
}

void ChildProcess::ReadOutput() {
  pollfd fds[3] = {{pipes_[kOut], POLLIN, 0}, {pipes_[kErr], POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents) break;
    for (int s = 0; s < 2; ++s) {
      // POLLHUP can arrive while data is still buffered, so the stream ends only when read returns
      // 0 or fails.
      if (fds[s].fd < 0 || !(fds[s].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[s].fd, buf, sizeof buf);
      auto at = std::chrono::steady_clock::now();
      std::lock_guard lock(mu_);
      if (n <= 0) {
        // A last line without a line end is kept too.
        if (!partial_[s].empty()) lines_[s].push_back({std::move(partial_[s]), at});
        partial_[s].clear();
        ended_[s] = true;
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[s].fd = -1;
        --open;
      } else {
        partial_[s].append(buf, static_cast<size_t>(n));
        // After reading "ab\ncd", "ab" becomes a line and "cd" waits in partial_ for the next
        // read.
        size_t start = 0;
        for (size_t nl; (nl = partial_[s].find('\n', start)) != std::string::npos; start = nl + 1) {
          lines_[s].push_back({partial_[s].substr(start, nl - start), at});
        }
        partial_[s].erase(0, start);
      }
      cv_.notify_all();
    }
  }
  // Also reached by the wakeup or a poll error, where waiters would otherwise sleep until their
  // deadline.
  std::lock_guard lock(mu_);
  ended_[kOut] = ended_[kErr] = true;
  cv_.notify_all();
}

std::vector<ChildProcess::Line> ChildProcess::Lines(Stream s) const {
  std::lock_guard lock(mu_);
  return lines_[s];
}

std::string ChildProcess::Transcript(size_t maxLines) const {
  std::string out;
  for (Stream s : {kOut, kErr}) {
    auto lines = Lines(s);
    out += s == kOut ? "--- standard output" : "--- standard error";
    out += lines.size() > maxLines ? " (last " + std::to_string(maxLines) + " lines)\n" : "\n";
    for (size_t i = lines.size() > maxLines ? lines.size() - maxLines : 0; i < lines.size(); ++i) {
      out += lines[i].text + "\n";
    }
  }
  return out;
}

bool ChildProcess::WaitFor(Stream s, const std::function<bool(const std::vector<Line>&)>& done,
                           std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  bool met = cv_.wait_for(lock, deadline, [&] { return done(lines_[s]) || ended_[s]; });
  // The wait also ends when the stream does, so `done` is asked once more to tell the two apart.
  return met && done(lines_[s]);
}

std::optional<ChildProcess::Line> ChildProcess::WaitForLine(Stream s, const std::string& text,
                                                            std::chrono::milliseconds deadline, size_t from) {
  std::optional<Line> found;
  WaitFor(
      s,
      [&](const std::vector<Line>& lines) {
        for (size_t i = from; i < lines.size(); ++i) {
          if (lines[i].text.find(text) != std::string::npos) {
            found = lines[i];
            return true;
          }
        }
        return false;
      },
      deadline);
  return found;
}

size_t ChildProcess::Count(Stream s, const std::string& text) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& l : lines_[s]) n += l.text.find(text) != std::string::npos;
  return n;
}

bool ChildProcess::Signal(int signal) { return pid_ > 0 && !exitStatus_ && ::kill(pid_, signal) == 0; }

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds deadline) {
  if (exitStatus_) return exitStatus_;
  if (pid_ <= 0) return std::nullopt;
  auto reap = [this]() -> bool {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r != pid_) return false;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  };
  if (reap()) return exitStatus_;
  // A pidfd becomes readable when the process exits, which gives a wait with a deadline; without
  // one, the loop below tries to reap every 10 ms.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(deadline.count())) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    if (reap()) return exitStatus_;
    return std::nullopt;
  }
  Context wait = Context::Background().WithTimeout(deadline);
  while (wait.SleepFor(std::chrono::milliseconds(10))) {
    if (reap()) return exitStatus_;
  }
  return reap() ? exitStatus_ : std::nullopt;
}

}  // namespace halvo::testing
