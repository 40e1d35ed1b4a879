/*
 * Turns the command line and environment into the process-wide Settings and sets up logging.
 * parseArgs binds flags to the settings' fields, parses, and then works in a fixed order: create
 * and claim the config folder, open the logs, check the required values, read the environment.
 * Failures after parsing are reported through the logger, so a config folder error is held back
 * until logging is ready. The helpers for numbers and the default folder take their input as
 * arguments and don't read the environment themselves.
 */
#include "agent/runtime/parse_args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "agent/runtime/flag_set.h"
#include "agent/runtime/settings.h"
#include "common/errno_error.h"
#include "common/logger.h"
#include "common/platform/config_home.h"

namespace halvo {

namespace {

std::string EnvOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// For messages that come before SetUpLogging has installed the logger; a failed write is ignored.
void PrintStdout(const std::string& text) { (void)StdoutWriter()->Write(text); }

// Creates the folder and its parents with rwxr-xr-x.
Result<void> MakeFolders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p(folder);
  std::vector<std::filesystem::path> missing;
  // Walks up to the nearest existing ancestor. With only /a there, /a/b/c collects /a/b/c and then
  // /a/b, and the loop below creates them in reverse. The root is its own parent, so without the
  // break a root that can't be examined would loop forever.
  for (auto cur = p; !cur.empty() && !std::filesystem::exists(cur, ec); cur = cur.parent_path()) {
    missing.push_back(cur);
    if (cur == cur.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the folder meanwhile, and because a
    // trailing slash lists one folder twice, as /a/b/ and /a/b.
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      return ErrnoError("mkdir " + it->string(), errno);
    }
  }
  return Ok();
}

// Opens out.log/err.log in the log folder after keeping the previous
// generation; the logger goes to the console only unless both open.
void SetUpLogging(const std::string& logFolder) {
  if (logFolder.empty()) {
    SetLogger(NewLogger(StdoutWriter(), StderrWriter()));
    return;
  }
  PrintStdout("Log folder: " + logFolder + "\n");
  struct Stream {
    const char* name;
    std::shared_ptr<Writer> console;
    std::shared_ptr<Writer> writer;
  };
  Stream streams[] = {{"out", StdoutWriter(), nullptr}, {"err", StderrWriter(), nullptr}};
  for (auto& s : streams) {
    std::string path = (std::filesystem::path(logFolder) / (std::string(s.name) + ".log")).string();
    // A failed backup is only reported: the log file is still opened, and the logger can still use
    // it.
    if (auto r = BackupFile(path); !r) {
      PrintStdout("Could not backup log file for " + std::string(s.name) + ": " + r.error().text() + "\n");
    }
    auto w = LogWriter(s.console, path);
    if (!w) {
      PrintStdout("Could not create log file for " + std::string(s.name) + ": " + w.error().text() + "\n");
      continue;
    }
    s.writer = *w;
  }
  if (streams[0].writer && streams[1].writer) {
    SetLogger(NewLogger(streams[0].writer, streams[1].writer));
  } else {
    SetLogger(NewLogger(StdoutWriter(), StderrWriter()));
  }
}

// The message goes through the logger, so this is called only after SetUpLogging; the usage text
// goes straight to stderr.
[[noreturn]] void FailWithUsage(const char* message, const std::string& usage) {
  Log().Error("%s", message);
  (void)StderrWriter()->Write(usage);
  std::exit(1);
}

}  // namespace

std::optional<long long> ParseDecimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars takes a minus sign but no plus, so the plus is skipped by hand. It also stops
  // quietly at the first character that doesn't fit, hence the check of ptr below: "80a" gives
  // nullopt, as does a number too large for long long.
  if (*begin == '+') ++begin;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return v;
}

int ThrottlingFromEnv(const char* value, int fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  auto v = ParseDecimal(value);
  // The shift binds before the comparison, so the upper bound is 1048576. "8" gives 8, while "0",
  // "4x" and "1048577" give the fallback.
  if (!v || *v < 1 || *v > 1 << 20) return fallback;
  return static_cast<int>(*v);
}

std::string DefaultConfigFolder(const std::optional<std::string>& xdgConfigHome, const std::string& homeEnv) {
  std::string home = homeEnv.empty() ? "/" : homeEnv;
  std::filesystem::path base;
  std::string xdg = xdgConfigHome.value_or("");
  // With home /home/u, both ~/cfg and $HOME/cfg become /home/u/cfg; the 5 is the length of
  // "$HOME". A value that is still not absolute after this is ignored in favour of the platform's
  // folder.
  if (xdg.rfind("~", 0) == 0) xdg = home + xdg.substr(1);
  else if (xdg.rfind("$HOME", 0) == 0) xdg = home + xdg.substr(5);
  if (!xdg.empty() && xdg[0] == '/') {
    base = xdg;
  } else {
    base = platform::PlatformConfigHome(home);
  }
  return (base / "halvo-client-backup").string();
}

