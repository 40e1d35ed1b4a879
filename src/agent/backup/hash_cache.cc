#include "agent/backup/hash_cache.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>

#include "common/platform/stat_times.h"

namespace halvo {

namespace {

int64_t RealtimeNow() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return platform::Nanoseconds(t);
}

}  // namespace

FileIdentity FileIdentity::Of(const struct stat& st) {
  return FileIdentity{static_cast<int64_t>(st.st_size), platform::ModifiedNs(st), platform::ChangedNs(st),
                      static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)};
}

namespace {

// Into `out`, whose storage a walk's worker keeps from file to file.
void HashTextInto(std::string& out, uint64_t hash) {
  static const char kDigits[] = "0123456789abcdef";
  out.resize(16);
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<size_t>(i)] = kDigits[hash & 0xf];
}

}  // namespace

std::string HashText(uint64_t hash) {
  std::string out;
  HashTextInto(out, hash);
  return out;
}

std::optional<uint64_t> ParseHashText(std::string_view text) {
  // Sixteen digits of four bits fill the 64 exactly, so the shift below loses nothing.
  if (text.size() != 16) return std::nullopt;
  uint64_t hash = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    hash = hash << 4 | static_cast<uint64_t>(digit);
  }
  return hash;
}

HashCache::HashCache(HashCacheOptions options) : options_(std::move(options)) {
  if (!options_.realtime) options_.realtime = RealtimeNow;
}

void HashCache::Add(std::string_view path, const FileIdentity& identity, uint64_t hash, bool racy) {
  const State state = racy ? State::kRacy : State::kTrusted;
  // A new key takes the next index, so one push to each deque keeps all three aligned. The cast
  // keeps the hash's bits, and reading casts them back.
  auto [it, added] = index_.emplace(path, static_cast<int64_t>(hash));
  if (added) {
    identities_.push_back(identity);
    states_.push_back(state);
    return;
  }
  index_.assign_at(it.index(), static_cast<int64_t>(hash));
  identities_[it.index()] = identity;
  states_[it.index()] = state;
}

void HashCache::AddLoaded(std::string_view path, const FileIdentity& identity, uint64_t hash, bool racy) {
  index_.emplace_new(path, static_cast<int64_t>(hash));
  identities_.push_back(identity);
  states_.push_back(racy ? State::kRacy : State::kTrusted);
}

bool HashCache::EndLoad() { return index_.index_checking_keys(); }

void HashCache::Reserve(size_t entries) { index_.reserve(entries); }

void HashCache::Clear() {
  index_.clear();
  identities_.clear();
  states_.clear();
  scanning_ = false;
}

// The entry of `path` when it is at or just around next_: compared there
// instead of hashed and looked up in the index, which at a million entries
// costs a few cache misses.
std::optional<size_t> HashCache::NearNext(std::string_view path) const {
  constexpr size_t kAfter = 4, kBefore = 4;  // the walk's workers meet files a little out of order
  const size_t n = index_.size();
  for (size_t i = next_; i < n && i < next_ + kAfter; ++i) {
    if (index_.key(i) == path) return i;
  }
  for (size_t i = next_; i > 0 && next_ - i < kBefore;) {
    if (index_.key(--i) == path) return i;
  }
  return std::nullopt;
}

// The entry of `path`, added (to be hashed) when it is new.
size_t HashCache::Place(std::string_view path) {
  if (auto near = NearNext(path)) {
    next_ = *near + 1;
    return *near;
  }
  auto [it, added] = index_.emplace(path, 0);
  if (added) {
    identities_.emplace_back();
    states_.push_back(State::kChanged);
  }
  next_ = it.index() + 1;
  return it.index();
}

std::optional<size_t> HashCache::IndexOf(std::string_view path) const {
  auto it = index_.find(path);
  if (it == index_.end()) return std::nullopt;
  return it.index();
}

HashCache::Entry HashCache::EntryAt(size_t i) const {
  return Entry{index_.key(i), identities_[i], static_cast<uint64_t>(index_.value(i)), states_[i] == State::kRacy};
}

void HashCache::ForEach(const std::function<void(const Entry&)>& visit) const {
  for (size_t i = 0; i < index_.size(); ++i) {
    const State state = states_[i];
    Entry e{index_.key(i), identities_[i], static_cast<uint64_t>(index_.value(i)), false};
    // Without a scan the stored flag counts. After one, entries still kTrusted or kRacy were not
    // seen, and those kChanged or kVerifying got no hash, so they are skipped.
    if (!scanning_) {
      e.racy = state == State::kRacy;
    } else if (state == State::kHashed) {
      e.racy = Racy(e.identity);
    } else if (state != State::kHit) {
      continue;  // gone since, or its hashing failed
    }
    visit(e);
  }
}

