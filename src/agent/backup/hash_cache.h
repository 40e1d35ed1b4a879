// HashCache: what the last scan of a folder learned of each file, so that
// the next scan does not read a file that has not changed since.
//
// Each entry maps a relative path to the file's identity (size, modification
// and status-change times in nanoseconds, inode and device, all from stat)
// and its XXH64. A cached hash is used only when the file's identity now is
// the one it had when it was hashed, and when that identity was safely in
// the past by then: file times have a granularity, so a file written again
// within the same tick after it was read keeps its times. An entry whose
// times were not older than the scan's start less kRacyMargin is kept as
// "hash again next time".
//
// A scan makes one pass of each walk over the cache (BeginScan, FileSizes,
// then FileHashes with it as their KnownHashes; or BeginScan, one
// FileSizesSettlingHashes, then HashFilesToRead). Afterwards it holds exactly
// the files of this scan that have a hash, which is what Encode writes.
//
// The scrub: of the files a scan takes from the cache, about scrubShare (at
// least one) are read anyway, as long as they fit in scrubBytes together,
// and compared. A file whose identity stayed the same through the read but
// whose content gives another hash proves that the file system's times
// cannot be trusted; StaleEntry names it.
//
// The walks' calls (Seen, Known, Hashed) are thread-safe; everything else is
// for one thread at a time, outside the walks.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "common/known_hashes.h"
#include "common/spin_then_block_mutex.h"
#include "common/text_map.h"

namespace halvo {

struct FileIdentity {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  uint64_t inode = 0;
  uint64_t device = 0;

  static FileIdentity Of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

// Wall-clock time in nanoseconds since the epoch, the clock of file times.
using RealtimeClock = std::function<int64_t()>;

struct HashCacheOptions {
  double scrubShare = 0.01;
  int64_t scrubBytes = int64_t{4} << 20;  // below 0: no scrub
  uint64_t seed = 0;       // of the scrub's choice; 0: from the clock
  RealtimeClock realtime;  // CLOCK_REALTIME when empty
};

// Any file system we meet has file times at least this fine (FAT's are 2 s).
inline constexpr std::chrono::nanoseconds kRacyMargin = std::chrono::seconds(2);

class HashCache final : public KnownHashes {
 public:
  // One entry as it is stored.
  struct Entry {
    std::string_view path;
    FileIdentity identity;
    uint64_t hash = 0;
    bool racy = false;  // "hash again next time"
  };

  explicit HashCache(HashCacheOptions options = {});
  HashCache(const HashCache&) = delete;
  HashCache& operator=(const HashCache&) = delete;

  // Adds a stored entry (a later one of the same path replaces it).
  void Add(std::string_view path, const FileIdentity& identity, uint64_t hash, bool racy);
  // Loading a stored cache: each entry added as it is read (paths ought to
  // be unique), then EndLoad, which tells whether they were; the cache is
  // to be cleared when they were not.
  void AddLoaded(std::string_view path, const FileIdentity& identity, uint64_t hash, bool racy);
  bool EndLoad();
  void Reserve(size_t entries);
  size_t size() const { return index_.size(); }
  // Back to no entries and no scan (a cache found bad while loading).
  void Clear();

  // Every entry to store, in the cache's order: before a scan all of them,
  // after one the files of the scan that have a hash. A file read in the
  // scan is racy or not by the scan's start; one taken from the cache stays
  // trusted, as its identity was safely old when it was read.
  void ForEach(const std::function<void(const Entry&)>& visit) const;

  // Outside a scan, for readers of a loaded cache: the index of `path`'s
  // entry, and an entry by its index (below size()). Only read: many
  // threads may call them at once while nothing changes the cache.
  std::optional<size_t> IndexOf(std::string_view path) const;
  Entry EntryAt(size_t i) const;

  // Starts a scan: takes its start time, after which every entry must be
  // seen by FileSizes to be kept.
  void BeginScan();

  // KnownHashes.
  void Seen(std::string_view relativePath, const struct stat& st) override;
  bool Known(std::string_view relativePath, std::string& hash) override;
  void SeenKnown(Sighting* files, size_t count) override;
  void Hashed(std::string_view relativePath, std::string_view hash, const struct stat& st) override;
  void HashedAll(const Reading* files, size_t count) override;

  // After a scan: whether it found every stored entry as it was (no file
  // new, gone, changed or racy), so that saving would write the same file.
  bool Unchanged() const;

  // The relative path of the first scrubbed entry found stale, if any.
  std::optional<std::string> StaleEntry() const;
  // Trusts no hash of this scan any more: FileHashes then reads every file.
  void DistrustAll();

  // What the scan did: files taken from the cache, and how many of those
  // the scrub read anyway.
  int64_t hits() const { return hits_; }
  int64_t scrubbed() const { return scrubbed_; }

 private:
  enum class State : uint8_t {
    kTrusted,    // stored, usable when seen unchanged
    kRacy,       // stored, never used
    kHit,        // seen unchanged: its hash stands
    kChanged,    // seen, with its new identity; to be hashed
    kVerifying,  // a hit that the scrub reads
    kHashed,     // read in this scan
  };

  size_t Place(std::string_view path);
  std::optional<size_t> NearNext(std::string_view path) const;
  bool SeenAt(size_t i, const FileIdentity& id, bool countCandidates);
  bool KnownAt(size_t i, std::string& hash);
  void HashedAt(std::string_view relativePath, uint64_t hash, const FileIdentity& id);
  bool ChooseForScrub(int64_t size);
  bool Racy(const FileIdentity& id) const;

  HashCacheOptions options_;
  mutable SpinThenBlockMutex mu_;  // guards everything below during the walks
  // Path -> hash; an entry's identity and state are at its index in the
  // deques, which grow without moving what they hold.
  TextMap<int64_t> index_;
  std::deque<FileIdentity> identities_;
  std::deque<State> states_;
  bool scanning_ = false;
  int64_t scanStartNs_ = 0;
  std::mt19937_64 random_;
  int64_t hits_ = 0;
  // Where the entry after the one placed last is: a scan meets the files in
  // about the order of the entries, so the next one is mostly there.
  size_t next_ = 0;
  bool nothingStored_ = false;  // at BeginScan: SeenKnown has nothing to tell
  // Stored trusted entries small enough for the scrub, taken by BeginScan:
  // with SeenKnown the scrub chooses before every file has been seen.
  int64_t storedCandidates_ = 0;
  int64_t storedCandidateBytes_ = 0;
  int64_t scrubCandidates_ = 0;  // hits small enough for the scrub
  int64_t candidateBytes_ = 0;
  int64_t scrubTarget_ = -1;     // set when the hash walk starts
  int64_t candidatesMet_ = 0;
  int64_t scrubbed_ = 0;
  int64_t scrubbedBytes_ = 0;
  std::optional<std::string> stale_;
};

// The 64-bit digest as XXHash renders it, and back (nullopt for any other
// text than 16 lowercase hexadecimal digits).
std::string HashText(uint64_t hash);
std::optional<uint64_t> ParseHashText(std::string_view text);

}  // namespace halvo
