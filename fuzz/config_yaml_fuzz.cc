// config.yaml as the agent reads it at start-up: any text either decodes or
// is an error, and what decodes is written back as a text that decodes to
// the same configuration and encodes to the same text. A configuration that
// did not survive its own save would stop the next start.
#include <cstdint>
#include <string>

#include "agent/runtime/config_store.h"
#include "fuzz_support.h"

using halvo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto model = halvo::DecodeConfig(text);
  if (!model) return 0;
  auto encoded = halvo::EncodeConfig(*model);
  Check(encoded.has_value(), "a decoded configuration encodes");
  auto again = halvo::DecodeConfig(*encoded);
  Check(again.has_value(), "an encoded configuration decodes", again ? "" : again.error().text() + "\n" + *encoded);
  Check(again->BackupSettings == model->BackupSettings, "the configuration survives a save and a load", *encoded);
  auto reencoded = halvo::EncodeConfig(*again);
  Check(reencoded.has_value() && *reencoded == *encoded, "a reloaded configuration saves the same text", *encoded);
  return 0;
}
