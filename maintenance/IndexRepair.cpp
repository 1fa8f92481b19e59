// Rebuilding the index files from the pack files themselves.

#include "maintenance/IndexRepair.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/IndexText.h"
#include "backup/RepoLockGuard.h"
#include "backup/WriteSession.h"
#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/PackFile.h"
#include "core/RepositoryFileNames.h"
#include "core/SortOrders.h"
#include "maintenance/PackReplacement.h"
#include "platform/FileSystem.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCategory = "ResticRepository";

ResticError notOpenError() { return ResticError(IoError, "Repository is not open", ""); }

bool pathsSet(const ResticRepository& repository) {
  return !repository.repositoryPath.empty() && !repository.dataDir.empty() &&
         !repository.indexDir.empty();
}

// The state of one running repair.
class IndexRebuild {
 public:
  IndexRebuild(ResticRepository& repository, bool apply, const IndexRepairIo& io)
      : repository_(repository), apply_(apply), io_(io) {}

  ResticResult<json> run() {
    ResticResult<std::vector<ListedFile>> indexFiles = listRegularFiles(
        repository_.indexDir, "Failed to list repository index directory", &repository_.files());
    if (!indexFiles.ok) return indexFiles.error;
    for (const ListedFile& file : indexFiles.value) {
      // Only names of finished index files count; a temporary leftover is nobody's index.
      if (isObjectId(file.name)) oldIndexes_.push_back(file.name);
    }

    ResticResult<std::vector<ListedFile>> packs =
        listPackFiles(repository_.dataDir, &repository_.files());
    if (!packs.ok) return packs.error;
    for (const ListedFile& file : packs.value) {
      if (isAtomicTempName(file.name)) continue;
      VoidResult added = addPack(file.name, file.path);
      if (!added.ok) return added.error;
    }
    VoidResult written = writeRebuiltIndex(pending_.size(), true);
    if (!written.ok) return written.error;

    if (skippedPacks_ > 0) {
      Logger::instance().log(kCategory, LogWarning,
                             "repairIndex: %lld packs skipped due to errors (index rebuilt "
                             "without them)",
                             static_cast<long long>(skippedPacks_));
    }

    // With no new index file (no usable pack at all) the old files are the only index left.
    if (apply_ && writtenIndexes_ > 0) {
      VoidResult removed = removeOldIndexes();
      if (!removed.ok) return removed.error;
    }
    return report();
  }

 private:
  VoidResult addPack(const std::string& name, const std::string& path) {
    ResticResult<Bytes> bytes =
        io_.readPack ? io_.readPack(path) : readFileBytes(path, &repository_.files());
    if (!bytes.ok) {
      errors_.push_back({{"type", "unreadable-pack"},
                         {"packId", name},
                         {"path", path},
                         {"error", bytes.error.message}});
      ++skippedPacks_;
      // A read failure says nothing about the pack's content: dropping its entries would make
      // the next prune or check treat its blobs as lost, so what the index knew stays.
      const std::vector<PackBlobEntry> known = knownEntries(name);
      if (known.empty()) return VoidResult::success();
      ++carriedPacks_;
      return queue(indexPackJson(name, known));
    }
    const std::string actual = sha256Hex(bytes.value);
    if (actual != name) {
      errors_.push_back({{"type", "pack-id-mismatch"}, {"packId", name}, {"actual", actual}});
      ++skippedPacks_;
      return VoidResult::success();
    }
    ResticResult<std::vector<PackBlobEntry>> entries =
        parsePackHeader(bytes.value, repository_.masterKey, name);
    if (!entries.ok) {
      errors_.push_back({{"type", "pack-parse-failed"},
                         {"packId", name},
                         {"error", entries.error.message},
                         {"detail", entries.error.detail}});
      ++skippedPacks_;
      return VoidResult::success();
    }
    ++packs_;
    blobEntries_ += static_cast<int64_t>(entries.value.size());
    return queue(indexPackJson(name, entries.value));
  }

  // A full file is written only once a further pack is known to follow, so that the last file
  // of the repair always has packs to carry the "supersedes" list.
  VoidResult queue(json pack) {
    pending_.push_back(std::move(pack));
    if (pending_.size() <= kRepairPacksPerIndex) return VoidResult::success();
    return writeRebuiltIndex(kRepairPacksPerIndex, false);
  }

