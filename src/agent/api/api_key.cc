/*
 * Finds or makes the key for the control API and checks requests against it. LoadOrCreateAPIKey
 * takes the environment value first, untrimmed, then the key file, which it creates when absent
 * and reads back. APIKeyAuthenticator keeps the resulting string in a callback with no other state
 * and compares it through ConstantTimeEquals.
 */
#include "agent/api/api_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/errno_error.h"
#include "common/own_file.h"
#include "common/platform/random_bytes.h"

namespace halvo::api {

namespace {

constexpr size_t kKeyBytes = 32;

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// White space alone counts as empty, so a file holding just a line break is an error.
Result<std::string> readKeyFile(const std::string& path) {
  auto content = ReadOwnFile(path, 4096);
  if (!content) return content.error();
  std::string key = trimmed(*content);
  if (key.empty()) return Error(fmt::format("{} is empty", path));
  return key;
}

// The key file appears whole or not at all, and one made meanwhile by a
// concurrent start is kept.
Result<void> createKeyFile(const std::string& path) {
  unsigned char raw[kKeyBytes];
  if (auto r = platform::RandomBytes(raw, sizeof raw); !r) return r;
  std::string hex;
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  hex += "\n";
  return WriteFileAtomically(path, hex, IfFileExists::kKeep);
}

}  // namespace

bool ConstantTimeEquals(std::string_view given, std::string_view expected) {
  // A length mismatch sets a bit that the loop, which only ORs, cannot clear: "abc" against "ab"
  // matches in both compared bytes yet ends with 1.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

Result<std::string> LoadOrCreateAPIKey(const std::string& configFolder) {
  if (const char* env = std::getenv(kAPIKeyEnv); env && *env) return std::string(env);
  std::string path = (std::filesystem::path(configFolder) / kAPIKeyFileName).string();
  struct stat st {};
  // lstat looks at a link itself, so a link without a target counts as present and is read, not
  // created.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return ErrnoError("stat " + path, errno);
    if (auto made = createKeyFile(path); !made) return made.error();
  }
  // Reading back after creation matters: if another start made the file first, kKeep left it, and
  // both processes use that key.
  return readKeyFile(path);
}

openapi::AuthenticationFunc APIKeyAuthenticator(std::string key) {
  return [key = std::move(key)](const openapi::AuthenticationInput& in) -> Result<void> {
    if (in.scheme.value("type", "") != "apiKey") {
      return Error(fmt::format("security scheme \"{}\" is not supported", in.schemeName));
    }
    const std::string name = in.scheme.value("name", "");
    const std::string where = in.scheme.value("in", "");
    std::vector<std::string> given =
        where == "header" ? in.request.headers.Values(name) : QueryValues(in.request.query, name);
    if (given.empty()) return Error(fmt::format("missing API key in {} \"{}\"", where, name));
    if (given.size() > 1) return Error(fmt::format("more than one API key in {} \"{}\"", where, name));
    // Two empty strings compare equal, so without the first test an empty key would accept an
    // empty value.
    if (key.empty() || !ConstantTimeEquals(given[0], key)) {
      return Error(fmt::format("invalid API key in {} \"{}\"", where, name));
    }
    return Ok();
  };
}

}  // namespace halvo::api
