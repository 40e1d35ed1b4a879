/*
 * Turns a HashCache into the bytes of its file and back. Encoding walks the cache twice, first to
 * count the entries, then to write each one as its difference from the entry before. Decoding
 * checks the header and the checksum, then rebuilds the entries in file order, since each needs
 * the Previous that the last one left. Both decoders share DecodeInto and differ in what they do
 * with an entry: one fills a cache, the other passes it to the caller's visitor.
 */
#include "agent/backup/hash_cache_format.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "common/xxhash_file.h"
#include "common/xxhash_stream.h"

namespace halvo {

namespace {

constexpr std::string_view kMagic = "HALVO-HASHCACHE\n";
constexpr uint8_t kRacyFlag = 1;
constexpr uint8_t kDeviceFlag = 2;  // the entry's device follows; otherwise the previous one's
// The fewest bytes an entry takes: flags, two lengths, size, three
// differences and the hash.
constexpr size_t kSmallestEntry = 7 + 8;
constexpr size_t kChecksumSize = 8;
// What the streamed encoding gathers before it hands a piece on.
constexpr size_t kPieceBytes = 256 << 10;

void PutFixed32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutFixed64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Seven bits to a byte, the lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// Differences of either sign as small unsigned numbers.
uint64_t ZigZag(uint64_t difference) {
  auto d = static_cast<int64_t>(difference);
  // The right shift gives all ones for a negative difference and zero otherwise, so 0, -1, 1, -2
  // become 0, 1, 2, 3.
  return (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63);
}
// The low bit holds the sign: an odd value is XORed with all ones, so 3 gives 1 and then -2.
uint64_t UnZigZag(uint64_t v) { return (v >> 1) ^ (~(v & 1) + 1); }

// Reads the file's text front to back; every read fails once past the end.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  size_t left() const { return text_.size() - pos_; }

