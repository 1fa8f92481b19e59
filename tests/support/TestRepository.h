#pragma once
// Builds small repositories by hand for tests of the read path: a key file (cheap scrypt
// parameters), a plain config, packs, index files and snapshots written exactly in the
// repository format, without going through the engine's own writers.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Bytes.h"
#include "core/MasterKey.h"
#include "core/PackFile.h"
#include "core/RepositoryFileNames.h"
#include "core/ResticRepository.h"

namespace brimlow::test {

// What the entries of a blob or pack cache hold at the least, whatever the allocator adds:
// the bytes' allocated room, the key twice (map and list), the map's entry and node link, the
// list's node links and the shared vector itself. A cache's total must never count less.
uint64_t cacheHeldAtLeast(ResticRepository::LruCacheState& cache);

// Replaces the locations of `blobId` in an opened repository's in-memory index by what `edit`
// makes of a copy of them (the index hands out copies only). The index's answer: a location it
// cannot hold is refused, and the index is left as it was. Left with none, the id is removed.
VoidResult editLocations(ResticRepository& repo, const std::string& blobId,
                         const std::function<void(std::vector<BlobLocation>&)>& edit);

class TestRepository {
 public:
  // Creates the folder layout, one key file for `password` (scrypt N=1024, r=8, p=1) and a
  // plain-JSON config {"version":2,"chunker_polynomial":"3abfc7bafe3629","compression":"auto"}.
  explicit TestRepository(const std::string& path, const std::string& password = "secret");

  const std::string& path() const { return path_; }
  const MasterKey& key() const { return key_; }

  // Stages a blob for the next pack (compressed with zstd when `compress`); returns its id.
  std::string addBlob(const std::string& type, const Bytes& plaintext, bool compress = false);
  // The same compressed into a frame whose header leaves the content size out, as a streaming
  // compressor writes it (the reference client's blobs come that way).
  std::string addStreamedBlob(const std::string& type, const Bytes& plaintext);
  // Stages `plaintext` uncompressed under `id`, whatever its hash: what a faulty writer leaves.
  void addBlobAs(const std::string& type, const std::string& id, const Bytes& plaintext);
  // Dumps `tree` compact and stages it as a tree blob; returns its id.
  std::string addTree(const nlohmann::json& tree);
  // Writes the staged blobs as one pack file under data/xx/; returns the pack id.
  std::string flushPack();
  // Writes an index file describing every pack flushed since the last index (plus `extra`
  // members, e.g. "supersedes"); returns the index file id.
  std::string writeIndex(const nlohmann::json& extra = nlohmann::json::object());
  // Writes `document` as a snapshot file (envelope + encryption); returns the snapshot id.
  std::string writeSnapshot(const nlohmann::json& document);
  // Encrypts `document` (version-2 envelope) into the folder of `kind`, named by the SHA-256 of
  // the stored bytes; returns the id.
  std::string writeEncryptedJson(RepositoryFileKind kind, const nlohmann::json& document);

  // The entries of the packs flushed since the last writeIndex, by pack id.
  const std::vector<std::pair<std::string, std::vector<PackBlobEntry>>>& unindexedPacks() const {
    return unindexed_;
  }

 private:
  struct Staged {
    std::string id;
    std::string type;
    Bytes stored;
    uint32_t uncompressedLength;
  };
  std::string path_;
  MasterKey key_;
  std::vector<Staged> staged_;
  std::vector<std::pair<std::string, std::vector<PackBlobEntry>>> unindexed_;
};

}  // namespace brimlow::test
