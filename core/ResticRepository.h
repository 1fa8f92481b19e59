#pragma once
// The engine's object for one repository folder: its paths, the config values, the unlocked
// master key, the in-memory index and the caches. Created unopened and filled by open(); every
// engine operation is a member and works on one opened object on the caller's thread.
//
// Move-only: the index mutex is allocated separately and the caches live behind shared
// pointers, so a moved-from object keeps empty members. Thread safety: the read operations
// (loadBlob, loadTreeObject, loadSnapshotObject, listSnapshotFiles, resolveFileChunks,
// readSnapshotFileRange, getRepositoryStats) and the methods of the in-memory index may run on
// several threads at once on one opened object; open, loadIndexFiles and the writing operations
// may not run concurrently with anything else on the same object. Different objects for the same
// folder are independent.
//
// The operations are implemented in one .cpp per area: ResticRepositoryOpen.cpp
// (openWithoutRecovery, creation), ResticRepositoryIndex.cpp (index loading),
// ResticRepositoryIndexAccess.cpp (the in-memory index's methods), ResticRepositoryBlobs.cpp
// (loading and caches), ResticRepositorySnapshots.cpp, ResticRepositoryStats.cpp,
// ResticRepositoryTrees.cpp (file listing), ResticRepositoryFiles.cpp (chunk maps and byte
// ranges). The writing operations live in the backup library; the maintenance operations, the
// recovery of an interrupted write (which needs the lock, the index repair and the prune) and
// with it open() itself live in the maintenance library, so a program that opens repositories
// links maintenance, and core needs nothing above it.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BlobIndex.h"
#include "core/BlobTypes.h"
#include "core/Bytes.h"
#include "core/MasterKey.h"
#include "core/PackFile.h"
#include "core/RecycledBuffers.h"
#include "core/RepositoryTypes.h"
#include "core/ResticKeyStore.h"
#include "core/ResticResult.h"
#include "core/SnapshotInfo.h"
#include "platform/FileSystem.h"

namespace brimlow {

// The backup's records live with the backup library; the repository only names them.
struct DirectBackupOptions;
struct DirectBackupResult;
// The maintenance records live with the maintenance library (maintenance/MaintenanceOptions.h).
struct DirectPruneOptions;
struct ForgetPolicy;
using RepositoryCheckMode = int32_t;

namespace test {
struct IndexAccess;
}

class ResticRepository {
 public:
  // A byte-budgeted LRU cache of immutable byte vectors (decoded blobs, whole packs). The budget
  // is spent on the memory an entry really holds (entryCost), not on its byte count alone: a
  // repository of millions of blobs of a few bytes each must not fit millions of entries into a
  // budget meant for megabytes.
  struct LruCacheState {
    struct Entry {
      std::shared_ptr<const Bytes> bytes;
      uint64_t size = 0;  // what the entry costs the budget (entryCost)
      std::list<std::string>::iterator position;
    };
    std::mutex mutex;
    std::list<std::string> lru;  // most recently used at the front
    std::unordered_map<std::string, Entry> entries;
    uint64_t total = 0;  // the sum of the entries' costs

    // The bookkeeping of one entry beyond its bytes: the map node, the list node, the two
    // copies of the key, the shared vector's control block, and the allocator's headers.
    static constexpr uint64_t kEntryOverhead = 256;
    // What an entry for `key` holding `bytes` costs: the bytes' allocated capacity, the key's
    // two copies and the fixed bookkeeping.
    static uint64_t entryCost(const std::string& key, const Bytes& bytes) {
      return bytes.capacity() + 2 * key.size() + kEntryOverhead;
    }
  };
  using BlobCacheState = LruCacheState;
  using PackCacheState = LruCacheState;

  // Documents read through this object; no budget, cleared with the object's caches.
  struct ReadCacheState {
    std::mutex mutex;
    std::unordered_map<std::string, nlohmann::json> snapshots;
    std::unordered_map<std::string, nlohmann::json> trees;
    // Key: snapshot id, '\n', normalised path inside the snapshot.
    std::unordered_map<std::string, std::vector<FileChunk>> chunkLists;
  };

