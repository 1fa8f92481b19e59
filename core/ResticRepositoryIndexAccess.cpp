// The in-memory index's methods: every read and change of blobIndex_ outside the loading goes
// through here, each under the index mutex for exactly its own call, so the lock never leaves
// the repository object and no caller can forget it or hold it across file work.

#include <algorithm>

#include "core/ResticRepository.h"

namespace brimlow {

namespace {

bool hasLocationOfType(const BlobIndex::LocationRange& locations, const BlobType& type) {
  return std::any_of(locations.begin(), locations.end(),
                     [&](const BlobLocation& location) { return location.type == type; });
}

}  // namespace

ResticRepository::IndexView::IndexView(std::mutex* mutex, const BlobIndex& index)
    : lock_(mutex != nullptr ? std::unique_lock<std::mutex>(*mutex)
                             : std::unique_lock<std::mutex>()),
      index_(&index) {}

ResticRepository::IndexView ResticRepository::viewIndex() const {
  // A moved-from object's index is empty, and nothing else can reach it: no lock is needed.
  return IndexView(indexMutex_.get(), blobIndex_);
}

size_t ResticRepository::indexedBlobCount() const { return viewIndex()->size(); }

bool ResticRepository::isBlobIndexed(std::string_view id, const BlobType& type) const {
  IndexView index = viewIndex();
  auto it = index->find(id);
  return it != index->end() && hasLocationOfType(it->second, type);
}

bool ResticRepository::areBlobsIndexed(const std::vector<std::string>& ids,
                                       const BlobType& type) const {
  IndexView index = viewIndex();
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    auto it = index->find(id);
    return it != index->end() && hasLocationOfType(it->second, type);
  });
}

std::vector<BlobLocation> ResticRepository::blobLocations(std::string_view id) const {
  IndexView index = viewIndex();
  auto it = index->find(id);
  if (it == index->end()) return {};
  return it->second;
}

std::optional<BlobLocation> ResticRepository::blobLocationOfType(std::string_view id,
                                                                 const BlobType& type) const {
  IndexView index = viewIndex();
  auto it = index->find(id);
  if (it == index->end() || it->second.empty()) return std::nullopt;
  for (const BlobLocation& location : it->second) {
    if (location.type == type) return location;
  }
  return it->second.front();
}

VoidResult ResticRepository::addPackLocations(const std::string& packId,
                                              const std::vector<PackBlobEntry>& entries) {
  if (!indexMutex_) return VoidResult::success();
  const SharedText pack = packId;  // one copy for all the pack's locations
  std::lock_guard<std::mutex> lock(*indexMutex_);
  for (const PackBlobEntry& entry : entries) {
    BlobLocation location{pack, entry.offset, entry.length, entry.type, entry.uncompressedLength};
    if (VoidResult added = blobIndex_.add(entry.id, location); !added.ok) return added;
  }
  return VoidResult::success();
}

void ResticRepository::addIndexFile(const std::string& name,
                                    const std::vector<std::string_view>& ids) {
  if (!indexMutex_) return;
  std::lock_guard<std::mutex> lock(*indexMutex_);
  blobIndex_.addIndexFile(name, ids);
}

std::vector<std::string> ResticRepository::indexFileNames() const {
  return viewIndex()->indexFileNames();
}

std::unordered_set<std::string> ResticRepository::indexedPackIds() const {
  IndexView index = viewIndex();
  std::vector<uint8_t> named(index->packCount(), 0);
  index->forEachLocation([&](const BlobIndex::CompactLocation& location) {
    named[location.pack] = 1;
  });
  std::unordered_set<std::string> packs;
  for (uint32_t pack = 0; pack < named.size(); ++pack) {
    if (named[pack] != 0) packs.insert(index->packIdAt(pack).str());
  }
  return packs;
}

}  // namespace brimlow
