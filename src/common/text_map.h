// TextMap: a map from texts to values, made for inventories of a million
// files and more.
//
// The keys' bytes (and text values' bytes, right after their key's) sit in
// blocks that never move, each entry's behind its lengths; entries (where
// the bytes are, and an integer value) sit in fixed-size chunks, and lookups
// go through an open-addressing index of 32-bit entry numbers. An entry
// costs its bytes plus about 15 (text values) or 22 (integers) at a million
// entries, where an unordered_map of strings costs well over 100 on top of
// the bytes; and growing never copies what is stored, so a growing map needs
// no transient second copy either. A text value that ends with its key (a
// destination path made of a folder and the file's relative path) is stored
// once, the key being the tail of its bytes.
//
// V is int64_t (kept in the entry) or std::string (read back as a
// string_view into the map, valid until the map is changed or destroyed).
// Entries are only added, replaced or all cleared; iteration is in insertion
// order. A value type like the standard containers: copies copy everything,
// and it is not thread-safe, but for lookups from many threads at once
// while nothing changes it.
//
// Entries added with emplace_new (keys known to be new: a walk meets each
// path once) go into the index only when a lookup or a keyed insert first
// needs it. An inventory that is only written and iterated, as that of an
// unchanged scan is, never builds its index: at a million entries its
// inserts would each miss the processor's cache on a random slot.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/spin_then_block_mutex.h"

namespace halvo {

template <typename V>
class TextMap {
  static_assert(std::is_same_v<V, int64_t> || std::is_same_v<V, std::string>, "TextMap holds int64_t or text");
  static constexpr bool kText = std::is_same_v<V, std::string>;

 public:
  using key_type = std::string;
  using mapped_type = V;
  // A value as lookups and iteration give it back, and as it is passed in.
  using value_view = std::conditional_t<kText, std::string_view, int64_t>;
  // One entry as iteration gives it.
  struct value_type {
    std::string_view first;
    value_view second;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TextMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    value_type operator*() const { return {map_->key(i_), map_->value(i_)}; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    // The entry's position in insertion order.
    size_t index() const { return i_; }

   private:
    friend class TextMap;
    const_iterator(const TextMap* map, size_t i) : map_(map), i_(i) {}
    const TextMap* map_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;

  TextMap() = default;
  TextMap(std::initializer_list<std::pair<std::string_view, value_view>> items) {
    reserve(items.size());
    for (const auto& [k, v] : items) insert_or_assign(k, v);
  }
  TextMap(const TextMap& o) {
    reserve(o.size());
    for (size_t i = 0; i < o.size(); ++i) Append(o.key(i), o.value(i));
  }
  TextMap(TextMap&& o) noexcept { Swap(o); }
  TextMap& operator=(TextMap o) noexcept {
    Swap(o);
    return *this;
  }
  ~TextMap() = default;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear() { *this = TextMap(); }

  // Room for `entries` entries without growing the index or the entries.
  // The index is made at that size when it is first needed.
  void reserve(size_t entries) {
    reserved_ = std::max(reserved_, entries);
    if (!slots_.empty() && IndexSizeFor(entries) > slots_.size()) Rehash(IndexSizeFor(entries));
    while (chunks_.size() * kChunkEntries < entries) chunks_.push_back(std::make_unique<Entry[]>(kChunkEntries));
  }

  // The entry at `i` in insertion order (i < size()).
  std::string_view key(size_t i) const { return Read(At(i)).key; }
  value_view value(size_t i) const {
    const Entry& e = At(i);
    if constexpr (kText) {
      return Read(e).value;
    } else {
      return e.value;
    }
  }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, count_); }

  const_iterator find(std::string_view k) const {
    if (count_ == 0) return end();
    IndexAll();
    size_t slot = Find(k, Hash(k));
    return slots_[slot] == 0 ? end() : const_iterator(this, slots_[slot] - 1);
  }
  bool contains(std::string_view k) const { return find(k) != end(); }
  size_t count(std::string_view k) const { return contains(k) ? 1 : 0; }

  // The value of `k`; std::out_of_range when there is none.
  value_view at(std::string_view k) const {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("TextMap::at: no such key");
    return value(it.index());
  }

  // Adds `k` with `v` unless `k` is there already (which is then kept).
  std::pair<const_iterator, bool> emplace(std::string_view k, value_view v) {
    IndexRest();
    Grow();
    size_t h = Hash(k);
    size_t slot = Find(k, h);
    if (slots_[slot] != 0) return {const_iterator(this, slots_[slot] - 1), false};
    size_t i = Store(k, v);
    slots_[slot] = static_cast<uint32_t>(i + 1);
    indexed_.store(count_, std::memory_order_relaxed);
    return {const_iterator(this, i), true};
  }

