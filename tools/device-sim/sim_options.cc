/*
 * Turns the command line into an Options value or an exit status. ParseOptions binds each flag to
 * a member of a local Options, so the member initialisers serve as the defaults. The three
 * repeatable upload faults are first gathered as raw text and compiled once CLI11 has read the
 * whole line, the first kind through ParseUploadFailure. A bad pattern is rethrown as a CLI11
 * validation error, so it ends the same way as a port out of range: a printed message and no
 * options.
 */
#include "sim_options.h"

#include <CLI/CLI.hpp>

namespace halvo::device_sim {

// Splitting at the last colon lets the expression hold colons of its own: "a:b:507" gives the
// pattern "a:b" and the status 507. On failure the result is empty and `error` holds the message;
// on success `error` is left as it was.
std::optional<UploadFailure> ParseUploadFailure(const std::string& text, std::string& error) {
  auto colon = text.rfind(':');
  // A colon in first place means an empty expression, which would be found in every path, so
  // ":507" is refused like a text without a colon.
  if (colon == std::string::npos || colon == 0) {
    error = "expected REGEX:STATUS, got \"" + text + "\"";
    return std::nullopt;
  }
  UploadFailure failure;
  failure.text = text.substr(0, colon);
  std::string status = text.substr(colon + 1);
  // The length and digit checks run first, so std::stoi sees exactly three digits and can neither
  // throw nor overflow. "5xx" stops at the digit check, while "099" passes it, converts to 99 and
  // fails the range.
  if (status.size() != 3 || status.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(status) < 400 || std::stoi(status) > 599) {
    error = "status must be a number from 400 to 599, got \"" + status + "\"";
    return std::nullopt;
  }
  failure.status = std::stoi(status);
  // The std::regex constructor reports bad syntax by throwing; catching it here keeps the
  // function's one way of failing.
  try {
    failure.pattern = std::regex(failure.text);
  } catch (const std::regex_error& e) {
    error = "invalid regular expression \"" + failure.text + "\": " + e.what();
    return std::nullopt;
  }
  return failure;
}

// Callers must test `options`, not `exitCode`: --help also ends without options, yet its exit
// status is 0.
ParsedOptions ParseOptions(int argc, const char* const* argv) {
  Options o;
  // CLI11 writes through references to these lists during parse, so they must live at least until
  // it returns.
  std::vector<std::string> failures;
  std::vector<std::string> stalls;
  std::vector<std::string> drops;
  CLI::App app{
      "halvo-device-sim: a development device on loopback ports: the device-info service, the gateway with the "
      "backup service (/v2/files) and the message bus (/v2/message_bus), and a WebDAV endpoint. State (device hash, "
      "folder backups, events.jsonl, storage/) lives in --state-dir. When ready it prints one JSON line with the "
      "ports; SIGINT or SIGTERM stop it.",
      "halvo-device-sim"};
  app.add_option("--state-dir", o.stateDir, "folder that keeps the device's state (created when missing)")->required();
  app.add_option("--storage-dir", o.storageDir,
                 "folder of the stored files (default: <state-dir>/storage); with --transfer-port, the other "
                 "server's folder");
  app.add_option("--host", o.host, "address to listen on")->capture_default_str();
  app.add_option("--info-port", o.infoPort, "device-info port (0: the system chooses)")->capture_default_str()->check(CLI::Range(0, 65535));
  app.add_option("--gateway-port", o.gatewayPort, "gateway port (0: the system chooses)")->capture_default_str()->check(CLI::Range(0, 65535));
  app.add_option("--webdav-port", o.webdavPort, "WebDAV port (0: the system chooses)")->capture_default_str()->check(CLI::Range(0, 65535));
  app.add_option("--transfer-port", o.transferPort,
                 "WebDAV port handed out for uploads (0: the simulator's own; another server's port sends the "
                 "uploads there)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--access-token", o.accessToken,
                 "when set, every backup-service and message-bus request needs this exact Authorization header");
  app.add_option("--upload-rate", o.uploadBytesPerSecond,
                 "read each WebDAV upload at most this many bytes per second, like a slow link (0: unlimited)")
      ->capture_default_str()
      ->type_name("BYTES");
  app.add_option("--refuse-for", o.refuseForSeconds,
                 "fault: for SECONDS after start, answer every backup-service and message-bus request with 503, "
                 "then serve again")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber)
      ->type_name("SECONDS");
  app.add_option("--download-rate", o.downloadBytesPerSecond,
                 "send each WebDAV download at most this many bytes per second (0: unlimited)")
      ->capture_default_str()
      ->type_name("BYTES");
  app.add_option("--publish-delay-ms", o.publishDelayMs,
                 "fault: answer each message-bus publication this many milliseconds late, like a busy bus")
      ->capture_default_str()
      ->check(CLI::Range(0, 10000));
  app.add_flag("--webdav-autocreate", o.webdavAutocreate,
               "a PUT into a missing folder creates it (default: 409 Conflict, as WebDAV servers answer)");
  app.add_option("--fail-uploads-matching", failures,
                 "fault: answer WebDAV PUTs whose path matches REGEX with STATUS (e.g. 'big\\.bin:507'); repeatable")
      ->type_name("REGEX:STATUS");
  app.add_option("--stall-uploads-matching", stalls,
                 "fault: read WebDAV PUTs whose path matches REGEX and never answer them until shutdown; repeatable")
      ->type_name("REGEX");
  app.add_option("--drop-uploads-matching", drops,
                 "fault: read part of the body of WebDAV PUTs whose path matches REGEX, then close the connection "
                 "without an answer; repeatable")
      ->type_name("REGEX");
  app.add_option("--faults-per-path", o.faultsPerPath,
                 "the upload faults hit only the first N matching PUTs of each path (0: every one)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  // The conversions sit inside the same try as the parse because CLI::ValidationError is a
  // CLI::ParseError, so one handler prints and ends both kinds of failure.
  try {
    app.parse(argc, argv);
    for (const auto& text : failures) {
      std::string error;
      auto failure = ParseUploadFailure(text, error);
      if (!failure) throw CLI::ValidationError("--fail-uploads-matching", error);
      o.failUploads.push_back(std::move(*failure));
    }
    for (const auto& text : stalls) {
      try {
        // The whole text is the expression here; no status follows it, so a colon is an ordinary
        // character.
        o.stallUploads.push_back(UploadStall{text, std::regex(text)});
      } catch (const std::regex_error& e) {
        throw CLI::ValidationError("--stall-uploads-matching", "invalid regular expression \"" + text + "\": " + e.what());
      }
    }
    for (const auto& text : drops) {
      try {
        o.dropUploads.push_back(UploadDrop{text, std::regex(text)});
      } catch (const std::regex_error& e) {
        throw CLI::ValidationError("--drop-uploads-matching", "invalid regular expression \"" + text + "\": " + e.what());
      }
    }
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for --help as well; exit() prints the help or the error text and returns the
    // matching status.
    return ParsedOptions{std::nullopt, app.exit(e)};
  }
  return ParsedOptions{std::move(o), 0};
}

}  // namespace halvo::device_sim
