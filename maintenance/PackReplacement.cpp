// The index of what stays, written before any old index file or pack goes (see
// PackReplacement.h).

#include "maintenance/PackReplacement.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/IndexText.h"
#include "backup/RepoLockGuard.h"
#include "backup/WriteVerification.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/RepositoryFileNames.h"
#include "maintenance/IndexRepair.h"
#include "platform/FileSystem.h"

namespace brimlow {
namespace {

using nlohmann::json;

using PackList = std::vector<std::pair<std::string, std::vector<PackBlobEntry>>>;

// The object-id names of the index folder, sorted: the index files there are.
ResticResult<std::vector<std::string>> indexFileNames(const ResticRepository& repository) {
  ResticResult<std::vector<ListedFile>> listed = listRegularFiles(
      repository.indexDir, "Failed to list repository index directory", &repository.files());
  if (!listed.ok) return listed.error;
  std::vector<std::string> names;
  for (const ListedFile& file : listed.value) {
    if (isObjectId(file.name)) names.push_back(file.name);
  }
  return names;
}

// An index file of the rewrite holds at most kRepairPacksPerIndex packs and, past the first
// pack, about this many blobs: each file is read back whole (and parsed) before the old ones
// go, so its size is what that costs at once.
constexpr size_t kBlobsPerIndex = 50000;

// Writes the index files of one rewrite (see kBlobsPerIndex).
class StayingIndex {
 public:
  StayingIndex(ResticRepository& repository, std::vector<std::string> oldIndexes,
               const char* encryptFailure)
      : repository_(repository),
        oldIndexes_(std::move(oldIndexes)),
        encryptFailure_(encryptFailure) {}

  // A full file is written only once a further pack is known to follow, so that the last file
  // always has packs to carry the "supersedes" list.
  VoidResult add(std::string packId, std::vector<PackBlobEntry> entries) {
    if (!pending_.empty() &&
        (pending_.size() >= kRepairPacksPerIndex || pendingBlobs_ + entries.size() > kBlobsPerIndex)) {
      if (VoidResult written = write(false); !written.ok) return written;
    }
    pendingBlobs_ += entries.size();
    pending_.emplace_back(std::move(packId), std::move(entries));
    return VoidResult::success();
  }

  VoidResult finish() { return write(true); }

  int64_t written() const { return written_; }

 private:
  // Only the last file supersedes the old ones: a loader ignores a superseded file, so before
  // the last one is in place the old files must stay in force for the packs still to come.
  // The text is put together pack by pack (the same bytes as dumping the document): a document
  // built first would hold every blob's entry several times over.
  VoidResult write(bool last) {
    if (pending_.empty()) return VoidResult::success();
    const PackList packs = std::move(pending_);
    pending_.clear();
    pendingBlobs_ = 0;
    std::string text = "{\"packs\":[";
    for (size_t i = 0; i < packs.size(); ++i) {
      if (i != 0) text += ',';
      appendIndexPackText(text, packs[i].first, packs[i].second);
    }
    text += ']';
    if (last) {
      text += ",\"supersedes\":";
      text += oldIndexes_.empty() ? json(nullptr).dump() : json(oldIndexes_).dump();
    }
    text += '}';
    ResticResult<WrittenIndexFile> file = writeIndexFile(repository_, text, encryptFailure_);
    if (!file.ok) return file.error;
    std::string().swap(text);
    // The old index files go next: this file must say what it was meant to.
    VoidResult verified = verifyWrittenIndexPacks(file.value.path, file.value.id,
                                                  repository_.masterKey, packs,
                                                  &repository_.files());
    if (!verified.ok) return verified;
    ++written_;
    return VoidResult::success();
  }