bool HashCache::Racy(const FileIdentity& id) const {
  // With a scan started at second 10 the threshold is second 8: a file changed at 8.0 is racy, one
  // at 7.9 is not. The status-change time counts too, because a program can set the modification
  // time back.
  const int64_t threshold = scanStartNs_ - std::chrono::duration_cast<std::chrono::nanoseconds>(kRacyMargin).count();
  return id.mtimeNs >= threshold || id.ctimeNs >= threshold;
}

void HashCache::BeginScan() {
  scanning_ = true;
  scanStartNs_ = options_.realtime();
  random_.seed(options_.seed != 0 ? options_.seed : static_cast<uint64_t>(scanStartNs_));
  hits_ = scrubCandidates_ = candidateBytes_ = candidatesMet_ = scrubbed_ = scrubbedBytes_ = 0;
  scrubTarget_ = -1;
  stale_.reset();
  next_ = 0;
  nothingStored_ = index_.size() == 0;
  storedCandidates_ = storedCandidateBytes_ = 0;
  for (size_t i = 0; i < states_.size(); ++i) {
    if (states_[i] == State::kTrusted && identities_[i].size <= options_.scrubBytes) {
      ++storedCandidates_;
      storedCandidateBytes_ += identities_[i].size;
    }
  }
}

// Whether entry `i`, seen now as `id`, is a hit; `countCandidates`: the
// scrub's candidates are counted as they are seen.
bool HashCache::SeenAt(size_t i, const FileIdentity& id, bool countCandidates) {
  State& state = states_[i];
  if ((state == State::kTrusted || state == State::kHit) && identities_[i] == id) {
    if (countCandidates && state == State::kTrusted && id.size <= options_.scrubBytes) {
      ++scrubCandidates_;
      candidateBytes_ += id.size;
    }
    state = State::kHit;
    return true;
  }
  identities_[i] = id;
  state = State::kChanged;
  return false;
}

// A hit's hash, unless the scrub takes it for reading.
bool HashCache::KnownAt(size_t i, std::string& hash) {
  if (states_[i] != State::kHit) return false;
  if (ChooseForScrub(identities_[i].size)) {
    states_[i] = State::kVerifying;
    return false;
  }
  ++hits_;
  HashTextInto(hash, static_cast<uint64_t>(index_.value(i)));
  return true;
}

void HashCache::Seen(std::string_view relativePath, const struct stat& st) {
  const FileIdentity id = FileIdentity::Of(st);
  std::lock_guard lock(mu_);
  (void)SeenAt(Place(relativePath), id, /*countCandidates=*/true);
}

bool HashCache::Known(std::string_view relativePath, std::string& hash) {
  std::lock_guard lock(mu_);
  std::optional<size_t> i = NearNext(relativePath);
  if (!i) {
    auto it = index_.find(relativePath);
    if (it == index_.end()) return false;
    i = it.index();
  }
  next_ = *i + 1;
  return KnownAt(*i, hash);
}

void HashCache::SeenKnown(Sighting* files, size_t count) {
  // With nothing stored (a first scan) nothing is known and no entry waits
  // to be seen: the files are learned as they are read (Hashed), without a
  // lock taken for each batch of the walk.
  if (nothingStored_) {
    for (size_t f = 0; f < count; ++f) files[f].known = false;
    return;
  }
  std::lock_guard lock(mu_);
  // The scrub chooses as the files come, before all are seen: out of the
  // stored entries that could be hits (a few may be gone or changed).
  if (scrubTarget_ < 0) {
    scrubCandidates_ = storedCandidates_;
    candidateBytes_ = storedCandidateBytes_;
  }
  for (size_t f = 0; f < count; ++f) {
    Sighting& s = files[f];
    const size_t i = Place(s.relativePath);
    s.known = SeenAt(i, FileIdentity::Of(s.st), /*countCandidates=*/false) && KnownAt(i, s.hash);
  }
}

