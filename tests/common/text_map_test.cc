#include "common/text_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvo {
namespace {

// The map's entries in iteration order, as plain strings.
template <typename V>
std::vector<std::pair<std::string, std::string>> Entries(const TextMap<V>& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : m) {
    if constexpr (std::is_same_v<V, std::string>) {
      out.emplace_back(std::string(key), std::string(value));
    } else {
      out.emplace_back(std::string(key), std::to_string(value));
    }
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(TextMapTest, EmplaceKeepsTheFirstValueAndInsertOrAssignReplacesIt) {
  TextMap<std::string> m;
  EXPECT_TRUE(m.emplace("a", "1").second);
  auto [it, added] = m.emplace("a", "2");
  EXPECT_FALSE(added);
  EXPECT_EQ((*it).second, "1");
  // Same length (in place), longer and shorter (stored anew), and empty.
  m.insert_or_assign("a", "9");
  EXPECT_EQ(m.at("a"), "9");
  m.insert_or_assign("a", "a longer value");
  EXPECT_EQ(m.at("a"), "a longer value");
  m.insert_or_assign("a", "");
  EXPECT_EQ(m.at("a"), "");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_THROW(m.at("b"), std::out_of_range);
  EXPECT_EQ(m.count("a"), 1u);
  EXPECT_EQ(m.count("b"), 0u);
}

TEST(TextMapTest, KeysAreComparedByAllTheirBytes) {
  // Prefixes, an empty key, and keys with a NUL byte inside are all distinct.
  const std::string withNul("a\0b", 3);
  TextMap<int64_t> m{{"a", 1}, {"ab", 2}, {"", 3}, {withNul, 4}, {std::string_view("a\0", 2), 5}};
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(m.at("a"), 1);
  EXPECT_EQ(m.at("ab"), 2);
  EXPECT_EQ(m.at(""), 3);
  EXPECT_EQ(m.at(withNul), 4);
  EXPECT_EQ(m.at(std::string_view("a\0", 2)), 5);
  EXPECT_FALSE(m.contains("b"));
  EXPECT_FALSE(m.contains(std::string_view("a\0c", 3)));
}

// A value that ends with its key (a destination made of a folder and the
// relative path) shares the key's bytes; replacing it in every way keeps
// the key intact.
TEST(TextMapTest, ValuesEndingWithTheirKeyKeepKeyAndValueApart) {
  TextMap<std::string> m;
  m.emplace("a/b.txt", "/dav/folder/a/b.txt");
  m.emplace("same", "same");
  m.emplace("x", "no tail");
  EXPECT_EQ(Entries(m), (Pairs{{"a/b.txt", "/dav/folder/a/b.txt"}, {"same", "same"}, {"x", "no tail"}}));
  EXPECT_EQ(m.at("a/b.txt"), "/dav/folder/a/b.txt");
  EXPECT_TRUE(m.contains("same"));
  EXPECT_FALSE(m.contains("b.txt"));  // a tail of the stored bytes, not a key

  m.insert_or_assign("a/b.txt", "/DAV/FOLDER/a/b.txt");  // same length, still ending with the key
  EXPECT_EQ(m.key(0), "a/b.txt");
  EXPECT_EQ(m.value(0), "/DAV/FOLDER/a/b.txt");
  m.insert_or_assign("a/b.txt", "/dav/folder/a/b.TXT");  // same length, no longer ending with it
  EXPECT_EQ(m.key(0), "a/b.txt");
  EXPECT_EQ(m.value(0), "/dav/folder/a/b.TXT");
  m.insert_or_assign("same", "x");
  m.insert_or_assign("x", "tail x");  // now ending with its key
  EXPECT_EQ(Entries(m), (Pairs{{"a/b.txt", "/dav/folder/a/b.TXT"}, {"same", "x"}, {"x", "tail x"}}));
  EXPECT_EQ(m.find("x").index(), 2u);

  TextMap<std::string> copy = m;
  EXPECT_EQ(copy, m);
  EXPECT_EQ(Entries(copy), Entries(m));
}

TEST(TextMapTest, IteratesInInsertionOrderWithReplacedValues) {
  TextMap<std::string> m;
  m.emplace("z", "1");
  m.emplace("a", "2");
  m.emplace("m", "3");
  m.insert_or_assign("a", "changed");
  EXPECT_EQ(Entries(m), (Pairs{{"z", "1"}, {"a", "changed"}, {"m", "3"}}));
  EXPECT_EQ(m.find("m").index(), 2u);
  EXPECT_EQ(m.find("q"), m.end());
}

TEST(TextMapTest, IntegerValuesThroughSubscript) {
  TextMap<int64_t> m;
  m["x"] += 5;
  m["x"] += 2;
  m["y"] = INT64_MIN;
  int64_t& first = m["x"];
  // Entries never move, so a reference stays good while the map grows.
  for (int i = 0; i < 10000; ++i) m["k" + std::to_string(i)] = i;
  first = 42;
  EXPECT_EQ(m.at("x"), 42);
  EXPECT_EQ(m.at("y"), INT64_MIN);
  EXPECT_EQ(m.at("k9999"), 9999);
  EXPECT_EQ(m.size(), 10002u);
}

// Far more entries and bytes than one chunk, one block and the first index
// hold, with a text longer than a block among them: each lookup finds its own
// value, in the order given.
TEST(TextMapTest, GrowsPastChunksBlocksAndIndexSizes) {
  TextMap<std::string> m;
  std::map<std::string, std::string> want;
  const std::string huge(3 << 20, 'h');
  for (int i = 0; i < 60000; ++i) {
    std::string key = "dir" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".txt";
    std::string value = i == 30000 ? huge : std::string(i % 40, static_cast<char>('a' + i % 26));
    m.emplace(key, value);
    want[key] = value;
  }
  ASSERT_EQ(m.size(), want.size());
  for (const auto& [key, value] : want) {
    auto it = m.find(key);
    ASSERT_NE(it, m.end()) << key;
    ASSERT_EQ((*it).second, value) << key;
  }
  EXPECT_EQ(m.key(0), "dir0/file0.txt");
  EXPECT_EQ(m.key(59999), "dir53/file59999.txt");
  EXPECT_EQ(m.value(30000).size(), huge.size());
}

// Each entry's lengths are stored in front of its bytes in one to five
// bytes: keys and values of the lengths where that changes, alone, together
// and as a value's tail, read back as they were given, and are replaced in
// place and anew.
TEST(TextMapTest, LengthsWhereTheirStoredFormGrowsReadBack) {
  const std::vector<size_t> lengths = {0, 1, 63, 64, 127, 128, 8191, 8192, 16383, 16384, 70000};
  TextMap<std::string> texts;
  TextMap<int64_t> numbers;
  std::vector<std::pair<std::string, std::string>> want;
  int n = 0;
  for (size_t kl : lengths) {
    for (size_t vl : lengths) {
      std::string key = std::to_string(n++) + "/" + std::string(kl, 'k');
      std::string value(vl, static_cast<char>('a' + n % 26));
      want.emplace_back(key, value);
      want.emplace_back("tail" + key, value + "tail" + key);  // the key is the value's tail
    }
  }
  for (const auto& [k, v] : want) {
    texts.emplace(k, v);
    numbers.emplace(k, static_cast<int64_t>(v.size()) - 1);
  }
  ASSERT_EQ(texts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [k, v] = want[i];
    ASSERT_EQ(texts.key(i), k);
    ASSERT_EQ(texts.value(i), v) << k.size() << " " << v.size();
    ASSERT_EQ(texts.at(k), v);
    ASSERT_EQ(numbers.key(i), k);
    ASSERT_EQ(numbers.at(k), static_cast<int64_t>(v.size()) - 1);
  }
  // Replaced with a value of the same length (in place) and of another
  // length whose stored form is longer (anew).
  for (size_t i = 0; i < want.size(); ++i) {
    auto& [k, v] = want[i];
    v = i % 2 == 0 ? std::string(v.size(), 'z') : std::string(v.size() + 200, 'y');
    texts.insert_or_assign(k, v);
  }
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(texts.key(i), want[i].first);
    ASSERT_EQ(texts.value(i), want[i].second);
    ASSERT_EQ(texts.find(want[i].first).index(), i);
  }
}

// The index is sized by its entries, not by powers of two: maps reserved
// for and grown to counts at and around each index size's limit (where the
// probing wraps from the last slot to the first) find every key and none
// that is not there.
TEST(TextMapTest, FindsEveryKeyAtEachIndexSizeItGrowsOrIsReservedTo) {
  for (size_t count : {1, 12, 13, 36, 37, 100, 1000, 20000}) {
    for (bool reserved : {false, true}) {
      for (bool knownNew : {false, true}) {  // added with emplace_new, as keys known to be new are
        TextMap<int64_t> m;
        if (reserved) m.reserve(count);
        for (size_t i = 0; i < count; ++i) {
          const std::string key = "f" + std::to_string(i);
          if (knownNew) {
            ASSERT_EQ(m.emplace_new(key, static_cast<int64_t>(i)), i);
          } else {
            m.emplace(key, static_cast<int64_t>(i));
          }
        }
        ASSERT_EQ(m.size(), count);
        for (size_t i = 0; i < count; ++i) {
          auto it = m.find("f" + std::to_string(i));
          ASSERT_NE(it, m.end()) << count << " " << i;
          ASSERT_EQ(m.value(it.index()), static_cast<int64_t>(i));
        }
        for (size_t i = count; i < count + 50; ++i) ASSERT_FALSE(m.contains("f" + std::to_string(i))) << count;
      }
    }
  }
}

// Entries added with emplace_new reach the index when it is first needed:
// by a keyed insert, which must then see them (and not add a key twice), by
// a lookup, by a copy or after a move, at sizes where indexing them makes
// the index grow and where it does not.
TEST(TextMapTest, EntriesAddedAsNewAreFoundByEveryLaterUse) {
  for (size_t before : {0, 5, 11, 12, 13, 300}) {
    for (size_t added : {1, 2, 40, 1000}) {
      SCOPED_TRACE(std::to_string(before) + " then " + std::to_string(added));
      TextMap<std::string> m;
      for (size_t i = 0; i < before; ++i) m.emplace("k" + std::to_string(i), "v");
      ASSERT_TRUE(before == 0 || m.contains("k0"));  // the index is made for these
      for (size_t i = before; i < before + added; ++i) m.emplace_new("k" + std::to_string(i), "new");
      const std::string last = "k" + std::to_string(before + added - 1);
      EXPECT_FALSE(m.emplace(last, "again").second);
      m.insert_or_assign("k" + std::to_string(before), "assigned");
      EXPECT_EQ(m.size(), before + added);
      TextMap<std::string> copy = m;
      TextMap<std::string> moved = std::move(m);
      for (const TextMap<std::string>* map : {&copy, &moved}) {
        for (size_t i = 0; i < before + added; ++i) {
          const std::string key = "k" + std::to_string(i);
          ASSERT_TRUE(map->contains(key)) << key;
          EXPECT_EQ(map->at(key), i < before ? "v" : i == before ? "assigned" : "new");
        }
        EXPECT_FALSE(map->contains("k" + std::to_string(before + added)));
      }
    }
  }
}

// The index made from all the entries at once finds every key, also where
// the runs of taken slots wrap from the last slot to the first (small
// maps, many keys), and tells a key that is there twice wherever it is.
TEST(TextMapTest, IndexingAllEntriesAtOnceFindsEveryKeyAndTellsAKeyTwice) {
  for (size_t count : {1, 2, 12, 13, 100, 5000, 70000}) {
    for (size_t twice : {size_t{0}, size_t{1}, count / 2, count}) {  // 0: none; else the key of entry twice-1
      SCOPED_TRACE(std::to_string(count) + " keys, twice " + std::to_string(twice));
      TextMap<std::string> m;
      for (size_t i = 0; i < count; ++i) m.emplace_new("k" + std::to_string(i), std::to_string(i));
      if (twice > 0) m.emplace_new("k" + std::to_string(twice - 1), "again");
      EXPECT_EQ(m.index_checking_keys(), twice == 0);
      if (twice > 0) continue;
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(m.at("k" + std::to_string(i)), std::to_string(i)) << i;
      }
      EXPECT_FALSE(m.contains("k" + std::to_string(count)));
      m.emplace("added", "after");
      EXPECT_EQ(m.at("added"), "after");
      EXPECT_EQ(m.size(), count + 1);
    }
  }
}