  ResticRepository& repository_;
  const std::vector<std::string> oldIndexes_;
  const char* const encryptFailure_;
  PackList pending_;
  size_t pendingBlobs_ = 0;
  int64_t written_ = 0;
};

}  // namespace

std::vector<PackBlobEntry> packEntriesOf(const BlobIndex& index,
                                         const BlobIndex::PackLocations& pack) {
  std::vector<PackBlobEntry> entries;
  entries.reserve(pack.locations.size());
  for (uint32_t number : pack.locations) {
    const BlobLocation location = index.locationAt(number);
    entries.push_back(PackBlobEntry{index.idAt(number), location.type, location.offset,
                                    location.length,
                                    static_cast<uint32_t>(location.uncompressedLength)});
  }
  std::sort(entries.begin(), entries.end(), [](const PackBlobEntry& a, const PackBlobEntry& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.id < b.id;
  });
  return entries;
}

ResticResult<IndexRewriteCounts> rewriteIndex(ResticRepository& repository,
                                              const RepoLockGuard& lock,
                                              const IndexRewrite& rewrite) {
  ResticResult<std::vector<std::string>> oldIndexes = indexFileNames(repository);
  if (!oldIndexes.ok) return oldIndexes.error;
  StayingIndex index(repository, oldIndexes.value, rewrite.encryptFailure);

  const std::vector<BlobIndex::PackLocations> packs = repository.viewIndex()->locationsByPack();
  size_t missing = 0;
  for (const BlobIndex::PackLocations& pack : packs) {
    const std::string id = pack.packId.str();
    if (id.empty() || (rewrite.dropped && rewrite.dropped(id))) continue;
    // Entries of a pack whose file is gone would only send readers and deduplication after
    // blobs that are not there; the next backup stores such blobs again.
    if (rewrite.onDisk.count(id) == 0) {
      ++missing;
      continue;
    }
    std::vector<PackBlobEntry> entries = packEntriesOf(*repository.viewIndex(), pack);
    if (VoidResult added = index.add(id, std::move(entries)); !added.ok) return added.error;
  }
  for (const PendingIndexEntry& pack : rewrite.written) {
    if (VoidResult added = index.add(pack.packId, pack.entries); !added.ok) return added.error;
  }
  if (VoidResult finished = index.finish(); !finished.ok) return finished.error;
  if (missing > 0) {
    Logger::instance().log("ResticRepository", LogWarning,
                           "rewriteIndex: %zu indexed packs are missing from the data folder; "
                           "their entries are left out",
                           missing);
  }

  // Every blob that stays is named by the files just written (synced by their atomic writes).
  if (VoidResult held = lock.stillHeld(); !held.ok) return held.error;
  IndexRewriteCounts counts;
  counts.writtenIndexes = index.written();
  std::vector<std::string> removed;
  for (const std::string& name : oldIndexes.value) {
    const std::string path = indexFilePath(repository.repositoryPath, name);
    if (repository.files().removeFile(path) != 0) {
      return ResticError(IoError, "Failed to remove old index", path);
    }
    removed.push_back(path);
    ++counts.removedIndexes;
  }
  // The old index files must be gone for good before any pack they name goes.
  if (VoidResult synced = syncParentFolders(repository, removed); !synced.ok) {
    return synced.error;
  }
  return counts;
}

VoidResult syncParentFolders(const ResticRepository& repository,
                             const std::vector<std::string>& paths) {
  std::set<std::string> folders;
  for (const std::string& path : paths) {
    folders.insert(pathToUtf8(utf8ToWidePath(path).parent_path()));
  }
  for (const std::string& folder : folders) {
    const int err = repository.files().syncFolder(folder);
    if (err != 0 && !platform::isNotFound(err)) {
      return ResticError(IoError, "Failed to sync folder", errnoDetail(folder, err));
    }
  }
  return VoidResult::success();
}

VoidResult reloadIndexIfChanged(ResticRepository& repository) {
  ResticResult<std::vector<std::string>> names = indexFileNames(repository);
  if (!names.ok) return names.error;
  if (names.value == repository.indexFileNames()) return VoidResult::success();
  return repository.loadIndexFiles();
}

}  // namespace brimlow