  static constexpr uint64_t kBlobCacheBudget = 134217728;  // 128 MiB
  static constexpr uint64_t kPackCacheBudget = 67108864;   // 64 MiB

  // Every file call of the object goes through `files` (a test passes one that fails chosen
  // calls); it must outlive the object. The default is the real file system.
  ResticRepository();
  explicit ResticRepository(platform::FileSystem& files);
  ResticRepository(ResticRepository&& other) noexcept;
  ResticRepository& operator=(ResticRepository&& other) noexcept;
  ResticRepository(const ResticRepository&) = delete;
  ResticRepository& operator=(const ResticRepository&) = delete;
  ~ResticRepository();

  // --- creation and opening ---------------------------------------------------------------------
  static VoidResult initRepository(const std::string& path, const std::string& password);
  // What an open is for. Both recover an interrupted write first (its marker found). A writer
  // fails when the recovery fails. A reader needs no room on the disk and waits for no other
  // client: when the file system refuses the recovery (code 3: a full or read-only disk, not
  // even room for the lock) or another client holds the lock (code 4), it reads the repository
  // as it stands, where a leftover pack of the interrupted write is only unreferenced data, says
  // so in the log and leaves the marker for the next writer. Any other failure (damaged data)
  // fails a reader too.
  enum class OpenPurpose : uint8_t { Write, Read };
  // Unlocks the key with the password (its derivation within `unlockMemory`), reads the config,
  // loads the index and recovers an interrupted write (implemented in the maintenance library).
  VoidResult open(const std::string& path, const std::string& password,
                  OpenPurpose purpose = OpenPurpose::Write,
                  UnlockMemory unlockMemory = UnlockMemory::Compact);
  // open() without the recovery: the key, the config and the index only. The first step of
  // open(); on its own only for code that must see a repository exactly as it lies.
  VoidResult openWithoutRecovery(const std::string& path, const std::string& password,
                                 UnlockMemory unlockMemory = UnlockMemory::Compact);

  // --- index --------------------------------------------------------------------------------------
  VoidResult loadIndexFiles();

  // The in-memory index is reached only through the methods below. Each takes the index mutex
  // for the length of its call (a view for as long as it lives), so they may run on several
  // threads at once, beside each other and the read operations. On an object that has been
  // moved from they answer as an empty index would and change nothing.
  //
  // Whether the object holds an index at all: false once it has been moved from, until it is
  // opened again.
  bool hasIndex() const noexcept { return indexMutex_ != nullptr; }
  // The number of distinct blob ids indexed.
  size_t indexedBlobCount() const;
  // Whether `id` has a location of `type`; the backup asks this once per chunk, on many threads.
  bool isBlobIndexed(std::string_view id, const BlobType& type) const;
  // Whether every one of `ids` has a location of `type`, looked up under one lock.
  bool areBlobsIndexed(const std::vector<std::string>& ids, const BlobType& type) const;
  // The locations of `id` in index order, copied out; empty when it is not indexed.
  std::vector<BlobLocation> blobLocations(std::string_view id) const;
  // The first location of `id` that has `type`, else its first location; none when the id is
  // not indexed.
  std::optional<BlobLocation> blobLocationOfType(std::string_view id, const BlobType& type) const;
  // Adds the locations of one pack, in the entries' order, under one lock. A location the index
  // cannot hold is refused as BlobIndex::add refuses it; the entries before it stay added.
  VoidResult addPackLocations(const std::string& packId, const std::vector<PackBlobEntry>& entries);
  // Records that index file `name` named `ids` (see BlobIndex::addIndexFile).
  void addIndexFile(const std::string& name, const std::vector<std::string_view>& ids);
  // The names of the index files the index holds, sorted.
  std::vector<std::string> indexFileNames() const;
  // The ids of the packs that hold at least one indexed location.
  std::unordered_set<std::string> indexedPackIds() const;

