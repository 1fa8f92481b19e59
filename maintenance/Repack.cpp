// Copying the blobs of chosen packs into new packs, then replacing the old packs by them in the
// order PackReplacement.h sets out.

#include "maintenance/Repack.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backup/BlobSealing.h"
#include "backup/DirectBackupOptions.h"
#include "backup/PackStream.h"
#include "backup/RepoLockGuard.h"
#include "backup/WriteSession.h"
#include "backup/WriteVerification.h"
#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/Logger.h"
#include "maintenance/PackReplacement.h"
#include "platform/FileSystem.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct SourceBlob {
  std::string id;
  BlobType type;
};

// What one call will do, worked out from the in-memory index alone.
struct RepackPlan {
  bool fullRepack = false;
  std::vector<std::string> requested;
  std::vector<std::string> unknown;
  std::set<std::string> selected;  // spelled as in the index
  std::vector<SourceBlob> sourceBlobs;
  bool keepOnly = false;
  int64_t oldIndexes = 0;
};

json stringsOrNull(const std::vector<std::string>& values) {
  return values.empty() ? json(nullptr) : json(values);
}

bool kept(const ReferencedBlobs* keepOnly, const std::string& id, const BlobType& type) {
  if (keepOnly == nullptr) return true;
  if (type == kBlobTypeData) return keepOnly->data.count(id) != 0;
  if (type == kBlobTypeTree) return keepOnly->tree.count(id) != 0;
  return false;
}

ResticResult<RepackPlan> planRepack(const ResticRepository& repository,
                                    const std::vector<std::string>& packIds,
                                    const ReferencedBlobs* keepOnly) {
  RepackPlan plan;
  plan.fullRepack = packIds.empty();
  plan.keepOnly = keepOnly != nullptr;
  std::set<std::string> indexedPacks;
  std::set<std::string> indexedLower;
  for (const auto& [id, locations] : repository.blobIndex) {
    for (const BlobLocation& location : locations) {
      if (location.packId.empty()) continue;
      indexedPacks.insert(location.packId);
      indexedLower.insert(toLowerAscii(location.packId.str()));
    }
  }
  std::set<std::string> requestedLower;
  for (const std::string& id : packIds) {
    if (id.empty()) continue;
    plan.requested.push_back(id);
    requestedLower.insert(toLowerAscii(id));
  }
  for (const std::string& pack : indexedPacks) {
    if (plan.fullRepack || requestedLower.count(toLowerAscii(pack)) != 0) {
      plan.selected.insert(pack);
    }
  }
  for (const std::string& id : plan.requested) {
    if (indexedLower.count(toLowerAscii(id)) == 0) plan.unknown.push_back(id);
  }

  for (const auto& [blobId, locations] : repository.blobIndex) {
    const std::string id = blobId;
    // One id may be stored as data and as a tree; each (id, type) is copied on its own. A
    // location without a type is taken as the blob's first known type.
    std::vector<BlobType> types;
    for (const BlobLocation& location : locations) {
      if (!location.type.empty() && std::find(types.begin(), types.end(), location.type) ==
                                        types.end()) {
        types.push_back(location.type);
      }
    }
    std::set<BlobType> wanted;
    for (const BlobLocation& location : locations) {
      if (plan.selected.count(location.packId) == 0) continue;
      if (types.empty()) {
        return makeCorruptError("Blob location type is missing", "blob=" + id);
      }
      wanted.insert(location.type.empty() ? types.front() : location.type.str());
    }
    for (const BlobType& type : types) {
      if (wanted.count(type) != 0 && kept(keepOnly, id, type)) {
        plan.sourceBlobs.push_back(SourceBlob{id, type});
      }
    }
  }

  ResticResult<std::vector<ListedFile>> indexFiles = listRegularFiles(
      repository.indexDir, "Failed to list repository index directory", &repository.files());
  if (!indexFiles.ok) return indexFiles.error;
  for (const ListedFile& file : indexFiles.value) {
    if (isObjectId(file.name)) ++plan.oldIndexes;
  }
  return plan;
}

json planReport(const RepackPlan& plan, bool apply) {
  std::vector<std::string> selected(plan.selected.begin(), plan.selected.end());
  return json{{"apply", apply},
              {"fullRepack", plan.fullRepack},
              {"requestedPackIds", stringsOrNull(plan.requested)},
              {"unknownRequestedPackIds", stringsOrNull(plan.unknown)},
              {"selectedPackIds", stringsOrNull(selected)},
              {"selectedPacks", static_cast<int64_t>(plan.selected.size())},
              {"sourceBlobs", static_cast<int64_t>(plan.sourceBlobs.size())},
              {"sourcePacks", static_cast<int64_t>(plan.selected.size())},
              {"oldIndexes", plan.oldIndexes},
              {"writtenPacks", 0},
              {"writtenIndexes", 0},
              {"removedPacks", 0},
              {"removedIndexes", 0},
              {"ok", true}};
}

