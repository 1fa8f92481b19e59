#pragma once
// Small records that the repository's read operations hand out.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlow {

// An immutable text that every copy shares instead of holding its own: the index's table of
// pack ids holds one per pack, and every location handed out names its pack through it, so a
// copied location keeps its pack id whatever becomes of the index. The blob types "data" and
// "tree" are kept once for the whole process and cost no allocation. Reads see a plain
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

// One place where a blob is stored, as a lookup in the index hands it out (the index itself
// keeps a compact form, see core/BlobIndex.h). A blob is identified by (id, type): the same id
// may be stored once as data and once as tree, so every lookup that cares checks `type` too.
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

// What a node records of its entry's owner, permissions, further times and extended
// attributes, for a reader that shows entries as the system keeps them (the mount). Fields of
// another JSON type than the format's count as absent.
struct NodeMetadata {
  std::optional<uint64_t> mode;  // "mode": the format's Go-style file mode
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::string atime;  // "atime" and "ctime" as stored; empty when absent
  std::string ctime;
  // "extended_attributes" (full name, value), in stored order; items without a name, or whose
  // name holds NUL, are left out.
  std::vector<std::pair<std::string, std::string>> extendedAttributes;
};

// One node of a tree as a listing of that tree alone gives it: the entry (its path only the
// stored name, unescaped), for a folder its subtree id, and the node's metadata.
struct ListedTreeNode {
  SnapshotFileInfo info;
  std::string subtree;
  NodeMetadata metadata;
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
