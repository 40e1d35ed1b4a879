// The WebDAV methods of the device's endpoint over the storage tree: PUT
// (streamed to a temporary beside the target, renamed into place when the
// whole body arrived), MKCOL, OPTIONS, PROPFIND (depth 0 or 1), GET, HEAD
// and DELETE. Paths that could leave the tree are refused: 400 for "." and
// ".." elements, NUL, backslash or bad escapes; 403 for reserved names and
// paths that lead outside through a link.
//
// With an upload rate, each PUT body is read no faster than that rate; with
// a download rate, each GET body is sent no faster than that.
//
// Thread-safe: holds immutable settings and the guarded count of faults
// spent per path (shared by copies); concurrent PUTs to one path each write
// their own temporary and the last rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/guarded.h"
#include "device_path.h"
#include "httpserver/body.h"
#include "httpserver/connection.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "sim_options.h"

namespace halvo::device_sim {

struct DavSettings {
  // PUT into a missing folder creates it instead of answering 409.
  bool autocreate = false;
  std::vector<UploadFailure> failUploads;
  std::vector<UploadStall> stallUploads;
  std::vector<UploadDrop> dropUploads;
  uint64_t uploadBytesPerSecond = 0;  // 0: unlimited
  int faultsPerPath = 0;              // 0: every matching PUT
  uint64_t downloadBytesPerSecond = 0;  // 0: unlimited
};

using DavRequest = httpserver::Request;
using DavBody = httpserver::Body;
using DavConnection = httpserver::Connection;
using DavResponse = httpserver::Response;

class DavHandler {
 public:
  DavHandler(StorageTree storage, DavSettings settings)
      : storage_(std::move(storage)), settings_(std::move(settings)), faultsSpent_(std::make_shared<FaultsSpent>()) {}

  DavResponse Serve(const DavRequest& request, DavBody& body, DavConnection& connection) const;

 private:
  // The fault knobs first, then Store.
  DavResponse Put(const std::string& devicePath, const std::vector<std::string>& elements, DavBody& body,
                  DavConnection& connection, const DavRequest& request) const;
  DavResponse Store(const std::vector<std::string>& elements, DavBody& body, DavConnection& connection) const;
  DavResponse Get(const std::vector<std::string>& elements, bool headOnly) const;
  DavResponse Mkcol(const std::vector<std::string>& elements, DavBody& body) const;
  DavResponse Delete(const std::vector<std::string>& elements) const;
  DavResponse Propfind(const std::vector<std::string>& elements, const DavRequest& request, DavBody& body) const;
  // Whether a fault may hit this PUT of `devicePath`; counts it when so.
  bool SpendFault(const std::string& devicePath) const;

  using FaultsSpent = Guarded<std::map<std::string, int>>;
  StorageTree storage_;
  DavSettings settings_;
  std::shared_ptr<FaultsSpent> faultsSpent_;
};

// The path of a request target ("/a%20b?x" gives "/a b"); absolute-form
// targets are reduced to their path. An error for bad escapes.
Result<std::string> DecodeTargetPath(const std::string& target);


}  // namespace halvo::device_sim
