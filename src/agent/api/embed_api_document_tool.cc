// Build-time tool: turns the API document (JSON) into a C++ source file that
// holds it gzip-compressed and base64-encoded as a list of string pieces.
//
//   halvo-embed-api-document <openapi.json> <output.cc>
//
// The document is parsed first so that a broken JSON file fails the build
// instead of the agent's start-up.
#include <nlohmann/json.hpp>

#include <iostream>
#include <sstream>
#include <string>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/gzip.h"

namespace {

constexpr size_t kPieceLength = 80;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: halvo-embed-api-document <openapi.json> <output.cc>\n";
    return 2;
  }
  auto json = halvo::ReadWholeFile(argv[1]);
  if (!json) {
    std::cerr << "halvo-embed-api-document: " << json.error().text() << "\n";
    return 1;
  }
  try {
    auto parsed = nlohmann::json::parse(*json);
    (void)parsed;
  } catch (const std::exception& e) {
    std::cerr << "halvo-embed-api-document: " << argv[1] << " is not valid JSON: " << e.what() << "\n";
    return 1;
  }
  auto compressed = halvo::GzipBytes(*json, halvo::kGzipBestLevel);
  if (!compressed) {
    std::cerr << "halvo-embed-api-document: " << compressed.error().text() << "\n";
    return 1;
  }
  std::string encoded = halvo::Base64Encode(*compressed);

  std::ostringstream src;
  src << "// Generated at build time from " << argv[1] << " by halvo-embed-api-document. Do not edit.\n"
      << "#include \"agent/api/api_document.h\"\n\n"
      << "namespace halvo::api {\n\n"
      << "namespace {\n"
      << "constexpr std::string_view kEncodedDocumentPieces[] = {\n";
  for (size_t i = 0; i < encoded.size(); i += kPieceLength) {
    src << "    \"" << encoded.substr(i, kPieceLength) << "\",\n";
  }
  src << "};\n"
      << "}  // namespace\n\n"
      << "constinit const std::span<const std::string_view> swaggerSpec{kEncodedDocumentPieces};\n\n"
      << "}  // namespace halvo::api\n";

  // An interrupted build never leaves a half-written source behind.
  if (auto written = halvo::WriteFileAtomically(argv[2], src.str()); !written) {
    std::cerr << "halvo-embed-api-document: " << written.error().text() << "\n";
    return 1;
  }
  return 0;
}