  // The index to read, locked while the view lives, for a pass over many of its entries that
  // must not take the lock once per entry: the accounting by pack number, a check's comparison
  // of a pack with its header, a repack's plan. No other index method of the same object may be
  // called on the thread while its view lives (the mutex is not recursive); keep a view to its
  // loop, away from file work.
  class IndexView {
   public:
    const BlobIndex& operator*() const { return *index_; }
    const BlobIndex* operator->() const { return index_; }
    // For a range-for over the view itself, which keeps the view (and the lock) for the loop.
    BlobIndex::const_iterator begin() const { return index_->begin(); }
    BlobIndex::const_iterator end() const { return index_->end(); }

   private:
    friend class ResticRepository;
    IndexView(std::mutex* mutex, const BlobIndex& index);
    std::unique_lock<std::mutex> lock_;
    const BlobIndex* index_;
  };
  IndexView viewIndex() const;

  // --- blobs and caches ---------------------------------------------------------------------------
  ResticResult<Bytes> loadBlob(const std::string& blobId) const;
  ResticResult<std::shared_ptr<const Bytes>> readPackCached(const std::string& packId,
                                                            const std::string& packFilePath) const;
  std::string packPath(const std::string& packId) const;
  // The one walk of a blob's index locations that every load of a blob makes: `read` is tried
  // on each location of `blobId`, those of `preferredType` ("tree", "data") first and index
  // order within each group ("" keeps the index order), until one succeeds; each that fails is
  // logged. The result is the last failure, code 5 "Blob id not present in repository index"
  // (logged) when the index lists none, or code 3 "Repository is not open".
  VoidResult readFromLocations(const std::string& blobId, const std::string& preferredType,
                               const std::function<VoidResult(const BlobLocation&)>& read) const;
  // The path of the pack that holds the blob at `location`, checked as every read of a blob's
  // stored bytes checks it first: code 5 "Invalid pack reference in index" (detail the pack
  // id), or "Blob location exceeds supported size" (detail the blob id) for a place no file
  // offset reaches.
  ResticResult<std::string> blobPackPath(const std::string& blobId,
                                         const BlobLocation& location) const;
  // Code 5 "Blob location exceeds pack size" (detail the blob id) unless the blob at
  // `location` lies within a pack file of `packSize` bytes.
  static VoidResult blobWithinPack(const std::string& blobId, const BlobLocation& location,
                                   uint64_t packSize);
  ResticResult<nlohmann::json> loadTreeObject(const std::string& treeId) const;
  // The same without keeping the tree in the repository's cache, for a caller that keeps the
  // trees it loads itself (a second copy would only cost memory and copying).
  ResticResult<nlohmann::json> readTreeObject(const std::string& treeId) const;
  // The tree's document as stored (its JSON text, unwrapped from the payload envelope), neither
  // parsed nor cached, for a caller that keeps only part of it. Errors as readTreeObject's
  // loading and decoding.
  ResticResult<Bytes> readTreeText(const std::string& treeId) const;
  void clearBlobCache() const;
  void clearReadCache() const;
  void invalidateSnapshotCache(const std::string& snapshotId) const;

  // --- snapshots ----------------------------------------------------------------------------------
  ResticResult<std::vector<SnapshotInfo>> listSnapshots() const;
  ResticResult<nlohmann::json> loadSnapshotObject(const std::string& snapshotId) const;

  // --- statistics ---------------------------------------------------------------------------------
  ResticResult<RepositoryStats> getRepositoryStats() const;

