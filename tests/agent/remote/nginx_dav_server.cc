/*
 * Runs nginx as a child process: writes its configuration into a temporary folder, forks, executes
 * it in the foreground and polls the port until a connection succeeds. The constructor tries up to
 * three ports and does not throw when nginx fails to start; the reason stays in startError_, to be
 * checked before the server is used. pid_ is positive only while there is a child to stop, and
 * whoever reaps the child sets it back to -1.
 */
#include "agent/remote/nginx_dav_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/context.h"
#include "support/free_port.h"

namespace halvo::testing {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kDavExtModule = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";

// Connects and closes again without sending a request; a refused connection means that nothing
// listens on the port yet.
bool Accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string Config(const std::string& dir, int port) {
  std::ostringstream c;
  // nginx accepts load_module only ahead of the events block, so it comes first. The same check
  // guards dav_ext_methods below, a directive nginx would reject as unknown without the module.
  if (std::filesystem::exists(kDavExtModule)) c << "load_module " << kDavExtModule << ";\n";
  // A root master would hand the work to an unprivileged user that cannot
  // enter the private temporary folder.
  if (::geteuid() == 0) c << "user root root;\n";
  // A body size of 0 lifts nginx's limit, which would otherwise answer large uploads with 413. The
  // high keepalive_requests keeps nginx from closing a busy connection, which would appear in the
  // log as a new connection number.
  c << "worker_processes 1;\n"
    << "pid " << dir << "/nginx.pid;\n"
    << "error_log " << dir << "/error.log info;\n"
    << "events { worker_connections 512; }\n"
    << "http {\n"
    << "  log_format dav '$connection $request_method $request_uri $status';\n"
    << "  access_log " << dir << "/access.log dav;\n"
    << "  client_body_temp_path " << dir << "/tmp/body;\n"
    << "  proxy_temp_path " << dir << "/tmp/proxy;\n"
    << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n"
    << "  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
    << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
    << "  client_max_body_size 0;\n"
    << "  keepalive_requests 100000;\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port << ";\n"
    << "    root " << dir << "/data;\n"
    << "    location / {\n"
    << "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
    << (std::filesystem::exists(kDavExtModule) ? "      dav_ext_methods PROPFIND OPTIONS;\n" : "")
    << "      create_full_put_path off;\n"
    << "      dav_access user:rw group:r all:r;\n"
    << "    }\n"
    << "  }\n"
    << "}\n";
  return c.str();
}

}  // namespace

std::optional<std::string> NginxDavServer::MissingReason() {
  if (::access(kNginx, X_OK) != 0) return std::string("nginx is not installed (") + kNginx + " missing)";
  return std::nullopt;
}

NginxDavServer::NginxDavServer() {
  if (auto missing = MissingReason()) {
    startError_ = *missing;
    return;
  }
  std::filesystem::create_directories(dir_.Join("data"));
  // nginx creates tmp/body and its siblings itself, but not the folder above them.
  std::filesystem::create_directories(dir_.Join("tmp"));
  // The port is free when chosen but may be taken before nginx binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt takes a new port and rewrites the configuration. Success clears the error an
    // earlier attempt may have left.
    if (Start(FreeLoopbackPort())) {
      startError_.clear();
      return;
    }
  }
}

bool NginxDavServer::Start(int port) {
  port_ = port;
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // nginx reads it.
  std::ofstream(dir_.Join("nginx.conf")) << Config(dir_.path(), port);
  std::string prefix = dir_.path() + "/";
  std::string conf = dir_.Join("nginx.conf");
  // "daemon off;" keeps nginx as the direct child, so pid_ is the process to signal and wait for.
  // "-e" directs messages from before the configuration is read to the same log.
  std::vector<std::string> args = {kNginx, "-p", prefix, "-c", conf, "-e", dir_.Join("error.log"), "-g", "daemon off;"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change from here on. All this is
  // built before the fork because the child must not allocate.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = dir_.Join("nginx.out");
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec. nginx must not outlive a
    // test that crashes, nor hold the test's output open for the runner.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, its death signal would never come; the changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(1);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(kNginx, argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    pid_ = -1;
    startError_ = "cannot start nginx";
    return false;
  }
  Context wait = Context::Background().WithTimeout(std::chrono::seconds(10));
  while (!wait.Done()) {
    if (Accepting(port)) return true;
    int status = 0;
    // WNOHANG gives 0 while nginx still runs. Once it is reaped its pid may be reused, so pid_ is
    // reset lest Stop signal a stranger.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      startError_ = "nginx exited: " + ReadFile(dir_.Join("error.log"));
      return false;
    }
    wait.SleepFor(std::chrono::milliseconds(20));
  }
  startError_ = "nginx did not accept connections: " + ReadFile(dir_.Join("error.log"));
  Stop();
  return false;
}

void NginxDavServer::Stop() {
  // More than a shortcut: kill with -1 would signal every process the user may signal, and with 0
  // the test's own group.
  if (pid_ <= 0) return;
  // QUIT lets the worker finish its log lines; TERM would cut them.
  ::kill(pid_, SIGQUIT);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

NginxDavServer::~NginxDavServer() { Stop(); }

std::vector<NginxDavServer::LogLine> NginxDavServer::AccessLog() const {
  std::vector<LogLine> lines;
  std::ifstream in(dir_.Join("access.log"));
  // "12 PUT /a%20b.txt 201" fills the four fields in order. Reading ends at the first line that
  // does not fit, and a missing log gives an empty list.
  LogLine l;
  while (in >> l.connection >> l.method >> l.uri >> l.status) lines.push_back(l);
  return lines;
}

}  // namespace halvo::testing
