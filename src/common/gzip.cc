/*
 * Compresses and decompresses in-memory gzip data with zlib, moving output through a 16 KiB stack
 * buffer into a growing string. Both functions set the input once and loop while zlib returns
 * Z_OK; the code that ends the loop then decides between result and error.
 */
#include "common/gzip.h"

#include <fmt/format.h>
#include <zlib.h>

namespace halvo {

static_assert(kGzipDefaultLevel == Z_DEFAULT_COMPRESSION && kGzipBestLevel == Z_BEST_COMPRESSION);

namespace {
constexpr int kGzipWindowBits = 15 + 16;  // +16: gzip wrapper, not zlib
}

Result<std::string> GzipBytes(std::string_view bytes, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("gzip: cannot initialise the compressor");
  }
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    // avail_out is the space deflate left unused: with 384 left, the first 16000 bytes are
    // appended.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error(fmt::format("gzip: {}", zs.msg ? zs.msg : "compression failed"));
  return out;
}

Result<std::string> GunzipBytes(std::string_view bytes, size_t maxOutput) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return Error("gzip: cannot initialise the decompressor");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after every round, so the string exceeds maxOutput by at most one buffer before the
    // call gives up.
    if (out.size() > maxOutput) {
      inflateEnd(&zs);
      return Error(fmt::format("gzip: output larger than {} bytes", maxOutput));
    }
    // Z_BUF_ERROR with no input left means the stream ended early.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // The message and the count of unread input are taken before inflateEnd tears the stream down.
  std::string message = zs.msg ? zs.msg : "";
  size_t trailing = zs.avail_in;
  inflateEnd(&zs);
  if (rc == Z_STREAM_END) {
    if (trailing != 0) return Error("gzip: invalid header");
    return out;
  }
  if (rc == Z_BUF_ERROR) return Error("unexpected EOF");
  // A gzip header has at least 10 bytes and starts with 1f 8b; input without that gets the header
  // error instead of zlib's message.
  if (bytes.size() < 10 || static_cast<unsigned char>(bytes[0]) != 0x1f || static_cast<unsigned char>(bytes[1]) != 0x8b) {
    return Error("gzip: invalid header");
  }
  return Error(fmt::format("gzip: {}", message.empty() ? "invalid data" : message));
}

}  // namespace halvo