  // Adds `k` with `v` where the caller knows `k` is not there yet (a walk
  // meets each path once): the entry is stored and goes into the index when
  // a lookup first needs it, no key compared with it even then. Returns the
  // new entry's number.
  size_t emplace_new(std::string_view k, value_view v) { return Store(k, v); }

  // Puts every entry into the index now, for a map filled with emplace_new
  // from outside data (a file read back) whose keys ought to be new but
  // may not be: false when a key is there twice, and the map is then of no
  // use. The index is built from all the entries at once, its slots written
  // front to back, instead of one random slot per entry.
  bool index_checking_keys() {
    const bool unique = BulkIndex(IndexSizeFor(std::max(count_, reserved_)));
    indexed_.store(count_, std::memory_order_release);
    return unique;
  }

  // Adds `k` with `v`, or gives an existing `k` the value `v`.
  void insert_or_assign(std::string_view k, value_view v) {
    auto [it, added] = emplace(k, v);
    if (!added) Assign(it.index(), v);
  }

  // Gives the entry at `i` (in insertion order) the value `v`.
  void assign_at(size_t i, value_view v) { Assign(i, v); }

  // The value of `k`, added as 0 when missing (integer values only).
  int64_t& operator[](std::string_view k)
    requires(!kText)
  {
    auto [it, added] = emplace(k, 0);
    return At(it.index()).value;
  }

  friend bool operator==(const TextMap& a, const TextMap& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      auto it = b.find(a.key(i));
      if (it == b.end() || b.value(it.index()) != a.value(i)) return false;
    }
    return true;
  }

  // For test failure messages: {"a": 1, "b": 2} in insertion order.
  friend void PrintTo(const TextMap& m, std::ostream* os) {
    *os << '{';
    for (size_t i = 0; i < m.size(); ++i) {
      if (i) *os << ", ";
      *os << '"' << m.key(i) << "\": ";
      if constexpr (kText) {
        *os << '"' << m.value(i) << '"';
      } else {
        *os << m.value(i);
      }
    }
    *os << '}';
  }

 private:
  // Where an entry's bytes begin: their lengths as varints (a text entry's
  // key length times two, plus one when the key is the value's tail, then
  // the value's length; an integer entry's key length), then the key and the
  // value, or the value alone when the key is its tail.
  struct TextEntry {
    uint32_t block;
    uint32_t offset;
  };
  struct IntEntry {
    uint32_t block;
    uint32_t offset;
    int64_t value;
  };
  using Entry = std::conditional_t<kText, TextEntry, IntEntry>;
  // An entry's bytes as they read back.
  struct Stored {
    std::string_view key;
    std::string_view value;  // text entries only
    size_t valueOffset = 0;  // from the entry's offset, for a value apart from the key
    bool shared = false;
  };

  static constexpr size_t kChunkEntries = 4096;
  static constexpr size_t kBlockBytes = size_t{1} << 20;
  static constexpr size_t kLongestText = (size_t{1} << 31) - 1;
  static constexpr size_t kMostLengthBytes = 2 * 5;  // two varints of up to 32 bits

  static size_t Hash(std::string_view k) { return std::hash<std::string_view>{}(k); }

  // A multiple of 16 with the entries at most three quarters of it. The
  // slot of a hash is taken by multiplying, so the size need not be a power
  // of two: an index sized for its entries, or grown by half, is mostly
  // fuller than one that doubles (at a million entries 1.36 million slots
  // instead of 2.1).
  static size_t IndexSizeFor(size_t entries) { return std::max<size_t>(16, (entries / 3 * 4 + 4 + 15) / 16 * 16); }
  static size_t FirstSlot(size_t h, size_t size) {
    __extension__ using Wide = unsigned __int128;
    return static_cast<size_t>((static_cast<Wide>(h) * size) >> 64);
  }
  static bool Full(size_t entries, size_t size) { return entries > size / 4 * 3; }

  Entry& At(size_t i) { return chunks_[i / kChunkEntries][i % kChunkEntries]; }
  const Entry& At(size_t i) const { return chunks_[i / kChunkEntries][i % kChunkEntries]; }
  const char* Bytes(const Entry& e) const { return blocks_[e.block].get() + e.offset; }