  // The in-memory index's entries for a pack, in pack order. The index is grouped by pack once,
  // as location numbers; only a pack that needs its entries has them spelt out.
  std::vector<PackBlobEntry> knownEntries(const std::string& packId) {
    const ResticRepository::IndexView view = repository_.viewIndex();
    const BlobIndex& index = *view;
    if (!knownByPack_) knownByPack_ = index.locationsByPack();
    auto it = std::lower_bound(knownByPack_->begin(), knownByPack_->end(), packId,
                               [](const BlobIndex::PackLocations& pack, const std::string& id) {
                                 return pack.packId.str() < id;
                               });
    if (it == knownByPack_->end() || it->packId.str() != packId || packId.empty()) return {};
    return packEntriesOf(index, *it);
  }

  // Writes the first `count` pending entries as one index file. Only the repair's last file
  // names the old index files in "supersedes": the loader ignores a superseded file, so a
  // repair interrupted after an earlier file must leave the old files in force, or the packs
  // still waiting for a later file would drop out of the index. Until the old files are
  // removed, packs listed both there and in a new file are merely listed twice.
  VoidResult writeRebuiltIndex(size_t count, bool last) {
    if (count == 0) return VoidResult::success();
    json packs = json::array();
    for (size_t i = 0; i < count; ++i) packs.push_back(std::move(pending_[i]));
    json document = {{"packs", std::move(packs)}};
    if (last) document["supersedes"] = oldIndexes_.empty() ? json(nullptr) : json(oldIndexes_);
    ResticResult<WrittenIndexFile> written =
        writeIndexFile(repository_, document, "Failed to encrypt index", apply_);
    if (!written.ok) return written.error;
    ++writtenIndexes_;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    return VoidResult::success();
  }

  VoidResult removeOldIndexes() {
    if (io_.lock != nullptr) {
      if (VoidResult held = io_.lock->stillHeld(); !held.ok) return held;
    }
    platform::FileSystem& files = repository_.files();
    std::vector<std::string> removed;
    for (const std::string& name : oldIndexes_) {
      const std::string path = indexFilePath(repository_.repositoryPath, name);
      if (files.removeFile(path) != 0) {
        return ResticError(IoError, "Failed to remove old index", path);
      }
      removed.push_back(path);
    }
    // The recovery's prune may remove packs that an old index file named: the removals here
    // must reach the disk first.
    return syncParentFolders(repository_, removed);
  }

  json report() const {
    json report = {{"apply", apply_},
                   {"packs", packs_},
                   {"skippedPacks", skippedPacks_},
                   {"carriedPacks", carriedPacks_},
                   {"blobEntries", blobEntries_},
                   {"oldIndexes", static_cast<int64_t>(oldIndexes_.size())},
                   {"writtenIndexes", writtenIndexes_},
                   {"ok", skippedPacks_ == 0}};
    report["errors"] = errors_.empty() ? json(nullptr) : json(errors_);
    return report;
  }

  ResticRepository& repository_;
  const bool apply_;
  const IndexRepairIo& io_;
  std::vector<std::string> oldIndexes_;
  std::vector<json> pending_;
  std::vector<json> errors_;
  std::optional<std::vector<BlobIndex::PackLocations>> knownByPack_;
  int64_t packs_ = 0;
  int64_t skippedPacks_ = 0;
  int64_t carriedPacks_ = 0;
  int64_t blobEntries_ = 0;
  int64_t writtenIndexes_ = 0;
};

}  // namespace

ResticResult<json> repairIndexUnderLock(ResticRepository& repository, bool apply,
                                        const IndexRepairIo& io) {
  return guardedOperation<json>("repairIndex", "invalid JSON", [&]() -> ResticResult<json> {
    if (!pathsSet(repository) || !repository.hasIndex()) return notOpenError();
    return IndexRebuild(repository, apply, io).run();
  });
}

ResticResult<json> ResticRepository::repairIndex(bool apply) {
  return guardedOperation<json>("repairIndex", "invalid JSON", [&]() -> ResticResult<json> {
    if (!pathsSet(*this)) return notOpenError();
    ResticResult<std::string> lock = acquireExclusiveRepoLock();
    if (!lock.ok) return lock.error;
    RepoLockGuard lockGuard(this, lock.value);
    WriteSessionGuard session(*this);
    if (apply) {
      VoidResult marker = writeRecoveryMarker(*this, "repair-index");
      if (!marker.ok) return marker.error;
      session.active = true;
    }
    IndexRepairIo io;
    io.lock = &lockGuard;
    ResticResult<json> report = repairIndexUnderLock(*this, apply, io);
    if (!report.ok) return report.error;
    // The new index is complete; a marker that stays only makes the next open repair again.
    if (VoidResult committed = session.commit(); !committed.ok) {
      Logger::instance().log(kCategory, LogWarning,
                             "repairIndex: index rebuilt but the write session did not commit - "
                             "code=%d message='%s'",
                             committed.error.code, committed.error.message.c_str());
    }
    return report;
  });
}

}  // namespace brimlow
