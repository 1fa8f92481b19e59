#include "core/SortOrders.h"

#include <algorithm>
#include <numeric>

#include "core/Encoding.h"

namespace brimlow {
namespace {

struct NameKey {
  std::u16string wide;
  std::string bytes;
  bool operator<(const NameKey& o) const {
    if (wide != o.wide) return wide < o.wide;
    return bytes < o.bytes;
  }
};

NameKey nameKey(const std::filesystem::path& p) {
  std::string name = pathFilenameToUtf8(p);
  return NameKey{utf8ToWide(name), std::move(name)};
}

// Sorts `items` by precomputed keys, so each key is computed once per element.
template <typename T, typename Key, typename KeyFn, typename Less>
void sortByKey(std::vector<T>& items, KeyFn keyOf, Less less) {
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (const T& item : items) keys.push_back(keyOf(item));
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(keys[a], keys[b]); });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace

bool fileNameLess(const std::string& a, const std::string& b) {
  return NameKey{utf8ToWide(a), a} < NameKey{utf8ToWide(b), b};
}

void sortSnapshotsByTime(std::vector<SnapshotInfo>& snapshots) {
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  std::sort(snapshots.begin(), snapshots.end(),
            [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.time < b.time; });
}

void sortPackIdsByMappedValueDesc(std::vector<std::string>& packIds,
                                  const std::unordered_map<std::string, uint64_t>& unusedBytes) {
  sortByKey<std::string, uint64_t>(
      packIds,
      [&](const std::string& id) {
        auto it = unusedBytes.find(id);
        return it == unusedBytes.end() ? uint64_t{0} : it->second;
      },
      [](uint64_t a, uint64_t b) { return a > b; });
}

void sortDirectoryEntriesDirsFirst(std::vector<std::filesystem::directory_entry>& entries) {
  struct Key {
    bool dir;
    NameKey name;
  };
  sortByKey<std::filesystem::directory_entry, Key>(
      entries,
      [](const std::filesystem::directory_entry& e) {
        std::error_code ec;
        bool dir = e.is_directory(ec);
        return Key{!ec && dir, nameKey(e.path())};
      },
      [](const Key& a, const Key& b) {
        if (a.dir != b.dir) return a.dir;
        return a.name < b.name;
      });
}

void sortDirectoryEntriesByName(std::vector<std::filesystem::directory_entry>& entries) {
  sortByKey<std::filesystem::directory_entry, NameKey>(
      entries, [](const std::filesystem::directory_entry& e) { return nameKey(e.path()); },
      [](const NameKey& a, const NameKey& b) { return a < b; });
}

}  // namespace brimlow