  static size_t PutVarint(char* out, size_t v) {
    size_t n = 0;
    while (v >= 0x80) {
      out[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    out[n++] = static_cast<char>(v);
    return n;
  }
  static size_t ReadVarint(const char*& p) {
    size_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(*p++);
      v |= static_cast<size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }

  Stored Read(const Entry& e) const {
    const char* start = Bytes(e);
    const char* p = start;
    const size_t head = ReadVarint(p);
    Stored out;
    if constexpr (kText) {
      const size_t valueLength = ReadVarint(p);
      const size_t keyLength = head >> 1;
      out.shared = (head & 1) != 0;
      if (out.shared) {
        out.value = std::string_view(p, valueLength);
        out.key = std::string_view(p + valueLength - keyLength, keyLength);
      } else {
        out.key = std::string_view(p, keyLength);
        out.value = std::string_view(p + keyLength, valueLength);
        out.valueOffset = static_cast<size_t>(p - start) + keyLength;
      }
    } else {
      out.key = std::string_view(p, head);
    }
    return out;
  }
  // Whether `v` can hold `k` as its tail.
  static bool EndsWith(std::string_view v, std::string_view k) {
    return !k.empty() && v.size() >= k.size() && v.substr(v.size() - k.size()) == k;
  }

  // The slot that holds `k`, or the empty slot where it would go.
  size_t Find(std::string_view k, size_t h) const {
    const size_t size = slots_.size();
    for (size_t slot = FirstSlot(h, size);; slot = slot + 1 == size ? 0 : slot + 1) {
      uint32_t s = slots_[slot];
      if (s == 0) return slot;
      if (Read(At(s - 1)).key == k) return slot;
    }
  }

  // Room in the index for one entry more.
  void Grow() { GrowFor(count_ + 1); }
  void GrowFor(size_t entries) {
    if (slots_.empty() || Full(entries, slots_.size())) {
      Rehash(std::max(IndexSizeFor(std::max(entries, reserved_)),
                      (slots_.size() + slots_.size() / 2 + 15) / 16 * 16));
    }
  }

  // Every entry in the index: the ones emplace_new left out go in. Lookups
  // from several threads at once may get here together; the first one does
  // it, under the lock, and the others wait for it.
  void IndexAll() const {
    if (indexed_.load(std::memory_order_acquire) == count_) return;
    std::lock_guard lock(indexMu_);
    const_cast<TextMap*>(this)->IndexRest();
  }
  void IndexRest() {
    size_t from = indexed_.load(std::memory_order_relaxed);
    if (from == count_) return;
    if (slots_.empty() || Full(count_, slots_.size())) {
      GrowFor(count_);  // a rehash indexes them all
      return;
    }
    PutInSlots(slots_, from);
    indexed_.store(count_, std::memory_order_release);
  }

  void Rehash(size_t size) {
    std::vector<uint32_t> slots(size, 0);
    PutInSlots(slots, 0);
    slots_.swap(slots);
    indexed_.store(count_, std::memory_order_release);
  }

  // The entries from `from` on, each in the first free slot from its own:
  // none is compared with what is there.
  void PutInSlots(std::vector<uint32_t>& slots, size_t from) const {
    const size_t size = slots.size();
    for (size_t i = from; i < count_; ++i) {
      size_t slot = FirstSlot(Hash(key(i)), size);
      while (slots[slot] != 0) slot = slot + 1 == size ? 0 : slot + 1;
      slots[slot] = static_cast<uint32_t>(i + 1);
    }
  }

  // The index at `size` slots made from every entry: the entries sorted by
  // their first slot (a radix sort of the slot numbers, 11 bits a pass),
  // then each put in the first free slot from there. That is the table
  // inserting them one by one would make, up to the order within a run of
  // taken slots. Keys equal in hash are compared as they meet; whether all
  // were unique.
  bool BulkIndex(size_t size) {
    struct Home {
      uint64_t hash;
      uint32_t slot;
      uint32_t entry;
    };
    std::vector<Home> homes(count_);
    for (size_t i = 0; i < count_; ++i) {
      const size_t h = Hash(key(i));
      homes[i] = Home{h, static_cast<uint32_t>(FirstSlot(h, size)), static_cast<uint32_t>(i)};
    }
    {
      constexpr int kBits = 11;
      constexpr uint32_t kMask = (uint32_t{1} << kBits) - 1;
      std::vector<Home> sorted(count_);
      std::vector<size_t> start(kMask + 2);
      for (int shift = 0; shift < 32 && ((size - 1) >> shift) != 0; shift += kBits) {
        std::fill(start.begin(), start.end(), 0);
        for (const Home& h : homes) ++start[((h.slot >> shift) & kMask) + 1];
        for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
        for (const Home& h : homes) sorted[start[(h.slot >> shift) & kMask]++] = h;
        homes.swap(sorted);
      }
    }
    std::vector<uint32_t> slots(size, 0);
    std::vector<uint32_t> wrapped;  // past the last slot: they go on from the first
    bool unique = true;
    size_t next = 0, run = 0;
    for (size_t k = 0; k < homes.size(); ++k) {
      const Home& h = homes[k];
      if (k == 0 || homes[k - 1].slot != h.slot) run = k;
      for (size_t j = run; j < k && unique; ++j) {
        if (homes[j].hash == h.hash && key(homes[j].entry) == key(h.entry)) unique = false;
      }
      const size_t at = std::max<size_t>(h.slot, next);
      if (at < size) {
        slots[at] = h.entry + 1;
      } else {
        wrapped.push_back(h.entry);
      }
      next = at + 1;
    }
    size_t free = 0;
    for (uint32_t entry : wrapped) {
      while (slots[free] != 0) ++free;
      slots[free++] = entry + 1;
    }
    slots_.swap(slots);
    return unique;
  }

  // Copies the lengths `head` and the texts `a` and `b` to where they stay,
  // one after the other, starting a new block when the current one is full
  // (a longer text gets a block of its own).
  Entry Keep(std::string_view head, std::string_view a, std::string_view b) {
    if (a.size() > kLongestText || b.size() > kLongestText) throw std::length_error("TextMap: text too long");
    const size_t n = head.size() + a.size() + b.size();
    if (blocks_.empty() || blockUsed_ + n > blockSize_) {
      blockSize_ = std::max(kBlockBytes, n);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize_));
      blockUsed_ = 0;
    }
    char* at = blocks_.back().get() + blockUsed_;
    std::memcpy(at, head.data(), head.size());
    if (!a.empty()) std::memcpy(at + head.size(), a.data(), a.size());
    if (!b.empty()) std::memcpy(at + head.size() + a.size(), b.data(), b.size());
    Entry e{};
    e.block = static_cast<uint32_t>(blocks_.size() - 1);
    e.offset = static_cast<uint32_t>(blockUsed_);
    blockUsed_ += n;
    return e;
  }

