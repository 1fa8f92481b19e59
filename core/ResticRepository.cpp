/*
 * Builds, moves and destroys the repository object and tests whether it is open. Construction
 * allocates empty caches and the index mutex but sets no paths; a move hands these over and
 * empties the source's paths, which is what requireOpen later looks at.
 */
#include "core/ResticRepository.h"

#include "platform/FileSystem.h"

namespace brimlow {

ResticRepository::ResticRepository() : ResticRepository(platform::FileSystem::real()) {}

ResticRepository::ResticRepository(platform::FileSystem& files)
    : packCache(std::make_shared<PackCacheState>()),
      blobCache(std::make_shared<BlobCacheState>()),
      readCache(std::make_shared<ReadCacheState>()),
      files_(&files),
      indexMutex_(std::make_unique<std::mutex>()) {}

// The caches and the mutex start null here, not allocated, because the assignment replaces them at
// once.
ResticRepository::ResticRepository(ResticRepository&& other) noexcept : files_(other.files_) {
  *this = std::move(other);
}

ResticRepository& ResticRepository::operator=(ResticRepository&& other) noexcept {
  // Without this, a self-move would wipe the key and clear the paths.
  if (this == &other) return *this;
  files_ = other.files_;
  repositoryPath = std::move(other.repositoryPath);
  snapshotsDir = std::move(other.snapshotsDir);
  dataDir = std::move(other.dataDir);
  keysDir = std::move(other.keysDir);
  configPath = std::move(other.configPath);
  indexDir = std::move(other.indexDir);
  locksDir = std::move(other.locksDir);
  compression = std::move(other.compression);
  version = other.version;
  // Erases the key held so far before the incoming one replaces it.
  masterKey.wipe();
  masterKey = std::move(other.masterKey);
  chunkerPolynomial = other.chunkerPolynomial;
  sharing = other.sharing;
  // Destroys this object's previous mutex, so no thread may still hold it.
  indexMutex_ = std::move(other.indexMutex_);
  blobIndex_ = std::move(other.blobIndex_);
  packCache = std::move(other.packCache);
  blobCache = std::move(other.blobCache);
  readCache = std::move(other.readCache);
  cacheWholePacks = other.cacheWholePacks;
  blobCacheBudget = other.blobCacheBudget;
  // A moved-from string's content is unspecified; only clearing guarantees that requireOpen
  // refuses the source.
  other.repositoryPath.clear();
  other.snapshotsDir.clear();
  other.dataDir.clear();
  other.keysDir.clear();
  other.configPath.clear();
  other.indexDir.clear();
  other.locksDir.clear();
  other.masterKey = MasterKey{};
  other.blobIndex_.clear();
  return *this;
}

ResticRepository::~ResticRepository() { masterKey.wipe(); }

bool ResticRepository::requireOpen(const std::string& folder, ResticError* error) const {
  // On success error stays untouched.
  if (!repositoryPath.empty() && !folder.empty() && indexMutex_) return true;
  *error = ResticError(IoError, "Repository is not open", "");
  return false;
}

}  // namespace brimlow
