// A real nginx with its DAV module, started for one test as a foreground
// process on a free loopback port, with its configuration, data, temp files
// and logs in a temporary folder of its own (no system service).
//
// PUT into a missing folder is refused, as create_full_put_path is off: nginx
// 1.22 answers it with 500 (its rename into the folder fails).
// The access log has one line per request: "<connection> <method> <raw uri>
// <status>", the connection being nginx's serial number of it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace halvo::testing {

class NginxDavServer {
 public:
  // Why nginx cannot be run here, or nullopt when it can.
  static std::optional<std::string> MissingReason();

  NginxDavServer();
  ~NginxDavServer();
  NginxDavServer(const NginxDavServer&) = delete;
  NginxDavServer& operator=(const NginxDavServer&) = delete;

  // Empty when nginx runs; otherwise why it did not start.
  const std::string& StartError() const { return startError_; }

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The folder nginx serves; uploaded files land below it.
  std::string DataRoot() const { return dir_.Join("data"); }

  struct LogLine {
    long connection = 0;
    std::string method;
    std::string uri;
    int status = 0;
  };
  // The access log so far. nginx writes each line when its request ends.
  std::vector<LogLine> AccessLog() const;
  // nginx's own messages, for failure reports.
  std::string ErrorLog() const { return ReadFile(dir_.Join("error.log")); }

 private:
  bool Start(int port);
  void Stop();

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string startError_;
};

}  // namespace halvo::testing
