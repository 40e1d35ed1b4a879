/*
 * Converts between bytes and padded base64, four characters for three bytes. Decoding gathers
 * 6-bit values in a quantum and emits bytes when four are there; padding fills places with zeros,
 * and its count tells how many of the three bytes to leave out. Both directions rest on the one
 * alphabet string, from which the decoding table is built at compile time.
 */
#include "common/base64.h"

#include <fmt/format.h>

#include <array>

namespace halvo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: 'A' gives 0, 'a' gives 26, '/' gives 63, and bytes outside the
// alphabet give -1.
constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}

constexpr auto kDecode = decodeTable();

Error illegalAt(size_t pos) { return Error(fmt::format("illegal base64 data at input byte {}", pos)); }

}  // namespace

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quantum[4];
  size_t filled = 0;
  size_t padding = 0;
  size_t quantumStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Remembered for input that ends inside a quantum: "QUJDRA" is reported at byte 4, where the
    // unfinished group starts.
    if (filled == 0) quantumStart = i;
    if (c == '=') {
      // Padding only completes the third or fourth place of a quantum.
      if (filled < 2) return illegalAt(i);
      quantum[filled++] = 0;
      ++padding;
      if (filled == 3) {
        // "xx=" must be followed by a second "=".
        size_t j = i + 1;
        while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
        if (j >= text.size() || text[j] != '=') return illegalAt(j < text.size() ? j : quantumStart);
        quantum[filled++] = 0;
        ++padding;
        i = j;
      }
    } else {
      if (padding > 0) return illegalAt(i);
      int v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0) return illegalAt(i);
      quantum[filled++] = static_cast<unsigned>(v);
    }
    if (filled == 4) {
      // For "QUI=" the values 16, 20, 8 and 0 combine to 0x414200. With one padding character the
      // last byte is left out, giving "AB".
      unsigned v = (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) | quantum[3];
      out += static_cast<char>((v >> 16) & 0xff);
      if (padding < 2) out += static_cast<char>((v >> 8) & 0xff);
      if (padding < 1) out += static_cast<char>(v & 0xff);
      filled = 0;
      if (padding > 0) {
        // Nothing but line breaks may follow the padding.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return illegalAt(j);
        }
        return out;
      }
    }
  }
  if (filled != 0) return illegalAt(quantumStart);
  return out;
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  size_t i = 0;
  // Going through unsigned char keeps bytes above 0x7F from being sign-extended where char is
  // signed, which would spill ones into the neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may remain: "A" becomes "QQ==" and "AB" becomes "QUI=". Empty input matches
  // neither branch and gives an empty string.
  if (i + 1 == in.size()) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace halvo