  bool Fixed32(uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher
    // bytes.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(text_[pos_++])) << (8 * i);
    return true;
  }
  bool Fixed64(uint64_t& v) {
    if (left() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(text_[pos_++])) << (8 * i);
    return true;
  }
  bool Byte(uint8_t& v) {
    if (left() < 1) return false;
    v = static_cast<uint8_t>(text_[pos_++]);
    return true;
  }
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!Byte(b)) return false;
      // The tenth byte has room for bit 63 alone, so a larger value, or another continuation, is
      // refused.
      if (shift == 63 && b > 1) return false;  // more than 64 bits
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool Bytes(size_t n, std::string_view& v) {
    // Compared with what is left instead of added to pos_, so a huge stored length cannot wrap
    // around.
    if (left() < n) return false;
    v = text_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The state that each entry is stored against.
struct Previous {
  // Encoder and decoder both start from the empty path and zeros, and must update these alike
  // after each entry.
  std::string path;
  uint64_t mtime = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
};

void EncodeEntry(std::string& out, const HashCache::Entry& e, Previous& prev) {
  const auto mtime = static_cast<uint64_t>(e.identity.mtimeNs);
  const auto ctime = static_cast<uint64_t>(e.identity.ctimeNs);
  uint8_t flags = (e.racy ? kRacyFlag : 0) | (e.identity.device != prev.device ? kDeviceFlag : 0);
  // After "docs/a.txt", the path "docs/b.txt" shares 5 bytes and stores only "b.txt".
  size_t shared = std::mismatch(prev.path.begin(), prev.path.end(), e.path.begin(), e.path.end()).first -
                  prev.path.begin();
  out.push_back(static_cast<char>(flags));
  PutVarint(out, shared);
  PutVarint(out, e.path.size() - shared);
  out.append(e.path.substr(shared));
  PutVarint(out, static_cast<uint64_t>(e.identity.size));
  // Unsigned subtraction wraps, so a time or inode lower than the previous one is stored as a
  // small negative difference and restored exactly.
  PutVarint(out, ZigZag(mtime - prev.mtime));
  // Taken against this entry's own mtime, so equal times cost a single zero byte.
  PutVarint(out, ZigZag(ctime - mtime));
  PutVarint(out, ZigZag(e.identity.inode - prev.inode));
  if (flags & kDeviceFlag) PutFixed64(out, e.identity.device);
  PutFixed64(out, e.hash);
  prev.path.assign(e.path);
  prev.mtime = mtime;
  prev.inode = e.identity.inode;
  prev.device = e.identity.device;
}

// Reads the fields in the order EncodeEntry writes them and visits only an entry read whole. After
// false, prev may be half updated, so decoding cannot go on.
bool DecodeEntry(Reader& in, Previous& prev, const HashCacheVisitor& visit) {
  uint8_t flags;
  uint64_t shared, suffixLength, size, mtimeDiff, ctimeDiff, inodeDiff, hash;
  std::string_view suffix;
  if (!in.Byte(flags) || (flags & ~(kRacyFlag | kDeviceFlag)) != 0) return false;
  // A shared length within the previous path means the resize below can only shorten it.
  if (!in.Varint(shared) || shared > prev.path.size()) return false;
  if (!in.Varint(suffixLength) || !in.Bytes(suffixLength, suffix)) return false;
  // A larger size would turn negative in the signed field.
  if (!in.Varint(size) || size > static_cast<uint64_t>(INT64_MAX)) return false;
  if (!in.Varint(mtimeDiff) || !in.Varint(ctimeDiff) || !in.Varint(inodeDiff)) return false;
  if ((flags & kDeviceFlag) && !in.Fixed64(prev.device)) return false;
  if (!in.Fixed64(hash)) return false;
  prev.path.resize(shared);
  prev.path.append(suffix);
  prev.mtime += UnZigZag(mtimeDiff);
  prev.inode += UnZigZag(inodeDiff);
  // prev.mtime is already this entry's own here, which the ctime difference counts from.
  FileIdentity id{static_cast<int64_t>(size), static_cast<int64_t>(prev.mtime),
                  static_cast<int64_t>(prev.mtime + UnZigZag(ctimeDiff)), prev.inode, prev.device};
  visit(prev.path, id, hash, (flags & kRacyFlag) != 0);
  return true;
}

// `reserve` learns an upper bound of the entries before the first is visited.
Result<void> DecodeInto(std::string_view text, const std::string& folder, const std::function<void(size_t)>& reserve,
                        const HashCacheVisitor& visit) {
  if (text.empty()) return Error("the file is empty");
  if (text.substr(0, kMagic.size()) != kMagic) return Error("not a hash cache file");
  Reader in(text.substr(kMagic.size()));
  uint32_t format;
  if (!in.Fixed32(format)) return Error("cut short in its header");
  // The format is judged before the checksum, so that a file of another version is reported as
  // such and not as damaged.
  if (format > kHashCacheFormat) return Errorf("written by a newer version of the agent (format %d)", format);
  if (format != kHashCacheFormat) return Errorf("of format %d, not %d", format, kHashCacheFormat);
  // Without this check the subtraction below could wrap on a short text.
  if (text.size() < kMagic.size() + 4 + kChecksumSize) return Error("cut short in its header");
  const std::string_view body = text.substr(0, text.size() - kChecksumSize);
  uint64_t checksum = 0;
  Reader trailer(text.substr(body.size()));
  (void)trailer.Fixed64(checksum);
  if (XXHashOf(body) != checksum) return Error("its checksum does not match (damaged or cut short)");

  in = Reader(body.substr(kMagic.size() + 4));
  uint32_t folderLength;
  std::string_view stored;
  uint64_t count;
  if (!in.Fixed32(folderLength) || !in.Bytes(folderLength, stored) || !in.Fixed64(count)) {
    return Error("damaged header");
  }
  if (stored != folder) return Errorf("written for the folder %s", std::string(stored));
  // The stored count is capped by what the bytes left could hold: with 150 left, at most 10
  // entries are reserved, whatever the count says.
  reserve(static_cast<size_t>(std::min<uint64_t>(count, in.left() / kSmallestEntry)));
  Previous prev;
  for (uint64_t i = 0; i < count; ++i) {
    if (!DecodeEntry(in, prev, visit)) return Errorf("damaged entry %d", i + 1);
  }
  if (in.left() != 0) return Error("damaged: bytes after the last entry");
  return Ok();
}

}  // namespace

void EncodeHashCache(const std::string& folder, const HashCache& cache,
                     const std::function<void(std::string_view piece)>& write) {
  // The count goes before the entries, and the checksum covers it.
  uint64_t count = 0;
  cache.ForEach([&](const HashCache::Entry&) { ++count; });
  XXHashStream checksum;
  std::string out;
  out.reserve(kPieceBytes + 4096);
  auto flush = [&] {
    // The checksum takes in each piece before the piece is dropped.
    checksum.Update(out);
    write(out);
    out.clear();
  };
  out.append(kMagic);
  PutFixed32(out, kHashCacheFormat);
  PutFixed32(out, static_cast<uint32_t>(folder.size()));
  out.append(folder);
  PutFixed64(out, count);
  Previous prev;
  uint64_t written = 0;
  cache.ForEach([&](const HashCache::Entry& e) {
    // A cache changed between the passes would not match its count.
    if (written == count) return;
    ++written;
    EncodeEntry(out, e, prev);
    if (out.size() >= kPieceBytes) flush();
  });
  // The remainder must reach the checksum before Digest; out is then empty and carries only the
  // digest, which the checksum does not cover.
  flush();
  PutFixed64(out, checksum.Digest());
  write(out);
}

std::string EncodeHashCache(const std::string& folder, const HashCache& cache) {
  std::string out;
  out.reserve(kMagic.size() + 16 + folder.size() + cache.size() * 32);
  EncodeHashCache(folder, cache, [&](std::string_view piece) { out.append(piece); });
  return out;
}

Result<void> DecodeHashCache(std::string_view text, const std::string& folder, HashCache& into) {
  into.Clear();
  auto r = DecodeInto(
      text, folder, [&](size_t entries) { into.Reserve(entries); },
      [&](std::string_view path, const FileIdentity& identity, uint64_t hash, bool racy) {
        into.AddLoaded(path, identity, hash, racy);
      });
  if (r && !into.EndLoad()) r = Error("damaged: a path stored twice");
  // Entries are added as they are decoded, so a fault in a late one leaves earlier ones to be
  // dropped.
  if (!r) into.Clear();
  return r;
}

Result<void> VisitHashCache(std::string_view text, const std::string& folder, const HashCacheVisitor& visit) {
  // Nothing to reserve, as no entry is kept here.
  return DecodeInto(text, folder, [](size_t) {}, visit);
}

}  // namespace halvo
