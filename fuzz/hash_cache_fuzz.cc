// A hash cache file as a scan loads it from the config folder: any bytes
// either load or are refused whole, and what loads saves as a file that
// loads to the same entries and saves to the same bytes. The first byte
// chooses whether the input's checksum is set to fit, so that inputs get
// past it to the entries.
#include <cstdint>
#include <string>

#include "agent/backup/hash_cache_format.h"
#include "common/xxhash_file.h"
#include "fuzz_support.h"

using halvo::fuzz::Check;

namespace {

const std::string kFolder = "/home/u/Docs";

std::string Dump(const halvo::HashCache& cache) {
  std::string out;
  cache.ForEach([&](const halvo::HashCache::Entry& e) {
    out += std::string(e.path) + '\0' + std::to_string(e.identity.size) + ' ' + std::to_string(e.identity.mtimeNs) +
           ' ' + std::to_string(e.identity.ctimeNs) + ' ' + std::to_string(e.identity.inode) + ' ' +
           std::to_string(e.identity.device) + ' ' + std::to_string(e.hash) + (e.racy ? " r\n" : "\n");
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvo::fuzz::InputReader in(data, size);
  const bool reseal = in.Byte() & 1;
  std::string text(in.Rest());
  if (reseal && text.size() >= 8) {
    uint64_t sum = halvo::XXHashOf(std::string_view(text).substr(0, text.size() - 8));
    for (int i = 0; i < 8; ++i) text[text.size() - 8 + static_cast<size_t>(i)] = static_cast<char>(sum >> (8 * i));
  }
  halvo::HashCache cache;
  if (!halvo::DecodeHashCache(text, kFolder, cache)) {
    Check(cache.size() == 0, "a refused cache leaves nothing behind");
    return 0;
  }
  std::string saved = halvo::EncodeHashCache(kFolder, cache);
  halvo::HashCache again;
  auto r = halvo::DecodeHashCache(saved, kFolder, again);
  Check(r.has_value(), "a saved cache loads", r ? "" : r.error().text());
  Check(Dump(again) == Dump(cache), "a cache survives a save and a load", Dump(cache));
  Check(halvo::EncodeHashCache(kFolder, again) == saved, "a reloaded cache saves the same bytes");
  return 0;
}