// Something to copy; or, when only kept blobs are copied, selected packs to free even if
// nothing of them is kept.
bool hasWork(const RepackPlan& plan) {
  return !plan.selected.empty() && (!plan.sourceBlobs.empty() || plan.keepOnly);
}

// The copy, the removal and the index rebuild of one call, under a lock the caller holds.
class RepackRun {
 public:
  RepackRun(ResticRepository& repository, const RepackPlan& plan, const RepoLockGuard& lock)
      : repository_(repository), plan_(plan), lock_(lock) {
    dataPack_.targetSize = kDefaultDataPackSize;
    treePack_.targetSize = kDefaultTreePackSize;
  }

  ResticResult<json> run() {
    // The pack files there are now: the old ones to remove later, and the kept ones whose
    // entries the new index carries over.
    platform::FileSystem& files = repository_.files();
    ResticResult<std::vector<ListedFile>> listed = listPackFiles(repository_.dataDir, &files);
    if (!listed.ok) return listed.error;

    for (const SourceBlob& blob : plan_.sourceBlobs) {
      PendingPack* pack = blob.type == kBlobTypeData   ? &dataPack_
                          : blob.type == kBlobTypeTree ? &treePack_
                                                       : nullptr;
      if (pack == nullptr) {
        return ResticError(InvalidArgument, "Unsupported blob type for repack", blob.type);
      }
      VoidResult copied = repackBlob(*pack, blob);
      if (!copied.ok) return copied.error;
    }
    for (PendingPack* pack : {&dataPack_, &treePack_}) {
      VoidResult flushed = flushRepackPack(*pack);
      if (!flushed.ok) return flushed.error;
    }

    // Every copy is on disk and read back. The index of what stays (the kept packs and the
    // copies) replaces the old index files before the first old pack goes, so no index ever
    // names a pack that is gone.
    IndexRewrite rewrite;
    rewrite.written = std::move(written_);
    rewrite.dropped = [this](const std::string& pack) {
      return plan_.fullRepack || plan_.selected.count(pack) != 0;
    };
    for (const ListedFile& file : listed.value) rewrite.onDisk.insert(file.name);
    rewrite.encryptFailure = "Failed to encrypt repack index";
    ResticResult<IndexRewriteCounts> indexed = rewriteIndex(repository_, lock_, rewrite);
    if (!indexed.ok) return indexed.error;

    if (VoidResult held = lock_.stillHeld(); !held.ok) return held.error;
    VoidResult removed = removeOldPacks(listed.value);
    if (!removed.ok) return removed.error;
    VoidResult reloaded = repository_.loadIndexFiles();
    if (!reloaded.ok) return reloaded.error;

    json report = planReport(plan_, true);
    report["writtenPacks"] = writtenPacks_;
    report["writtenIndexes"] = indexed.value.writtenIndexes;
    report["removedPacks"] = removedPacks_;
    report["removedIndexes"] = indexed.value.removedIndexes;
    return report;
  }

 private:
  VoidResult repackBlob(PendingPack& pack, const SourceBlob& source) {
    ResticResult<Bytes> plaintext = repository_.loadBlob(source.id);
    if (!plaintext.ok) return plaintext.error;
    const Bytes digest = sha256Bytes(plaintext.value);
    RawBlobId rawId{};
    if (digest.size() != rawId.size() || toHex(digest) != source.id) {
      return makeCorruptError("Blob hash mismatch during repack", source.id);
    }
    std::copy(digest.begin(), digest.end(), rawId.begin());
    ResticResult<PreparedBlob> sealed =
        sealBlobForPack(repository_, plaintext.value, source.type, source.id, rawId, 0,
                        "Failed to encrypt repack blob");
    if (!sealed.ok) return sealed.error;
    if (packWouldOutgrow(pack, sealed.value.stored.size())) {
      VoidResult flushed = flushRepackPack(pack);
      if (!flushed.ok) return flushed;
    }
    appendSealedBlob(pack, std::move(sealed.value));
    return VoidResult::success();
  }

