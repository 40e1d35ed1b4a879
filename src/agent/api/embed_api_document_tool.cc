// Build-time tool: turns the API document (JSON) into a C++ source file that
// holds it gzip-compressed and base64-encoded as a list of string pieces.
//
//   halvo-embed-api-document <openapi.json> <output.cc>
//
// The document is parsed first so that a broken JSON file fails the build
// instead of the agent's start-up.
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr size_t kPieceLength = 80;

bool readFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool gzipBytes(const std::string& in, std::string& out) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper rather than a raw zlib stream.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

std::string base64(const std::string& in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: halvo-embed-api-document <openapi.json> <output.cc>\n";
    return 2;
  }
  std::string json;
  if (!readFile(argv[1], json)) {
    std::cerr << "halvo-embed-api-document: cannot read " << argv[1] << "\n";
    return 1;
  }
  try {
    auto parsed = nlohmann::json::parse(json);
    (void)parsed;
  } catch (const std::exception& e) {
    std::cerr << "halvo-embed-api-document: " << argv[1] << " is not valid JSON: " << e.what() << "\n";
    return 1;
  }
  std::string compressed;
  if (!gzipBytes(json, compressed)) {
    std::cerr << "halvo-embed-api-document: gzip failed\n";
    return 1;
  }
  std::string encoded = base64(compressed);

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

  // Written through a temporary name so an interrupted build never leaves a
  // half-written source behind.
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out.good()) {
      std::cerr << "halvo-embed-api-document: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::cerr << "halvo-embed-api-document: cannot rename " << tmp << " to " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
