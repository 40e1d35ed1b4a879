/*
 * Spawns a child with its output streams on pipes and its input from /dev/null, gathers what it
 * writes, then reaps it. Both RunProcess overloads end in Run: the map form first lays its entries
 * over this process's environment, the list form passes its entries unchanged. Run hands the read
 * ends to Drain, which closes them on every path, and waits for the child only afterwards.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace halvo::testing {

namespace {

// Reads both pipes to their ends, or kills the child at the deadline.
void Drain(pid_t pid, int outFd, int errFd, std::chrono::steady_clock::time_point deadline, ProcessResult& result) {
  // Both pipes are polled together: reading one to its end first could hang, with the child
  // blocked on the other, full pipe.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so 0.9 ms counts as 0 and ends the wait.
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN, so any event leads to a read, which then
      // returns 0 for the end. After a poll that timed out both revents are 0 and the loop returns
      // to the deadline check.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the array keeps its two slots and the index still
        // matches `sinks`.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
}

ProcessResult Run(std::vector<std::string> argv, std::vector<std::string> env, const std::string& workdir,
                  std::chrono::milliseconds timeout) {
  ProcessResult result;
  if (argv.empty()) return result;
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps descriptors 1 and 2 while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());

  std::vector<char*> argp = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    result.err = "spawn failed";
    return result;
  }
  // This process's write ends must be closed by now, or the reads would never see the end of the
  // streams.
  Drain(pid, outPipe[0], errPipe[0], std::chrono::steady_clock::now() + timeout, result);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, SIGKILL at the deadline included, keeps exitCode -1.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> OverlaidEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  // Names found in `env` are dropped here whether they are replaced or unset. With A=1, B=1, C=1
  // inherited and {A: "2", B: kUnset} given, this loop keeps C=1 and the next adds A=2.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : env) {
    if (value != kUnset) out.push_back(name + "=" + value);
  }
  return out;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& workdir, std::chrono::milliseconds timeout) {
  return Run(argv, OverlaidEnvironment(env), workdir, timeout);
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(std::move(argv), env, "", timeout);
}

}  // namespace halvo::testing
