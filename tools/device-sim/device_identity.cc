/*
 * Keeps one hex identity per state directory: a stored one is checked and returned, a missing one
 * is drawn at random and saved.
 */
#include "device_identity.h"

#include <random>

#include <fmt/format.h>

#include "common/atomic_file.h"

namespace halvo::device_sim {

namespace {

// Accepts a non-empty run of 0-9 and a-f of whatever length; uppercase digits fail.
bool IsHash(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> LoadOrCreateDeviceHash(const std::filesystem::path& stateDir) {
  const auto file = stateDir / "device_hash";
  auto text = ReadWholeFile(file);
  if (text) {
    std::string hash = *text;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    if (!IsHash(hash)) return Error(file.string() + ": not a device hash");
    return hash;
  }
  // Only a missing file leads to a new hash; after another read error, creating one could replace
  // an identity that still exists.
  if (!text.error().Is(Error::Kind::kNotFound)) return text.error();
  std::random_device random;
  std::string hash;
  for (int i = 0; i < 4; ++i) hash += fmt::format("{:08x}", static_cast<uint32_t>(random()));
  auto written = WriteFileAtomically(file, hash + "\n");
  if (!written) return written.error().Wrap("create device hash");
  return hash;
}

}  // namespace halvo::device_sim