  VoidResult flushRepackPack(PendingPack& pack) {
    if (pack.empty()) return VoidResult::success();
    ResticResult<WrittenPackFile> written =
        writePackFile(repository_, pack, "Failed to encrypt repack pack header");
    if (!written.ok) return written.error;
    VoidResult verified =
        verifyWrittenPack(written.value.path, written.value.entry.packId, repository_.masterKey,
                          written.value.entry.entries, &repository_.files());
    if (!verified.ok) return verified;
    ++writtenPacks_;
    writtenPackIds_.insert(written.value.entry.packId);
    written_.push_back(std::move(written.value.entry));
    pack.clear();
    return VoidResult::success();
  }

  // A full repack removes every file of the data folder that it did not write: orphans and
  // anything else there go too.
  VoidResult removeOldPacks(const std::vector<ListedFile>& packs) {
    std::vector<std::string> removed;
    for (const ListedFile& file : packs) {
      if (writtenPackIds_.count(file.name) != 0) continue;
      if (!plan_.fullRepack && plan_.selected.count(file.name) == 0) continue;
      if (repository_.files().removeFile(file.path) != 0) {
        return ResticError(IoError, "Failed to remove old pack", file.path);
      }
      removed.push_back(file.path);
      ++removedPacks_;
    }
    return syncParentFolders(repository_, removed);
  }

  ResticRepository& repository_;
  const RepackPlan& plan_;
  const RepoLockGuard& lock_;
  PendingPack dataPack_;
  PendingPack treePack_;
  std::vector<PendingIndexEntry> written_;  // the packs written, not yet in any index file
  std::set<std::string> writtenPackIds_;
  int64_t writtenPacks_ = 0;
  int64_t removedPacks_ = 0;
};

ResticError notOpenError() { return ResticError(IoError, "Repository is not open", ""); }

bool isOpen(const ResticRepository& repository) {
  return !repository.repositoryPath.empty() && !repository.dataDir.empty() &&
         !repository.indexDir.empty() && repository.indexMutex;
}

}  // namespace

ResticResult<json> repackUnderLock(ResticRepository& repository, const RepoLockGuard& lock,
                                   bool apply,
                                   const std::vector<std::string>& packIds,
                                   const ReferencedBlobs* keepOnly) {
  return guardedOperation<json>("repack", "invalid JSON", [&]() -> ResticResult<json> {
    if (!isOpen(repository)) return notOpenError();
    ResticResult<RepackPlan> plan = planRepack(repository, packIds, keepOnly);
    if (!plan.ok) return plan.error;
    if (!apply || !hasWork(plan.value)) return planReport(plan.value, apply);
    return RepackRun(repository, plan.value, lock).run();
  });
}

ResticResult<json> ResticRepository::repack(bool apply, const std::vector<std::string>& packIds) {
  return guardedOperation<json>("repack", "invalid JSON", [&]() -> ResticResult<json> {
    if (!isOpen(*this)) return notOpenError();
    ResticResult<RepackPlan> plan = planRepack(*this, packIds, nullptr);
    if (!plan.ok) return plan.error;
    // A dry run, or nothing to do: no lock, no marker, nothing written.
    if (!apply || !hasWork(plan.value)) return planReport(plan.value, apply);

    ResticResult<std::string> lock = acquireExclusiveRepoLock();
    if (!lock.ok) return lock.error;
    RepoLockGuard lockGuard(this, lock.value);
    WriteSessionGuard session(*this);
    VoidResult marker = writeRecoveryMarker(*this, "repack");
    if (!marker.ok) return marker.error;
    session.active = true;
    // The index that stays is made from the in-memory one: it must be what the files say now
    // that no one else can change them.
    if (VoidResult current = reloadIndexIfChanged(*this); !current.ok) return current.error;
    plan = planRepack(*this, packIds, nullptr);
    if (!plan.ok) return plan.error;
    // The marker stays until the last old pack is gone: an interruption before that makes the
    // next open rebuild the index from the packs on disk and prune what nothing needs.
    ResticResult<json> report = hasWork(plan.value)
                                    ? RepackRun(*this, plan.value, lockGuard).run()
                                    : ResticResult<json>(planReport(plan.value, true));
    if (!report.ok) return report.error;
    if (VoidResult committed = session.commit(); !committed.ok) {
      Logger::instance().log("ResticRepository", LogWarning,
                             "repack: packs replaced but the write session did not commit - "
                             "code=%d message='%s'",
                             committed.error.code, committed.error.message.c_str());
    }
    return report;
  });
}

}  // namespace brimlow
