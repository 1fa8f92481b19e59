// Reading blobs back: index lookup, pack reads, decoding, and the three caches that keep what
// was read. Every cache has its own mutex, held only while its maps change hands; files are
// read, blobs decrypted and documents parsed with no mutex held, so the snapshot mount's
// dispatcher threads never wait on each other's disk reads.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "core/BlobDecoding.h"
#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/RepositoryFileNames.h"
#include "core/ResticRepository.h"

namespace brimlow {
namespace {

const char* const kLogCategory = "ResticRepository";
// Upper limit that blobPackPath puts on a location's offset and length, since loadBlobAt later
// casts both to a signed type for iterator arithmetic.
constexpr uint64_t kMaxSignedOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

using LruCache = ResticRepository::LruCacheState;

// A hit moves the key to the front of the LRU list.
std::shared_ptr<const Bytes> lruLookup(LruCache* cache, const std::string& key) {
  // A null cache counts as a miss here, and lruInsert then hands its bytes straight back, so
  // callers run the same code with caching switched off.
  if (cache == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(cache->mutex);
  auto it = cache->entries.find(key);
  if (it == cache->entries.end()) return nullptr;
  // Splicing relinks the list node without copying the key or invalidating iterators, so the
  // position stored in the entry stays correct.
  cache->lru.splice(cache->lru.begin(), cache->lru, it->second.position);
  return it->second.bytes;
}

// Stores `bytes` unless they exceed the budget (then they are handed back uncached, so one huge
// item never flushes everything else). When another thread stored the key first, its bytes win
// and are returned, so every caller sees one value per key. The total counts what each entry
// really holds; the entry just stored is never evicted by its own bookkeeping, so an item of
// exactly the budget is kept (the total then passes the budget by that one entry's overhead).
std::shared_ptr<const Bytes> lruInsert(LruCache* cache, uint64_t budget, const std::string& key,
                                       std::shared_ptr<const Bytes> bytes) {
  // Only the payload is compared with the budget, while the total below counts entryCost. That
  // difference is why an accepted entry can exceed the budget by itself.
  if (cache == nullptr || bytes->size() > budget) return bytes;
  const uint64_t size = LruCache::entryCost(key, *bytes);
  std::lock_guard<std::mutex> lock(cache->mutex);
  auto found = cache->entries.find(key);
  // Lookup and insert take the mutex separately, so two threads can both miss and read the same
  // item; the slower one finds the key here and drops its own copy.
  if (found != cache->entries.end()) {
    cache->lru.splice(cache->lru.begin(), cache->lru, found->second.position);
    return found->second.bytes;
  }
  // The key goes into the list first because the entry must hold an iterator to it. If the emplace
  // throws, the key is taken out again; otherwise the list would name a key the map lacks. The
  // total is still untouched at that point.
  cache->lru.push_front(key);
  try {
    cache->entries.emplace(key, LruCache::Entry{bytes, size, cache->lru.begin()});
  } catch (...) {
    cache->lru.pop_front();
    throw;
  }
  cache->total += size;
  // Evicts from the back, the least recently used end. With a budget of 100 and older entries
  // costing 40 and 50, adding one of 30 makes 120; dropping the 40 leaves 80 and the loop stops.
  // The size test protects the new entry at the front.
  while (cache->total > budget && cache->lru.size() > 1) {
    auto victim = cache->entries.find(cache->lru.back());
    if (victim != cache->entries.end()) {
      cache->total -= victim->second.size;
      // This releases only the cache's reference; a caller still holding the shared pointer keeps
      // valid bytes.
      cache->entries.erase(victim);
    }
    cache->lru.pop_back();
  }
  return bytes;
}

// Entries hold iterators into the list, so map, list and total are reset together under one lock.
// Bytes already handed out live on with their holders.
void lruClear(LruCache* cache) {
  if (cache == nullptr) return;
  std::lock_guard<std::mutex> lock(cache->mutex);
  cache->entries.clear();
  cache->lru.clear();
  cache->total = 0;
}


// Packs bigger than the pack cache would be read whole for every blob taken from them; reading
// only the blob's own bytes gives the same result at a fraction of the cost.
ResticResult<Bytes> readPackRange(platform::FileSystem& files, const std::string& path,
                                  const BlobLocation& location, const std::string& blobId,
                                  RecycledBuffers* buffers) {
  std::unique_ptr<platform::ReadableFile> file;
  if (const int err = files.openForReading(path, platform::ReadAccess::Any, &file); err != 0) {
    return makeFileError("Unable to open file", path, err);
  }
  platform::FileStatus info;
  if (file->status(&info) != 0) return ResticError(IoError, "Failed to read file", path);
  // The range is checked against the size of the file just opened and before the buffer is taken,
  // so a corrupt length in the index ends as an error rather than a huge allocation.
  const VoidResult within = ResticRepository::blobWithinPack(blobId, location, info.size);
  if (!within.ok) return within.error;
  Bytes stored = RecycledBuffers::take(buffers, static_cast<size_t>(location.length));
  if (file->readAt(location.offset, stored.data(), stored.size()) != 0) {
    return ResticError(IoError, "Failed to read file", path);
  }
  return stored;
}

}  // namespace

std::string ResticRepository::packPath(const std::string& packId) const {
  // Without a data folder the name would resolve against the process's working folder.
  if (dataDir.empty()) return {};
  return packFilePath(repositoryPath, packId);
}

// Returns the whole pack, from the cache or from disk. The result may be another thread's copy, or
// an uncached one when the file exceeds kPackCacheBudget; callers can't tell and needn't care.
ResticResult<std::shared_ptr<const Bytes>> ResticRepository::readPackCached(
    const std::string& packId, const std::string& packFilePath) const {
  try {
    if (auto hit = lruLookup(packCache.get(), packId)) return hit;
    ResticResult<Bytes> file = readFileBytes(packFilePath, &files());
    if (!file.ok) return forwardError<std::shared_ptr<const Bytes>>(file);
    auto bytes = std::make_shared<const Bytes>(std::move(file.value));
    return lruInsert(packCache.get(), kPackCacheBudget, packId, std::move(bytes));
  } catch (const std::exception& e) {
    return exceptionError("readPackCached", packId, e);
  }
}

// Vets an index entry before any file is touched: an empty path from packPath becomes a
// corrupt-data error, and oversized numbers are refused. Whether the range fits the pack is left
// to blobWithinPack, once the size is known.
ResticResult<std::string> ResticRepository::blobPackPath(const std::string& blobId,
                                                         const BlobLocation& location) const {
  std::string path = packPath(location.packId);
  if (path.empty()) return makeCorruptError("Invalid pack reference in index", location.packId);
  if (location.offset > kMaxSignedOffset || location.length > kMaxSignedOffset) {
    return makeCorruptError("Blob location exceeds supported size", blobId);
  }
  return path;
}

VoidResult ResticRepository::blobWithinPack(const std::string& blobId,
                                            const BlobLocation& location, uint64_t packSize) {
  // Subtracting avoids the wraparound that offset + length could suffer, and the first test keeps
  // the subtraction itself from wrapping. In a pack of 1000 bytes, offset 900 with length 100
  // passes, length 101 fails, and offset 1100 is stopped by the first test.
  if (location.offset > packSize || location.length > packSize - location.offset) {
    return makeCorruptError("Blob location exceeds pack size", blobId);
  }
  return VoidResult::success();
}

// Tries a single location. A pack already in memory is sliced; otherwise either the blob's range
// alone is read, or the whole pack is read through the cache and then sliced. Each route checks
// the range before decodeBlob gets the bytes.
ResticResult<Bytes> ResticRepository::loadBlobAt(const std::string& blobId,
                                                 const BlobLocation& location) const {
  const ResticResult<std::string> path = blobPackPath(blobId, location);
  if (!path.ok) return forwardError<Bytes>(path);
  const BlobExpectation expected{blobId, location.uncompressedLength, std::nullopt};

  // Asked even when cacheWholePacks is off, as a pack already held saves the disk read.
  std::shared_ptr<const Bytes> pack = lruLookup(packCache.get(), location.packId);
  if (!pack) {
    platform::FileStatus info;
    // With cacheWholePacks off the stat call is skipped altogether. With it on, only a regular
    // file known to be over the budget takes the range read.
    if (!cacheWholePacks ||
        (files().stat(path.value, &info) == 0 && info.type() == platform::FileType::Regular &&
         info.size > kPackCacheBudget)) {
      ResticResult<Bytes> stored =
          readPackRange(files(), path.value, location, blobId, readBuffers.get());
      if (!stored.ok) return stored;
      return decodeBlob(masterKey, std::move(stored.value), expected, readBuffers.get());
    }
    // Anything else (a cacheable pack, or a file that stat could not see) takes the ordinary
    // path, which also reports the read's own error.
    ResticResult<std::shared_ptr<const Bytes>> read = readPackCached(location.packId, path.value);
    if (!read.ok) return forwardError<Bytes>(read);
    pack = std::move(read.value);
  }

  const VoidResult within = blobWithinPack(blobId, location, pack->size());
  if (!within.ok) return within.error;
  const auto begin = pack->begin() + static_cast<std::ptrdiff_t>(location.offset);
  // The pack is shared and const, while decodeBlob is handed a buffer of its own, so the slice has
  // to be copied out.
  Bytes stored(begin, begin + static_cast<std::ptrdiff_t>(location.length));
  return decodeBlob(masterKey, std::move(stored), expected);
}

ResticResult<Bytes> ResticRepository::loadBlob(const std::string& blobId) const {
  return loadBlobOfType(blobId, "");
}

ResticResult<Bytes> ResticRepository::loadBlobOfType(const std::string& blobId,
                                                     const std::string& preferredType,
                                                     bool keep) const {
  // The cached bytes are shared with other readers, so the caller receives a copy it may change.
  if (keep) {
    ResticResult<std::shared_ptr<const Bytes>> shared = loadBlobShared(blobId, preferredType, keep);
    if (!shared.ok) return forwardError<Bytes>(shared);
    return Bytes(*shared.value);
  }
  // A blob that is not to be cached is the caller's alone: handed over, not copied.
  try {
    ResticError notOpen;
    if (!requireOpen(dataDir, &notOpen)) return notOpen;
    // An existing cache entry is still used here; a miss just adds nothing to the blob cache,
    // though the pack cache may fill on the way.
    if (auto hit = lruLookup(blobCache.get(), blobId)) return Bytes(*hit);
    return loadBlobUncached(blobId, preferredType);
  } catch (const std::exception& e) {
    return exceptionError("loadBlob", blobId, e);
  }
}

// A blob can be listed at several locations, so one damaged or missing pack need not lose it:
// `read` is called on each candidate in turn until one succeeds.
VoidResult ResticRepository::readFromLocations(
    const std::string& blobId, const std::string& preferredType,
    const std::function<VoidResult(const BlobLocation&)>& read) const {
  ResticError notOpen;
  if (!requireOpen(dataDir, &notOpen)) return notOpen;
  std::vector<BlobLocation> locations = blobLocations(blobId);
  if (locations.empty()) {
    Logger::instance().log(kLogCategory, LogWarning, "loadBlob: blob '%s' not found in index",
                           blobId.c_str());
    return makeCorruptError("Blob id not present in repository index", blobId);
  }
  if (!preferredType.empty()) {
    // The type sets the order and excludes nothing. Candidates tree A, data B, tree C, data D with
    // "data" preferred are tried as B, D, A, C, so a blob indexed under another type is still
    // found.
    std::stable_partition(locations.begin(), locations.end(),
                          [&](const BlobLocation& l) { return l.type == preferredType; });
  }

  // The list is not empty here, so this is overwritten at least once. When every candidate fails,
  // the caller gets the last one's error and the earlier ones appear only in the log.
  VoidResult result;
  for (const BlobLocation& location : locations) {
    result = read(location);
    if (result.ok) break;
    Logger::instance().log(
        kLogCategory, LogWarning,
        "loadBlob: candidate failed blob='%s' pack='%s' offset=%llu len=%llu message='%s'",
        blobId.c_str(), location.packId.c_str(),
        static_cast<unsigned long long>(location.offset),
        static_cast<unsigned long long>(location.length), result.error.message.c_str());
  }
  return result;
}

ResticResult<Bytes> ResticRepository::loadBlobUncached(const std::string& blobId,
                                                       const std::string& preferredType) const {
  ResticResult<Bytes> loaded;
  // The callback reports just success or failure and leaves the bytes in `loaded`. If the
  // repository is not open or the id is unknown it never runs, so `read` must be checked before
  // `loaded` is used.
  const VoidResult read =
      readFromLocations(blobId, preferredType, [&](const BlobLocation& location) -> VoidResult {
        loaded = loadBlobAt(blobId, location);
        if (!loaded.ok) return loaded.error;
        return VoidResult::success();
      });
  if (!read.ok) return read.error;
  return loaded;
}

ResticResult<std::shared_ptr<const Bytes>> ResticRepository::loadBlobShared(
    const std::string& blobId, const std::string& preferredType, bool keep) const {
  using Shared = std::shared_ptr<const Bytes>;
  try {
    ResticError notOpen;
    if (!requireOpen(dataDir, &notOpen)) return notOpen;

    // The key is the blob id alone, so a hit is returned whatever type was preferred.
    if (auto hit = lruLookup(blobCache.get(), blobId)) return hit;

    ResticResult<Bytes> loaded = loadBlobUncached(blobId, preferredType);
    if (!loaded.ok) return forwardError<Shared>(loaded);

    auto shared = readBuffers ? RecycledBuffers::share(readBuffers, std::move(loaded.value))
                              : std::make_shared<const Bytes>(std::move(loaded.value));
    if (!keep || shared->size() > blobCacheBudget) return shared;
    return lruInsert(blobCache.get(), blobCacheBudget, blobId, std::move(shared));
  } catch (const std::exception& e) {
    return exceptionError("loadBlob", blobId, e);
  }
}

// Keeps the parsed tree in the read cache for later calls, unlike readTreeObject, which uses a
// cached tree but stores neither the tree nor its blob.
ResticResult<nlohmann::json> ResticRepository::loadTreeObject(const std::string& treeId) const {
  return loadTree(treeId, true);
}

ResticResult<nlohmann::json> ResticRepository::readTreeObject(const std::string& treeId) const {
  return loadTree(treeId, false);
}

ResticResult<nlohmann::json> ResticRepository::loadTree(const std::string& treeId,
                                                        bool keep) const {
  try {
    ResticError notOpen;
    if (!requireOpen(dataDir, &notOpen)) return notOpen;
    {
      std::lock_guard<std::mutex> lock(readCache->mutex);
      auto it = readCache->trees.find(treeId);
      // The copy is made while the lock is held, so the caller can alter its tree without touching
      // the cached one.
      if (it != readCache->trees.end()) return it->second;
    }

    // A tree the caller keeps itself needs no second copy of its bytes in the blob cache.
    ResticResult<Bytes> blob = loadBlobOfType(treeId, kBlobTypeTree, keep);
    if (!blob.ok) {
      Logger::instance().log(kLogCategory, LogWarning,
                             "loadTreeObject: failed to load tree '%s' - code=%d message='%s'",
                             treeId.c_str(), blob.error.code, blob.error.message.c_str());
      return forwardError<nlohmann::json>(blob);
    }
    ResticResult<Bytes> text = decodeRepositoryJson(std::move(blob.value), treeId);
    if (!text.ok) return forwardError<nlohmann::json>(text);
    ResticResult<nlohmann::json> parsed =
        parseJsonResult(text.value, "Tree blob not valid JSON", treeId);
    if (!parsed.ok) return parsed;

    nlohmann::json& tree = parsed.value;
    // Text such as [] or 5 parses without error, but the member lookups below need an object.
    if (!tree.is_object()) {
      Logger::instance().log(kLogCategory, LogWarning, "loadTreeObject: blob '%s' is not valid JSON",
                             treeId.c_str());
      return makeCorruptError("Tree blob not valid JSON", treeId);
    }
    auto nodes = tree.find("nodes");
    // A missing or null field becomes an empty array, so {"nodes":null} comes back as {"nodes":[]}
    // and callers can iterate over it without a check.
    if (nodes == tree.end() || nodes->is_null()) {
      tree["nodes"] = nlohmann::json::array();
    } else if (!nodes->is_array()) {
      Logger::instance().log(kLogCategory, LogWarning,
                             "loadTreeObject: blob '%s' has non-array nodes field",
                             treeId.c_str());
      return makeCorruptError("Tree nodes field invalid", treeId);
    }

    // `tree` is a reference into `parsed`, so a plain return would copy the whole document.
    if (!keep) return std::move(tree);
    std::lock_guard<std::mutex> lock(readCache->mutex);
    // The mutex was free during the load, so another thread may have stored this tree meanwhile.
    // emplace then keeps the existing one, which is what gets returned; `tree` may be moved-from
    // and must not be read after this.
    auto stored = readCache->trees.emplace(treeId, std::move(tree)).first;
    return stored->second;
  } catch (const std::exception& e) {
    return exceptionError("loadTreeObject", treeId, e);
  }
}

void ResticRepository::clearBlobCache() const { lruClear(blobCache.get()); }

// Drops the parsed snapshots, trees and chunk maps; raw bytes in the pack and blob caches stay.
void ResticRepository::clearReadCache() const {
  if (!readCache) return;
  std::lock_guard<std::mutex> lock(readCache->mutex);
  readCache->snapshots.clear();
  readCache->trees.clear();
  readCache->chunkLists.clear();
}

// Forgets one snapshot and its files' chunk maps. Trees stay, being keyed by their own id rather
// than by snapshot.
void ResticRepository::invalidateSnapshotCache(const std::string& snapshotId) const {
  if (!readCache) return;
  // resolveFileChunks builds its keys as snapshot id, newline, path. Including the newline keeps
  // id "ab" from also matching the keys of "abc".
  const std::string prefix = snapshotId + '\n';
  std::lock_guard<std::mutex> lock(readCache->mutex);
  readCache->snapshots.erase(snapshotId);
  for (auto it = readCache->chunkLists.begin(); it != readCache->chunkLists.end();) {
    if (it->first.compare(0, prefix.size(), prefix) == 0) {
      // Erasing invalidates the current iterator, so the loop continues from the one erase
      // returns.
      it = readCache->chunkLists.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace brimlow
