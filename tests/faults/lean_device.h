// A device gateway and WebDAV endpoint in one, answering at once from
// memory: every preparation succeeds, every server check asks for every file
// it is sent, uploads are taken and dropped, events and beats accepted. For
// load figures that are the agent's own: the development device writes its
// whole table to disk on every change, which at thousands of folders makes
// it the slowest part by far.
//
// It counts the runs it sees under way: a folder's from its preparation
// until its completion report.
//
// Thread-safe; requests are answered on the server's threads.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace halvo::faults {

class LeanDevice {
 public:
  LeanDevice();
  ~LeanDevice();
  LeanDevice(const LeanDevice&) = delete;
  LeanDevice& operator=(const LeanDevice&) = delete;

  int Port() const { return port_; }

  // The most runs under way at once, the completion reports received, the
  // folders they were for, and the files uploaded.
  size_t MostRunsAtOnce();
  size_t Completions();
  size_t CompletedFolders();
  size_t Uploads();

 private:
  void runBegins(const std::string& folder);
  void runEnds(const std::string& folder);

  int port_ = -1;
  std::unique_ptr<httplib::Server> server_;
  std::jthread thread_;
  std::mutex mu_;
  std::multiset<std::string> underWay_;
  std::set<std::string> completed_;
  size_t mostAtOnce_ = 0;
  size_t completions_ = 0;
  size_t uploads_ = 0;
};

}  // namespace halvo::faults
