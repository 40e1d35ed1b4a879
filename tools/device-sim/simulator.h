// The whole development device in one object: state folder, the three
// listeners and their threads. Start binds everything first (so the ready
// line can name every port) and then serves.
//
// Start and Stop are called from one thread; the services run on the
// servers' threads. Stop is idempotent and is also called by the destructor.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"
#include "sim_options.h"

namespace halvo::device_sim {

struct SimPorts {
  int info = 0;
  int gateway = 0;
  int webdav = 0;
};

class Simulator {
 public:
  static Result<std::unique_ptr<Simulator>> Start(const Options& options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  SimPorts ports() const { return ports_; }
  const std::filesystem::path& stateDir() const { return stateDir_; }
  // {"host":...,"info_port":N,"gateway_port":N,"webdav_port":N,"state_dir":...}
  std::string ReadyLine() const;
  void Stop();

  struct Parts;

 private:
  Simulator() = default;

  std::string host_;
  std::filesystem::path stateDir_;
  SimPorts ports_;
  std::unique_ptr<Parts> parts_;
  bool stopped_ = false;
};

}  // namespace halvo::device_sim
