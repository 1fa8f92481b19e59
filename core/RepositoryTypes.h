#pragma once
// Small records that the repository's read operations hand out.

#include <cstdint>
#include <string>
#include <vector>

namespace brimlow {

// One place where a blob is stored. A blob is identified by (id, type): the same id may be
// stored once as data and once as tree, so every lookup that cares checks `type` too.
struct BlobLocation {
  std::string packId;
  uint64_t offset = 0;
  uint64_t length = 0;              // stored (encrypted, possibly compressed) size in the pack
  std::string type;                 // "data" or "tree", as written in the index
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
