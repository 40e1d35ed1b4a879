// Build-time tool: turns the status page's files into a C++ source file
// that holds each of them gzip-compressed and base64-encoded as a list of
// string pieces, with its name and content type.
//
//   halvo-embed-ui-assets <output.cc> <file>...
//
// A file's name is its last path element; only the types the page uses are
// accepted, so an unexpected file fails the build.
#include <iostream>
#include <sstream>
#include <string>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/gzip.h"

namespace {

constexpr size_t kPieceLength = 80;

std::string ContentType(const std::string& name) {
  auto ends = [&](const char* suffix) { return name.ends_with(suffix); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: halvo-embed-ui-assets <output.cc> <file>...\n";
    return 2;
  }
  std::ostringstream src;
  src << "// Generated at build time by halvo-embed-ui-assets. Do not edit.\n"
      << "#include \"agent/api/ui_assets.h\"\n\n"
      << "namespace halvo::api {\n\n"
      << "namespace {\n";
  std::ostringstream table;
  for (int i = 2; i < argc; ++i) {
    std::string path = argv[i];
    std::string name = path.substr(path.find_last_of('/') + 1);
    std::string type = ContentType(name);
    if (type.empty()) {
      std::cerr << "halvo-embed-ui-assets: " << path << ": no content type for this kind of file\n";
      return 1;
    }
    auto bytes = halvo::ReadWholeFile(path);
    if (!bytes) {
      std::cerr << "halvo-embed-ui-assets: " << bytes.error().text() << "\n";
      return 1;
    }
    auto compressed = halvo::GzipBytes(*bytes, halvo::kGzipBestLevel);
    if (!compressed) {
      std::cerr << "halvo-embed-ui-assets: " << compressed.error().text() << "\n";
      return 1;
    }
    std::string encoded = halvo::Base64Encode(*compressed);
    src << "constexpr std::string_view kPieces" << i << "[] = {\n";
    for (size_t p = 0; p < encoded.size(); p += kPieceLength) src << "    \"" << encoded.substr(p, kPieceLength) << "\",\n";
    src << "};\n";
    table << "    {\"" << name << "\", \"" << type << "\", kPieces" << i << "},\n";
  }
  src << "constexpr EncodedUIAsset kAssets[] = {\n" << table.str() << "};\n"
      << "}  // namespace\n\n"
      << "constinit const std::span<const EncodedUIAsset> encodedUIAssets{kAssets};\n\n"
      << "}  // namespace halvo::api\n";
  if (auto written = halvo::WriteFileAtomically(argv[1], src.str()); !written) {
    std::cerr << "halvo-embed-ui-assets: " << written.error().text() << "\n";
    return 1;
  }
  return 0;
}