  // --- trees and files ----------------------------------------------------------------------------
  // What a listing fills in: everything, or only each entry's path, type and size (mtime,
  // linkTarget and content left empty), for a caller that needs no more of a large snapshot.
  enum class ListedFields { All, PathTypeSize };
  ResticResult<std::vector<SnapshotFileInfo>> listSnapshotFiles(
      const std::string& snapshotId, const std::function<bool()>& cancel,
      std::function<void(int64_t, uint64_t)> progress,
      ListedFields fields = ListedFields::All) const;
  // The same walk, handing each entry to `visit` as it is read instead of keeping the listing,
  // so a caller that stores entries elsewhere (the search index) holds one path of folders, not
  // the whole snapshot; `visit` may move the entry's fields out. A failure of `visit` ends the
  // walk and is returned.
  using SnapshotFileVisitor = std::function<VoidResult(SnapshotFileInfo&)>;
  VoidResult visitSnapshotFiles(const std::string& snapshotId, const std::function<bool()>& cancel,
                                const SnapshotFileVisitor& visit,
                                ListedFields fields = ListedFields::All) const;
  // The entries of one tree, in stored order, each with every field of a listing (its `path`
  // only the unescaped name), a folder's subtree id and the node's metadata, for a reader that
  // goes down a snapshot one folder at a time (the mount). Read, not kept in the caches.
  ResticResult<std::vector<ListedTreeNode>> listTreeNodes(const std::string& treeId) const;
  ResticResult<std::vector<FileChunk>> resolveFileChunks(const std::string& snapshotId,
                                                         const std::string& path) const;
  ResticResult<Bytes> readSnapshotFileRange(const std::string& snapshotId, const std::string& path,
                                            uint64_t offset, uint64_t length) const;
  // The chunk map of a file whose content ids the caller holds (a listing's `content`), and
  // the same byte range as readSnapshotFileRange read through such a map, for a reader that
  // resolves each file once rather than walking its path on every read. `detail` names the
  // file in errors.
  ResticResult<std::vector<FileChunk>> chunkMapOfContent(
      const std::vector<std::string>& content, const std::string& detail) const;
  ResticResult<Bytes> readChunkRange(const std::vector<FileChunk>& chunks, uint64_t offset,
                                     uint64_t length, const std::string& detail) const;
  // One data chunk's plaintext, shared with the blob cache instead of copied out of it, for a
  // reader that hands slices of chunks on without copying them (the snapshot mount).
  ResticResult<std::shared_ptr<const Bytes>> loadChunkShared(const std::string& blobId) const;

  // --- recovery (implemented in the maintenance library) -----------------------------------------
  VoidResult recoverInterruptedWriteIfNeeded();

  // --- writing (implemented in the backup library) ------------------------------------------------
  // The exclusive lock that every writing operation holds; the value is the lock id. A refresh
  // thread keeps the lock alive until releaseRepoLock.
  ResticResult<std::string> acquireExclusiveRepoLock();
  VoidResult releaseRepoLock(const std::string& lockId);
  // Stores a snapshot document; the value is the new snapshot's id.
  ResticResult<std::string> saveSnapshot(const nlohmann::json& snapshot);
  // Backs up one file, folder or symbolic link into a new snapshot under the lock.
  ResticResult<DirectBackupResult> backupDirect(const std::string& sourcePath,
                                                const std::string& snapshotRoot,
                                                const DirectBackupOptions& options);

  // --- maintenance (implemented in the maintenance library) --------------------------------------
  // Walks every snapshot down its trees and verifies every indexed pack against its name and
  // header and every blob in it; the value is the check report. Reads only.
  // progress(packs started, referenced packs) and cancel run on worker threads.
  ResticResult<nlohmann::json> checkRepository(RepositoryCheckMode mode,
                                               std::function<void(int64_t, int64_t)> progress,
                                               std::function<bool()> cancel) const;
  // Rebuilds the index files from the pack headers under the lock; the value is the report.
  ResticResult<nlohmann::json> repairIndex(bool apply);
  // Copies the blobs of the requested packs (all packs when empty) into new packs, writes the
  // index of what stays, then removes the old index files and only then the old packs; the
  // value is the repack report.
  ResticResult<nlohmann::json> repack(bool apply, const std::vector<std::string>& packIds);
  // Removes orphan packs and repacks packs with unreferenced blobs; the value is the report.
  ResticResult<nlohmann::json> pruneOrphanPacks(const DirectPruneOptions& options);
  // Removes one snapshot file under the lock.
  VoidResult deleteSnapshot(const std::string& snapshotId);
  // Deletes every unprotected snapshot that no retention rule keeps; the value is the count.
  ResticResult<int32_t> forgetSnapshots(const ForgetPolicy& policy, const std::string& protectTag);
  // Replaces a snapshot's tags; the snapshot gets a new id, stored in `newSnapshotId` (when
  // given) as soon as the new snapshot file is written.
  VoidResult tagSnapshot(const std::string& snapshotId, const std::vector<std::string>& tags,
                         std::string* newSnapshotId = nullptr);