// Selection sampling over the scrub's candidates in the order the hash walk
// meets them: each is taken with the chance (still wanted) / (still to come),
// so the target is met (unless files vanish) and spread over the whole walk.
bool HashCache::ChooseForScrub(int64_t size) {
  // Seen did not count such a file as a candidate, so it must not count as met either.
  if (size > options_.scrubBytes) return false;
  if (scrubTarget_ < 0) {
    int64_t target = std::llround(static_cast<double>(scrubCandidates_) * options_.scrubShare);
    // No more than the bytes allow at the candidates' mean size, so that the
    // choice stays spread over the walk instead of ending where they run out.
    if (candidateBytes_ > 0) {
      // For example, 1000 candidates at a share of 0.01 give 10, but if they average 1 MiB, a 4
      // MiB limit lowers that to 4.
      target = std::min<int64_t>(
          target, static_cast<int64_t>(static_cast<double>(options_.scrubBytes) * static_cast<double>(scrubCandidates_) /
                                       static_cast<double>(candidateBytes_)));
    }
    scrubTarget_ = scrubCandidates_ > 0 ? std::max<int64_t>(1, target) : 0;
  }
  ++candidatesMet_;
  const int64_t wanted = scrubTarget_ - scrubbed_;
  // The 1 adds back the current file, which was just counted as met.
  const int64_t toCome = scrubCandidates_ - candidatesMet_ + 1;
  if (wanted <= 0 || scrubbedBytes_ + size > options_.scrubBytes) return false;
  // With 2 wanted and 10 to come, a remainder of 0 or 1 takes the file. Once no more are to come
  // than are wanted, each is taken without a draw. As wanted is at least 1 here, the divisor is
  // never zero.
  if (toCome > wanted && static_cast<int64_t>(random_() % static_cast<uint64_t>(toCome)) >= wanted) return false;
  ++scrubbed_;
  scrubbedBytes_ += size;
  return true;
}

void HashCache::Hashed(std::string_view relativePath, std::string_view hash, const struct stat& st) {
  auto value = ParseHashText(hash);
  if (!value) return;
  const FileIdentity id = FileIdentity::Of(st);
  std::lock_guard lock(mu_);
  HashedAt(relativePath, *value, id);
}

void HashCache::HashedAll(const Reading* files, size_t count) {
  struct Parsed {
    uint64_t hash;
    FileIdentity id;
  };
  Parsed parsed[64];
  for (size_t start = 0; start < count; start += std::size(parsed)) {
    const size_t n = std::min(count - start, std::size(parsed));
    bool ok[std::size(parsed)];
    for (size_t f = 0; f < n; ++f) {
      auto value = ParseHashText(files[start + f].hash);
      ok[f] = value.has_value();
      if (ok[f]) parsed[f] = Parsed{*value, FileIdentity::Of(files[start + f].st)};
    }
    std::lock_guard lock(mu_);
    for (size_t f = 0; f < n; ++f) {
      if (ok[f]) HashedAt(files[start + f].relativePath, parsed[f].hash, parsed[f].id);
    }
  }
}

// Under the lock: `relativePath` read whole, its content `hash`, its status
// after the read `id`.
void HashCache::HashedAt(std::string_view relativePath, uint64_t hash, const FileIdentity& id) {
  size_t i = Place(relativePath);
  if (states_[i] == State::kVerifying && identities_[i] == id) {
    const auto stored = static_cast<uint64_t>(index_.value(i));
    if (stored == hash) {
      states_[i] = State::kHit;  // confirmed as stored
      return;
    }
    // Unchanged through the read, yet another content: the times lied.
    if (!stale_) stale_ = std::string(relativePath);
  }
  index_.assign_at(i, static_cast<int64_t>(hash));
  identities_[i] = id;
  states_[i] = State::kHashed;
}

bool HashCache::Unchanged() const {
  std::lock_guard lock(mu_);
  // A file that is gone is still kTrusted or kRacy and so gives false; an empty cache gives true.
  return scanning_ && std::all_of(states_.begin(), states_.end(), [](State s) { return s == State::kHit; });
}

std::optional<std::string> HashCache::StaleEntry() const {
  std::lock_guard lock(mu_);
  return stale_;
}

void HashCache::DistrustAll() {
  std::lock_guard lock(mu_);
  for (State& state : states_) {
    // Entries not seen in this scan keep their state, so ForEach goes on skipping them. With no
    // hit left, Known returns false for every path.
    if (state == State::kHit || state == State::kHashed || state == State::kVerifying) state = State::kChanged;
  }
  scrubTarget_ = 0;
}

}  // namespace halvo
