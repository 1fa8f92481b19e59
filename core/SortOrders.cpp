#include "core/SortOrders.h"

#include <algorithm>
#include <numeric>
#include <string_view>

#include "core/Encoding.h"

namespace brimlow {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A name's place in the order: by its UTF-16 form, then by its bytes. For two ASCII names both
// come to the byte order, so those keep no UTF-16 copy: a folder's names are nearly always
// ASCII, and the copy was an allocation for every entry of every folder a backup lists.
struct NameKey {
  std::u16string wide;  // empty for an ASCII name
  std::string bytes;
  bool ascii = true;
  bool operator<(const NameKey& o) const {
    if (ascii && o.ascii) return bytes < o.bytes;
    const std::u16string& a = ascii ? utf8ToWideCached(bytes, 0) : wide;
    const std::u16string& b = o.ascii ? utf8ToWideCached(o.bytes, 1) : o.wide;
    if (a != b) return a < b;
    return bytes < o.bytes;
  }
  // The UTF-16 form of an ASCII name compared with one that is not, in one of two slots kept
  // by the thread (the comparison needs both forms at once).
  static const std::u16string& utf8ToWideCached(const std::string& text, int slot) {
    thread_local std::u16string widened[2];
    widened[slot].assign(text.begin(), text.end());
    return widened[slot];
  }
};

NameKey nameKey(std::string name) {
  NameKey key;
  key.ascii = isAscii(name);
  if (!key.ascii) key.wide = utf8ToWide(name);
  key.bytes = std::move(name);
  return key;
}

NameKey nameKey(const std::filesystem::path& p) { return nameKey(pathFilenameToUtf8(p)); }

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

bool fileNameLess(const std::string& a, const std::string& b) { return nameKey(a) < nameKey(b); }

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

void sortFolderEntriesDirsFirst(std::vector<platform::FolderEntry>& entries,
                                const std::function<bool(const platform::FolderEntry&)>& isFolder) {
  struct Key {
    bool dir;
    NameKey name;
  };
  sortByKey<platform::FolderEntry, Key>(
      entries,
      [&isFolder](const platform::FolderEntry& e) { return Key{isFolder(e), nameKey(e.name)}; },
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