void parseArgs(int argc, char** argv, const std::function<void(const std::string&)>& claimConfigFolder) {
  Settings& s = AgentSettings();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string defaultConfig = DefaultConfigFolder(xdg ? std::optional<std::string>(xdg) : std::nullopt, EnvOr("HOME"));

  bool help = false;
  bool version = false;
  FlagSet flags;
  flags.Bool("h", &help, "print help");
  flags.Bool("v", &version, "print version string");
  flags.String("client-id", &s.ClientID, "", "client id");
  flags.String("client-name", &s.ClientName, "", "client name");
  flags.String("client-type", &s.ClientType, "", "client type");
  flags.String("port", &s.LocalPort, "3721", "port to listen on for this module");
  flags.String("device-host", &s.DeviceHost, kDefaultDeviceHost, "gateway host of the device");
  flags.String("device-gateway-port", &s.DeviceGatewayPort, "80", "gateway port of the device");
  flags.String("device-info-port", &s.DeviceInfoPort, "9527", "port for retrieving device info");
  flags.String("device-authentication", &s.DeviceAuthentication, "",
               "authentication token for calling APIs on the device");
  flags.String("config-folder", &s.ConfigFolder, defaultConfig, "config folder");
  flags.String("log-folder", &s.LogFolder, "", "log folder");

  std::string program = argc > 0 ? argv[0] : kModuleName;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string usage = flags.Usage(program);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      (void)StderrWriter()->Write(usage);
      std::exit(0);
    case FlagSet::Outcome::kError:
      (void)StderrWriter()->Write(flags.ErrorText() + "\n" + usage);
      std::exit(2);
  }
  // -h and -v end the process here, before the config folder is created or claimed and before the
  // logs are touched.
  if (help) {
    (void)StderrWriter()->Write(usage);
    std::exit(0);
  }
  if (version) {
    (void)StderrWriter()->Write(std::string(kVersion) + "\n");
    std::exit(0);
  }

  // The config folder comes first: `claimConfigFolder` (the one-agent lock)
  // must decide before the log files are rotated or opened, so that an
  // agent that is turned away leaves the running one's logs alone.
  std::optional<Error> configFolderError;
  // An empty config folder is neither created nor claimed. If creating it fails, the claim is
  // skipped as well, and the process ends further down.
  if (!s.ConfigFolder.empty()) {
    if (auto r = MakeFolders(s.ConfigFolder); !r) {
      configFolderError = r.error();
    } else if (claimConfigFolder) {
      claimConfigFolder(s.ConfigFolder);
    }
  }

  SetUpLogging(s.LogFolder);

  if (s.ClientID.empty()) FailWithUsage("--client-id is required\n\n", usage);
  if (s.ClientName.empty()) FailWithUsage("--client-name is required\n\n", usage);
  if (s.ClientType.empty()) FailWithUsage("--client-type is required\n\n", usage);
  if (!s.LocalPort.empty() && !ParseDecimal(s.LocalPort)) FailWithUsage("--port is not a valid port number\n\n", usage);

  // Comes after the required flags, so a missing --client-id is reported ahead of a folder that
  // couldn't be created.
  if (configFolderError) {
    Log().Error("Could not create config folder: %s\n\n", configFolderError->text());
    std::exit(1);
  }

  // A token on the command line is visible to every local user in the process
  // list, so the environment can carry it instead; the flag wins.
  if (!flags.WasSet("device-authentication")) s.DeviceAuthentication = EnvOr("HALVO_CLIENT_BACKUP_DEVICE_AUTHENTICATION");
  if (s.DeviceAuthentication.empty()) {
    Log().Info(
        "Warning: no --device-authentication provided. Any initial API call to the device might failed to get "
        "authenticated.");
  }

  // The current value is passed as the fallback, so an unset or rejected variable keeps the
  // default from Settings.
  s.scanThrottling = ThrottlingFromEnv(std::getenv("HALVO_CLIENT_BACKUP_SCAN_THROTTLING"), s.scanThrottling);
  s.transferThrottling =
      ThrottlingFromEnv(std::getenv("HALVO_CLIENT_BACKUP_TRANSFER_THROTTLING"), s.transferThrottling);
  // Stored as plain text; unlike the throttling values, it is not parsed here.
  s.uploadLimit = EnvOr("HALVO_CLIENT_BACKUP_UPLOAD_LIMIT");
}

}  // namespace halvo