  // The file system this object reads and writes the repository through.
  platform::FileSystem& files() const { return *files_; }

  // --- state --------------------------------------------------------------------------------------
  // Read by the engine's operations; callers outside the engine use the operations above. The
  // folders and the config path are those core/RepositoryFileNames.h names for repositoryPath.
  std::string repositoryPath;
  std::string snapshotsDir;
  std::string dataDir;
  std::string keysDir;
  std::string configPath;
  std::string indexDir;
  std::string locksDir;
  CompressionMode compression = kCompressionAuto;
  int32_t version = 2;
  MasterKey masterKey;
  uint64_t chunkerPolynomial = 0;
  // Who may read what this object creates in the repository: the group too when the owner made
  // the config group-readable. Every file and folder the engine writes is made with it.
  platform::Sharing sharing = platform::Sharing::Owner;

  std::shared_ptr<PackCacheState> packCache;
  std::shared_ptr<BlobCacheState> blobCache;
  std::shared_ptr<ReadCacheState> readCache;

  // How this object's read path caches. Whole packs suit work that walks packs in order
  // (restore, check); a long-lived reader serving scattered reads from several threads (the
  // snapshot mount) reads each blob's own bytes instead and keeps a smaller blob cache, so its
  // memory stays bounded and no read pulls a whole pack in. Set before reads start.
  bool cacheWholePacks = true;
  uint64_t blobCacheBudget = kBlobCacheBudget;
  // Where a blob read on its own (cacheWholePacks off) takes its buffer, and where its decoded
  // bytes go back once nobody holds them: a reader that decodes many blobs and soon lets them go
  // (the snapshot mount) then reuses memory instead of having fresh memory cleared for each. None:
  // fresh vectors. Set before reads start.
  std::shared_ptr<RecycledBuffers> readBuffers;

 private:
  // A test that must damage the index itself (a blob lost from it, a location moved) reaches it
  // through this; nothing else changes the index but the methods above and the loading.
  friend struct test::IndexAccess;

  platform::FileSystem* files_;

  // Guards blobIndex_; null only once the object has been moved from.
  std::unique_ptr<std::mutex> indexMutex_;
  // Blob id -> the places it is stored, in the order they were added, never two equal ones;
  // and index file id -> the blob ids it contributed.
  BlobIndex blobIndex_;

  // True when the object has been opened (its paths are set); otherwise fills `error` with
  // code 3 "Repository is not open".
  bool requireOpen(const std::string& folder, ResticError* error) const;

  // loadBlob with the locations of `preferredType` ("tree", "data") tried before the others, in
  // index order within each group; an empty type keeps the index order. The hash check proves
  // the content whichever location serves it. Without `keep` a blob that is not cached yet is
  // not added to the blob cache.
  ResticResult<Bytes> loadBlobOfType(const std::string& blobId, const std::string& preferredType,
                                     bool keep = true) const;
  // The same, shared with the blob cache instead of copied out of it, for a reader that takes
  // only a slice of the blob.
  ResticResult<std::shared_ptr<const Bytes>> loadBlobShared(const std::string& blobId,
                                                            const std::string& preferredType,
                                                            bool keep = true) const;
  // loadTreeObject and readTreeObject: a tree from the cache, or loaded and parsed (and, with
  // `keep`, cached).
  ResticResult<nlohmann::json> loadTree(const std::string& treeId, bool keep) const;
  // The plaintext from the first of the blob's locations (in loadBlobOfType's order) that
  // serves it, without touching the blob cache.
  ResticResult<Bytes> loadBlobUncached(const std::string& blobId,
                                       const std::string& preferredType) const;
  // The plaintext read from one location, without touching the blob cache.
  ResticResult<Bytes> loadBlobAt(const std::string& blobId, const BlobLocation& location) const;
  // A data blob's plaintext size as the index records it; the blob is loaded only when the
  // index cannot tell (not listed, or an implausible stored length).
  ResticResult<uint64_t> indexedChunkSize(const std::string& blobId) const;
};

}  // namespace brimlow