  size_t Store(std::string_view k, value_view v) {
    if (count_ >= UINT32_MAX - 1) throw std::length_error("TextMap: too many entries");
    if (count_ == chunks_.size() * kChunkEntries) chunks_.push_back(std::make_unique<Entry[]>(kChunkEntries));
    Entry& e = At(count_);
    if constexpr (kText) {
      e = KeepText(k, v);
    } else {
      char head[kMostLengthBytes];
      const size_t n = k.size() <= kLongestText ? PutVarint(head, k.size()) : 0;
      e = Keep(std::string_view(head, n), k, {});
      e.value = v;
    }
    return count_++;
  }

  // The bytes of a text entry, stored once when the key is the value's tail.
  Entry KeepText(std::string_view k, std::string_view v) {
    const bool shared = EndsWith(v, k);
    char head[kMostLengthBytes];
    size_t n = 0;
    if (k.size() <= kLongestText && v.size() <= kLongestText) {
      n = PutVarint(head, k.size() << 1 | (shared ? 1 : 0));
      n += PutVarint(head + n, v.size());
    }
    return shared ? Keep(std::string_view(head, n), v, {}) : Keep(std::string_view(head, n), k, v);
  }

  void Assign(size_t i, value_view v) {
    Entry& e = At(i);
    if constexpr (kText) {
      const Stored stored = Read(e);
      if (v.size() == stored.value.size() && !stored.shared) {
        if (!v.empty()) std::memcpy(blocks_[e.block].get() + e.offset + stored.valueOffset, v.data(), v.size());
        return;
      }
      // Otherwise the entry is stored anew (a value of another length, or
      // one that shares its bytes with the key).
      std::string k(stored.key);
      e = KeepText(k, v);
    } else {
      e.value = v;
    }
  }

  void Append(std::string_view k, value_view v) {
    IndexRest();
    Grow();
    size_t slot = Find(k, Hash(k));
    slots_[slot] = static_cast<uint32_t>(Store(k, v) + 1);
    indexed_.store(count_, std::memory_order_relaxed);
  }

  void Swap(TextMap& o) noexcept {
    blocks_.swap(o.blocks_);
    std::swap(blockUsed_, o.blockUsed_);
    std::swap(blockSize_, o.blockSize_);
    chunks_.swap(o.chunks_);
    slots_.swap(o.slots_);
    std::swap(count_, o.count_);
    std::swap(reserved_, o.reserved_);
    indexed_.store(o.indexed_.exchange(indexed_.load(std::memory_order_relaxed), std::memory_order_relaxed),
                   std::memory_order_relaxed);
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t blockUsed_ = 0;
  size_t blockSize_ = 0;
  std::vector<std::unique_ptr<Entry[]>> chunks_;
  std::vector<uint32_t> slots_;  // 0: empty; otherwise entry number + 1
  size_t count_ = 0;
  size_t reserved_ = 0;                   // the index's size when it is made
  mutable std::atomic<size_t> indexed_{0};  // the entries before it are in the index
  mutable SpinThenBlockMutex indexMu_;      // taken to index the rest from a lookup
};

}  // namespace halvo
