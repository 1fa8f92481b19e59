// Copying the blobs of chosen packs into new packs, then replacing the old packs by them in the
// order PackReplacement.h sets out.

#include "maintenance/Repack.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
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
#include "maintenance/RepackCopy.h"
#include "platform/FileSystem.h"
#include "platform/System.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The copy's readers, and what their reads hold at once: a few source packs of the usual
// 16 MiB.
constexpr unsigned kMaxCopyWorkers = 4;
constexpr uint64_t kCopyBytesInFlight = 48u << 20;

// What one call will do, worked out from the in-memory index alone.
struct RepackPlan {
  bool fullRepack = false;
  std::vector<std::string> requested;
  std::vector<std::string> unknown;
  std::set<std::string> selected;     // spelled as in the index
  std::vector<RepackSource> sources;  // the selected packs with blobs to copy, by pack id
  int64_t sourceBlobs = 0;
  bool keepOnly = false;
  int64_t oldIndexes = 0;
};

json stringsOrNull(const std::vector<std::string>& values) {
  return values.empty() ? json(nullptr) : json(values);
}

bool kept(const ReferencedBlobs* keepOnly, const BlobIndex::CompactLocation& location,
          bool tree) {
  if (keepOnly == nullptr) return true;
  if (location.rawId == nullptr) return false;  // no snapshot reaches an id of another form
  return tree ? keepOnly->tree.contains(*location.rawId)
              : keepOnly->data.contains(*location.rawId);
}

// The type to copy a location of a selected pack as: its own, or for a location that names
// none the first type another location of the id names. Code 5 "Blob location type is
// missing" when no location names one.
ResticResult<BlobType> typeToCopy(const BlobIndex& index,
                                  const BlobIndex::CompactLocation& location) {
  if (location.kind == BlobIndex::Kind::Data) return BlobType(kBlobTypeData);
  if (location.kind == BlobIndex::Kind::Tree) return BlobType(kBlobTypeTree);
  const std::string id = index.idAt(location.number);
  if (location.kind == BlobIndex::Kind::Other) return index.locationAt(location.number).type.str();
  for (const BlobLocation& other : index.at(id)) {
    if (!other.type.empty()) return other.type.str();
  }
  return makeCorruptError("Blob location type is missing", "blob=" + id);
}

// True when an earlier location of the id, in a selected pack, is copied as the same type:
// each (id, type) is copied once.
bool copiedBefore(const BlobIndex& index, const BlobIndex::CompactLocation& location,
                  const BlobType& type, const std::set<std::string>& selected) {
  const BlobLocation self = index.locationAt(location.number);
  for (const BlobLocation& other : index.at(index.idAt(location.number))) {
    if (other == self) return false;
    if (selected.count(other.packId) != 0 && (other.type.empty() || other.type == type)) {
      return true;
    }
  }
  return false;
}

// The plan as far as the index decides it: the packs selected and the blobs to copy.
ResticResult<RepackPlan> planFromIndex(const BlobIndex& index,
                                       const std::vector<std::string>& packIds,
                                       const ReferencedBlobs* keepOnly) {
  RepackPlan plan;
  plan.fullRepack = packIds.empty();
  plan.keepOnly = keepOnly != nullptr;
  std::vector<uint8_t> named(index.packCount(), 0);
  index.forEachLocation([&](const BlobIndex::CompactLocation& location) {
    named[location.pack] = 1;
  });
  std::set<std::string> requestedLower;
  for (const std::string& id : packIds) {
    if (id.empty()) continue;
    plan.requested.push_back(id);
    requestedLower.insert(toLowerAscii(id));
  }
  std::set<std::string> indexedLower;
  std::vector<uint8_t> selected(index.packCount(), 0);
  std::map<std::string, uint32_t> selectedNumbers;  // by id, the order the sources are read in
  for (uint32_t pack = 0; pack < named.size(); ++pack) {
    const std::string& id = index.packIdAt(pack).str();
    if (named[pack] == 0 || id.empty()) continue;
    const std::string lower = toLowerAscii(id);
    indexedLower.insert(lower);
    if (plan.fullRepack || requestedLower.count(lower) != 0) {
      plan.selected.insert(id);
      selected[pack] = 1;
      selectedNumbers.emplace(id, pack);
    }
  }
  for (const std::string& id : plan.requested) {
    if (indexedLower.count(toLowerAscii(id)) == 0) plan.unknown.push_back(id);
  }

  // The blobs to copy, grouped by the pack they are read from. One id may be stored as data
  // and as a tree; each (id, type) is copied on its own, once.
  std::vector<std::vector<RepackItem>> byPack(index.packCount());
  std::optional<ResticError> failure;
  index.forEachLocation([&](const BlobIndex::CompactLocation& location) {
    if (failure || selected[location.pack] == 0) return;
    ResticResult<BlobType> type = typeToCopy(index, location);
    if (!type.ok) {
      failure = type.error;
      return;
    }
    const bool tree = type.value == kBlobTypeTree;
    if (!tree && type.value != kBlobTypeData) {
      // Only the blobs a snapshot references are kept, and they are data or trees.
      if (keepOnly == nullptr) {
        failure = ResticError(InvalidArgument, "Unsupported blob type for repack", type.value);
      }
      return;
    }
    if (!kept(keepOnly, location, tree)) return;
    if (!location.single && copiedBefore(index, location, type.value, plan.selected)) return;
    byPack[location.pack].push_back(RepackItem{location.number, tree});
  });
  if (failure) return *failure;
  for (const auto& [id, pack] : selectedNumbers) {
    if (byPack[pack].empty()) continue;
    plan.sourceBlobs += static_cast<int64_t>(byPack[pack].size());
    plan.sources.push_back(RepackSource{id, std::move(byPack[pack])});
  }
  return plan;
}

