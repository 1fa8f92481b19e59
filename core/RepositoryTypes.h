#pragma once
// Small records that the repository's read operations hand out.

#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brimlow {

// An immutable text that every copy shares instead of holding its own. The in-memory index has
// one location per stored blob, and all locations of one pack name the same pack id: with a
// copy each, the ids alone took more memory than the rest of the index. The blob types "data"
// and "tree" are kept once for the whole process and cost no allocation. Reads see a plain
// `const std::string&`, so code that reads a location's fields treats them as text. Copies may
// be made and dropped on any thread (the count is atomic); the text itself never changes.
class SharedText {
 public:
  SharedText() noexcept = default;
  SharedText(std::string text);  // NOLINT: a text stands for itself wherever one is expected
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT: as above
  SharedText(const SharedText& other) noexcept : rep_(other.rep_) { retain(); }
  SharedText(SharedText&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  SharedText& operator=(const SharedText& other) noexcept;
  SharedText& operator=(SharedText&& other) noexcept;
  ~SharedText() { release(); }

  const std::string& str() const noexcept;
  operator const std::string&() const noexcept { return str(); }  // NOLINT: implicit by design
  bool empty() const noexcept { return str().empty(); }
  size_t size() const noexcept { return str().size(); }
  const char* c_str() const noexcept { return str().c_str(); }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.rep_ == b.rep_ || a.str() == b.str();
  }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept {
    return a.str() == b;
  }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

 private:
  struct Rep {
    std::atomic<uint32_t> refs;
    bool permanent;  // one of the process-wide texts, never counted nor freed
    std::string text;
  };
  void retain() const noexcept;
  void release() noexcept;

  Rep* rep_ = nullptr;  // none: the empty text
};

// The blob ids one index file contributed, as an ordered set of texts. The ids the repository
// writes are 64 lowercase hex digits; those are kept as their 32 bytes in one sorted array (the
// same order as their texts), which takes a fifth of the memory of a tree of strings. Any other
// text is a valid id too and is kept as written, in a set of its own.
class BlobIdSet {
 public:
  // Adds one id; false when it was there already.
  bool insert(const std::string& id);
  // Adds every id of `ids` (repeats allowed), sorting once instead of once per id.
  void insertAll(const std::vector<std::string>& ids);
  // The same for views of ids held elsewhere (no copy of their texts is made).
  void insertAllViews(const std::vector<std::string_view>& ids);
  size_t count(const std::string& id) const;
  size_t size() const noexcept { return hexIds_.size() + otherIds_.size(); }
  bool empty() const noexcept { return size() == 0; }
  // The ids as texts, in order.
  std::set<std::string> toSet() const;

  bool operator==(const BlobIdSet&) const = default;
  friend bool operator==(const BlobIdSet& a, const std::set<std::string>& b) {
    return a.toSet() == b;
  }
  friend std::ostream& operator<<(std::ostream& out, const BlobIdSet& ids);

 private:
  using RawId = std::array<uint8_t, 32>;
  template <typename Ids>
  void insertEach(const Ids& ids);
  std::vector<RawId> hexIds_;       // sorted, no repeats
  std::set<std::string> otherIds_;  // ids that are not 64 lowercase hex digits
};

// One place where a blob is stored. A blob is identified by (id, type): the same id may be
// stored once as data and once as tree, so every lookup that cares checks `type` too.
struct BlobLocation {
  SharedText packId;
  uint64_t offset = 0;
  uint64_t length = 0;              // stored (encrypted, possibly compressed) size in the pack
  SharedText type;                  // "data" or "tree", as written in the index
  uint64_t uncompressedLength = 0;  // plaintext size of a compressed blob; 0 when uncompressed

  bool operator==(const BlobLocation&) const = default;
};

// One chunk of a file inside a snapshot: its data blob, where it starts in the file, and its
// plaintext size.
struct FileChunk {
  std::string blobId;
  uint64_t offset = 0;
  uint64_t length = 0;

  bool operator==(const FileChunk&) const = default;
};

// The index of the first chunk of a chunk map (sorted by offset, without gaps) that does not end
// at or before `offset`, found by binary search; chunks.size() when the map ends first.
size_t firstChunkAt(const std::vector<FileChunk>& chunks, uint64_t offset);

// One entry of a snapshot's file listing.
struct SnapshotFileInfo {
  std::string path;  // "/" followed by the names from the root joined with "/"
  std::string type;  // the node's "type" as stored
  uint64_t size = 0;
  std::string mtime;
  // A symbolic link's target as its exact bytes ("linktarget_raw" when present, else
  // "linktarget"); empty for every other type.
  std::string linkTarget = {};
  // A file's content blob ids in file order; empty for every other type.
  std::vector<std::string> content = {};
};

// One node of a tree as a listing of that tree alone gives it: the entry (its path only the
// stored name, unescaped) and, for a folder, its subtree id.
struct ListedTreeNode {
  SnapshotFileInfo info;
  std::string subtree;
};

// Figures of the repository's folders and in-memory index.
struct RepositoryStats {
  uint64_t flag = 1;
  uint64_t packBytes = 0;
  uint64_t indexedBytes = 0;
  uint64_t snapshotCount = 0;
  uint64_t blobCount = 0;
  // The files counted into packBytes.
  uint64_t packCount = 0;
};

}  // namespace brimlow