// Lookups from many threads at once are allowed while nothing changes the
// map, also on entries not yet indexed: whichever looks first indexes them.
TEST(TextMapTest, FirstLookupsFromManyThreadsAtOnceFindEveryKey) {
  constexpr size_t kKeys = 20000;
  for (int round = 0; round < 5; ++round) {
    TextMap<int64_t> m;
    for (size_t i = 0; i < kKeys; ++i) m.emplace_new("f" + std::to_string(i), static_cast<int64_t>(i));
    std::atomic<bool> go{false};
    std::atomic<size_t> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        while (!go.load()) {
        }
        for (size_t i = static_cast<size_t>(t); i < kKeys; i += 4) {
          auto it = m.find("f" + std::to_string(i));
          if (it != m.end() && m.value(it.index()) == static_cast<int64_t>(i)) found.fetch_add(1);
        }
      });
    }
    go.store(true);
    for (auto& r : readers) r.join();
    EXPECT_EQ(found.load(), kKeys);
  }
}

TEST(TextMapTest, ReserveDoesNotChangeWhatIsStored) {
  TextMap<int64_t> m{{"a", 1}, {"b", 2}};
  m.reserve(100000);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("a"), 1);
  EXPECT_EQ(m.at("b"), 2);
  m.emplace("c", 3);
  EXPECT_EQ(Entries(m), (Pairs{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST(TextMapTest, CopiesAreIndependentAndMovesLeaveNothingBehind) {
  TextMap<std::string> a{{"k", "v"}, {"l", "w"}};
  TextMap<std::string> b = a;
  b.insert_or_assign("k", "changed");
  b.emplace("m", "x");
  EXPECT_EQ(Entries(a), (Pairs{{"k", "v"}, {"l", "w"}}));
  EXPECT_EQ(Entries(b), (Pairs{{"k", "changed"}, {"l", "w"}, {"m", "x"}}));

  TextMap<std::string> c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(c.size(), 3u);
  a = c;
  EXPECT_EQ(a, c);
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(a.contains("k"));
  a.emplace("k", "again");
  EXPECT_EQ(Entries(a), (Pairs{{"k", "again"}}));
}

TEST(TextMapTest, EqualityIgnoresOrderButNotValues) {
  TextMap<int64_t> a{{"x", 1}, {"y", 2}};
  TextMap<int64_t> b{{"y", 2}, {"x", 1}};
  TextMap<int64_t> other{{"x", 1}, {"y", 3}};
  TextMap<int64_t> fewer{{"x", 1}};
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == other);
  EXPECT_FALSE(a == fewer);
  EXPECT_FALSE(fewer == a);
  EXPECT_EQ(TextMap<int64_t>(), TextMap<int64_t>());
}

}  // namespace
}  // namespace halvo