ResticResult<RepackPlan> planRepack(const ResticRepository& repository,
                                    const std::vector<std::string>& packIds,
                                    const ReferencedBlobs* keepOnly) {
  // The index is held only for the pass over it, not for the listing after it.
  ResticResult<RepackPlan> planned = planFromIndex(*repository.viewIndex(), packIds, keepOnly);
  if (!planned.ok) return planned.error;
  RepackPlan& plan = planned.value;
  ResticResult<std::vector<ListedFile>> indexFiles = listRegularFiles(
      repository.indexDir, "Failed to list repository index directory", &repository.files());
  if (!indexFiles.ok) return indexFiles.error;
  for (const ListedFile& file : indexFiles.value) {
    if (isObjectId(file.name)) ++plan.oldIndexes;
  }
  return planned;
}

json planReport(const RepackPlan& plan, bool apply) {
  std::vector<std::string> selected(plan.selected.begin(), plan.selected.end());
  return json{{"apply", apply},
              {"fullRepack", plan.fullRepack},
              {"requestedPackIds", stringsOrNull(plan.requested)},
              {"unknownRequestedPackIds", stringsOrNull(plan.unknown)},
              {"selectedPackIds", stringsOrNull(selected)},
              {"selectedPacks", static_cast<int64_t>(plan.selected.size())},
              {"sourceBlobs", plan.sourceBlobs},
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
  return !plan.selected.empty() && (!plan.sources.empty() || plan.keepOnly);
}

// The copy, the removal and the index rebuild of one call, under a lock the caller holds.
class RepackRun {
 public:
  RepackRun(ResticRepository& repository, const RepackPlan& plan, const RepoLockGuard& lock)
      : repository_(repository), plan_(plan), lock_(lock) {}

  ResticResult<json> run() {
    // The pack files there are now: the old ones to remove later, and the kept ones whose
    // entries the new index carries over.
    platform::FileSystem& files = repository_.files();
    ResticResult<std::vector<ListedFile>> listed = listPackFiles(repository_.dataDir, &files);
    if (!listed.ok) return listed.error;

    RepackCopyOptions options;
    options.workers = std::clamp<unsigned>(platform::availableProcessors(), 1, kMaxCopyWorkers);
    options.bytesInFlight = kCopyBytesInFlight;
    ResticResult<RepackCopy> copied = copyRepackSources(repository_, plan_.sources, options);
    if (!copied.ok) return copied.error;
    writtenPackIds_ = std::move(copied.value.writtenPackIds);
    const int64_t writtenPacks = static_cast<int64_t>(copied.value.written.size());

    // Every copy is on disk and read back. The index of what stays (the kept packs and the
    // copies) replaces the old index files before the first old pack goes, so no index ever
    // names a pack that is gone.
    IndexRewrite rewrite;
    rewrite.written = std::move(copied.value.written);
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
    report["writtenPacks"] = writtenPacks;
    report["writtenIndexes"] = indexed.value.writtenIndexes;
    report["removedPacks"] = removedPacks_;
    report["removedIndexes"] = indexed.value.removedIndexes;
    return report;
  }

 private:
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
  std::set<std::string> writtenPackIds_;
  int64_t removedPacks_ = 0;
};

ResticError notOpenError() { return ResticError(IoError, "Repository is not open", ""); }

bool isOpen(const ResticRepository& repository) {
  return !repository.repositoryPath.empty() && !repository.dataDir.empty() &&
         !repository.indexDir.empty() && repository.hasIndex();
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
