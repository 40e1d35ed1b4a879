// The simulator's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace halvo::device_sim {

// A WebDAV PUT whose path matches `pattern` (anywhere, ECMAScript syntax)
// is answered with `status` after its body was read; nothing is stored.
struct UploadFailure {
  std::string text;  // as given, for messages
  std::regex pattern;
  int status = 500;
};

// A WebDAV PUT whose path matches is read and then never answered until the
// simulator stops.
struct UploadStall {
  std::string text;
  std::regex pattern;
};

// A WebDAV PUT whose path matches has part of its body read (at most half),
// and then its connection is closed without an answer, as when a device
// loses power or its link in the middle of an upload.
struct UploadDrop {
  std::string text;
  std::regex pattern;
};

struct Options {
  std::string stateDir;
  // The files the device holds; empty: <stateDir>/storage. Pointing it at
  // another WebDAV server's folder (with transferPort) lets the device's
  // figures and transfer lists see what that server received.
  std::string storageDir;
  std::string host = "127.0.0.1";
  int infoPort = 0;  // 0: the system chooses
  int gatewayPort = 0;
  int webdavPort = 0;
  std::string accessToken;  // empty: no check
  bool webdavAutocreate = false;
  // The WebDAV port the server check hands out; 0: the simulator's own. Lets
  // another WebDAV server (nginx in tests) receive the uploads.
  int transferPort = 0;
  std::vector<UploadFailure> failUploads;
  std::vector<UploadStall> stallUploads;
  std::vector<UploadDrop> dropUploads;
  // When above 0, the upload faults hit only the first this many matching
  // PUTs of each path; later ones are served normally, so a client that
  // tries again gets through.
  int faultsPerPath = 0;
  // Each WebDAV upload's body is read at most this fast (bytes per second;
  // 0: as fast as it comes), like a device on a slow link, so that a run
  // lasts long enough to be watched.
  uint64_t uploadBytesPerSecond = 0;
  // For this many seconds after it started, the gateway answers every
  // backup-service and message-bus request with 503, then serves again.
  int refuseForSeconds = 0;
  // Each WebDAV download (GET) is sent at most this fast, so that reading a
  // copy back lasts long enough to be watched or stopped.
  uint64_t downloadBytesPerSecond = 0;
  // Fault: each message-bus publication is answered this many milliseconds
  // late (0: at once), like a bus under load.
  int publishDelayMs = 0;
};

struct ParsedOptions {
  std::optional<Options> options;  // set when the simulator should run
  int exitCode = 0;                // otherwise: the process's exit status
};

// Parses the command line; --help and errors print their text (to standard
// output and standard error) and return the exit status.
ParsedOptions ParseOptions(int argc, const char* const* argv);

// "REGEX:STATUS" (split at the last colon; STATUS from 400 to 599).
std::optional<UploadFailure> ParseUploadFailure(const std::string& text, std::string& error);

}  // namespace halvo::device_sim
