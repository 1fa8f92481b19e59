// Prune: the reachability walk, the unused-byte accounting, the choice of packs to repack and
// the removal of orphan packs (see Prune.h).

#include "maintenance/Prune.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/LockFile.h"
#include "backup/RepoLockGuard.h"
#include "backup/WriteSession.h"
#include "core/BlobTypes.h"
#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/NumberText.h"
#include "core/ResticRepository.h"
#include "core/SortOrders.h"
#include "maintenance/MaintenanceOptions.h"
#include "maintenance/PackReplacement.h"
#include "maintenance/Repack.h"
#include "maintenance/SnapshotWalk.h"
#include "platform/System.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCategory = "ResticRepository";
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
// The walk's workers and the bytes of the trees they load at once, as for the check.
constexpr unsigned kMaxWalkWorkers = 8;
constexpr uint64_t kTreeBytesInFlight = 32u << 20;

// The option values, read before anything is looked at or locked, so that a typo never leaves
// a recovery marker behind.
struct PruneLimits {
  std::string maxUnused;  // as given
  uint64_t maxRepackBytes = kUnlimited;
  uint64_t smallPackLimit = 0;  // 0: no limit
};

ResticResult<PruneLimits> readPruneLimits(const DirectPruneOptions& options) {
  PruneLimits limits;
  limits.maxUnused = options.maxUnused;
  // The percentage does not depend on the used bytes for its validity: test it now.
  if (ResticResult<uint64_t> allowance = allowedUnusedBytes(options.maxUnused, 0); !allowance.ok) {
    return allowance.error;
  }
  if (!options.maxRepackSize.empty()) {
    ResticResult<uint64_t> bound = parseSizeValue(options.maxRepackSize);
    if (!bound.ok) return bound.error;
    limits.maxRepackBytes = bound.value;
  }
  if (options.smallPackLimitSet && !options.smallPackLimit.empty()) {
    ResticResult<uint64_t> small = parseSizeValue(options.smallPackLimit);
    if (!small.ok) return small.error;
    limits.smallPackLimit = small.value;
  }
  return limits;
}

ResticError missingFromIndex(const char* type, const std::string& id) {
  return withCategory(
      makeCorruptError("Referenced blob missing from index", std::string(type) + " blob " + id),
      ErrorCategory::BlobNotIndexed);
}

// The walk's problem that refuses the prune: the first of a snapshot or a tree (in the walk's
// order), else the data blob of the smallest id, so that the error names the same one every
// time.
ResticError refusal(const std::vector<SnapshotWalkProblem>& problems) {
  using Kind = SnapshotWalkProblem::Kind;
  const SnapshotWalkProblem* data = nullptr;
  for (const SnapshotWalkProblem& problem : problems) {
    switch (problem.kind) {
      case Kind::UnreadableSnapshot:
      case Kind::UndecodableTree:
        return problem.error;
      case Kind::TreeMissingFromIndex:
        return missingFromIndex("tree", problem.blobId);
      case Kind::DataMissingFromIndex:
        if (data == nullptr || problem.blobId < data->blobId) data = &problem;
        break;
    }
  }
  return missingFromIndex("data", data->blobId);
}

// Every tree that a snapshot reaches (roots and subtrees) and every data blob of their files,
// each tree loaded once however many snapshots share it (maintenance/SnapshotWalk.h). A tree
// that cannot be read, or a blob that the index does not list, refuses the prune.
ResticResult<ReferencedBlobs> collectReferencedBlobs(const ResticRepository& repository) {
  Logger& log = Logger::instance();
  SnapshotWalkOptions options;
  options.workers = std::clamp<unsigned>(platform::availableProcessors(), 1, kMaxWalkWorkers);
  options.bytesInFlight = kTreeBytesInFlight;
  options.collectData = true;
  options.snapshotRead = [&log](const std::string& id, const std::string& tree) {
    log.log(kCategory, LogInfo, "pruneOrphanPacks: loading snapshot %s", id.c_str());
    log.log(kCategory, LogInfo, "pruneOrphanPacks: snapshot %s tree=%s", id.c_str(),
            tree.c_str());
  };
  ResticResult<SnapshotWalk> walked = walkSnapshots(repository, options);
  if (!walked.ok) return walked.error;
  log.log(kCategory, LogInfo, "pruneOrphanPacks: listed %zu snapshots",
          static_cast<size_t>(walked.value.snapshots));
  if (!walked.value.problems.empty()) return refusal(walked.value.problems);
  ReferencedBlobs referenced;
  referenced.data = std::move(walked.value.data);
  referenced.tree = std::move(walked.value.trees);
  return referenced;
}

bool isReferenced(const ReferencedBlobs& referenced, const BlobIndex::CompactLocation& location) {
  if (location.rawId == nullptr) return false;  // no walk reaches an id that is no object id
  switch (location.kind) {
    case BlobIndex::Kind::Data:
      return referenced.data.contains(*location.rawId);
    case BlobIndex::Kind::Tree:
      return referenced.tree.contains(*location.rawId);
    default:
      // A location without a recognised type: keep it if either kind is referenced.
      return referenced.data.contains(*location.rawId) ||
             referenced.tree.contains(*location.rawId);
  }
}

// What the index says, pack by pack, by the index's pack numbers.
struct PackAccounting {
  std::vector<uint64_t> bytes;
  std::vector<uint64_t> unused;
  std::vector<uint8_t> hasUsedBlob;
  std::unordered_map<std::string, uint32_t> numbers;  // the id of every pack with a location
  uint64_t totalUnusedBytes = 0;
  uint64_t usedBytes = 0;

  // The pack's number, or nullopt for a pack the index does not name.
  std::optional<uint32_t> numberOf(const std::string& pack) const {
    auto found = numbers.find(pack);
    if (found == numbers.end()) return std::nullopt;
    return found->second;
  }
};

PackAccounting accountPacks(const ResticRepository& repository,
                            const ReferencedBlobs& referenced) {
  PackAccounting accounting;
  const ResticRepository::IndexView view = repository.viewIndex();
  const BlobIndex& index = *view;
  const size_t packs = index.packCount();
  accounting.bytes.assign(packs, 0);
  accounting.unused.assign(packs, 0);
  accounting.hasUsedBlob.assign(packs, 0);
  std::vector<uint8_t> named(packs, 0);
  index.forEachLocation([&](const BlobIndex::CompactLocation& location) {
    named[location.pack] = 1;
    accounting.bytes[location.pack] += location.length;
    if (isReferenced(referenced, location)) {
      accounting.hasUsedBlob[location.pack] = 1;
    } else {
      accounting.unused[location.pack] += location.length;
    }
  });
  for (uint32_t pack = 0; pack < packs; ++pack) {
    const std::string& id = index.packIdAt(pack).str();
    if (named[pack] == 0 || id.empty()) continue;
    accounting.numbers.emplace(id, pack);
    const uint64_t bytes = accounting.bytes[pack];
    const uint64_t unusedBytes = accounting.unused[pack];
    accounting.totalUnusedBytes += unusedBytes;
    if (unusedBytes < bytes) accounting.usedBytes += bytes - unusedBytes;
  }
  return accounting;
}

struct PackFileEntry {
  std::string id;
  uint64_t size = 0;
};

// The pack files of data/ (see listPackFiles) with their sizes.
ResticResult<std::vector<PackFileEntry>> listPackSizes(const ResticRepository& repository) {
  platform::FileSystem& files = repository.files();
  ResticResult<std::vector<ListedFile>> listed = listPackFiles(repository.dataDir, &files);
  if (!listed.ok) return listed.error;
  std::vector<PackFileEntry> packs;
  packs.reserve(listed.value.size());
  for (const ListedFile& file : listed.value) {
    platform::FileStatus info;
    if (const int err = files.stat(file.path, &info); err != 0) {
      return makeIoError("Failed to read pack file size", file.path, err);
    }
    packs.push_back({file.name, info.size});
  }
  return packs;
}

// A lock that vanished no longer keeps other writers out: their packs, written but not yet
// indexed, would look like orphans. Checked before each step that changes the repository.
VoidResult requireLock(const RepoLockGuard* lock) {
  if (lock == nullptr) return lockLostError("");
  return lock->stillHeld();
}

json idArrayOrNull(const std::vector<std::string>& ids) {
  return ids.empty() ? json() : json(ids);
}

int64_t reportNumber(uint64_t value) { return static_cast<int64_t>(value); }

ResticResult<json> runPrune(ResticRepository& repository, const DirectPruneOptions& options,
                            const RepoLockGuard* lock) {
  ResticResult<PruneLimits> limits = readPruneLimits(options);
  if (!limits.ok) return limits.error;

  ResticResult<ReferencedBlobs> referenced = collectReferencedBlobs(repository);
  if (!referenced.ok) return referenced.error;

  const PackAccounting accounting = accountPacks(repository, referenced.value);
  ResticResult<uint64_t> allowance = allowedUnusedBytes(options.maxUnused, accounting.usedBytes);
  if (!allowance.ok) return allowance.error;

  ResticResult<std::vector<PackFileEntry>> listed = listPackSizes(repository);
  if (!listed.ok) return listed.error;
  std::unordered_map<std::string, uint64_t> packFileSizes;
  std::unordered_map<std::string, uint64_t> candidateUnused;
  std::vector<std::string> orphans;
  std::vector<std::string> unusedPacks;  // indexed, on disk, no referenced blob at all
  std::vector<std::string> candidates;   // indexed, on disk, some blobs referenced, some not
  uint64_t stayingUnused = accounting.totalUnusedBytes;
  for (const PackFileEntry& pack : listed.value) {
    packFileSizes[pack.id] = pack.size;
    const std::optional<uint32_t> number = accounting.numberOf(pack.id);
    if (!number) {
      orphans.push_back(pack.id);
      continue;
    }
    const uint64_t unused = accounting.unused[*number];
    if (unused == 0) continue;
    if (accounting.hasUsedBlob[*number] == 0) {
      unusedPacks.push_back(pack.id);
      stayingUnused -= unused;
    } else if (limits.value.smallPackLimit == 0 || pack.size < limits.value.smallPackLimit) {
      candidates.push_back(pack.id);
      candidateUnused[pack.id] = unused;
    }
  }

  // A pack that holds nothing any snapshot needs goes whatever the allowance says: dropping it
  // copies nothing. Packs that mix used and unused blobs are rewritten only while what would
  // stay unused exceeds the allowance, since each costs a copy of its used blobs.
  std::vector<std::string> selected = unusedPacks;
  std::vector<std::string> chosen =
      selectPacksForRepack(std::move(candidates), candidateUnused, packFileSizes,
                           limits.value.maxRepackBytes, stayingUnused, allowance.value);
  selected.insert(selected.end(), chosen.begin(), chosen.end());
  uint64_t selectedBytes = 0;
  for (const std::string& id : selected) selectedBytes += packFileSizes[id];

  json repackReport;  // null unless a repack ran
  std::vector<std::string> removed;
  std::vector<std::string> failed;
  if (options.apply) {
    std::vector<std::string> toRemove = orphans;
    if (!selected.empty()) {
      if (VoidResult held = requireLock(lock); !held.ok) return held.error;
      ResticResult<json> repacked =
          repackUnderLock(repository, *lock, true, selected, &referenced.value);
      if (!repacked.ok) return repacked.error;
      repackReport = std::move(repacked.value);
      // The index the repack wrote is the old one less the packs it replaced, plus its copies:
      // an orphan is still named by no index. A file the reloaded index names is never removed
      // as an orphan all the same.
      const std::unordered_set<std::string> nowIndexed = repository.indexedPackIds();
      std::erase_if(toRemove, [&](const std::string& id) { return nowIndexed.count(id) != 0; });
    }
    if (!toRemove.empty()) {
      if (VoidResult held = requireLock(lock); !held.ok) return held.error;
    }
    std::vector<std::string> removedPaths;
    for (const std::string& id : toRemove) {
      const std::string path = repository.packPath(id);
      const bool gone = !path.empty() && repository.files().removeFile(path) == 0;
      (gone ? removed : failed).push_back(id);
      if (gone) removedPaths.push_back(path);
    }
    if (VoidResult synced = syncParentFolders(repository, removedPaths); !synced.ok) {
      return synced.error;
    }
  }

  // What the prune gave back: the pack files it removed, less what its repack wrote in their
  // place, measured on disk (the lock keeps every other writer out meanwhile).
  uint64_t freedBytes = 0;
  if (options.apply && (!removed.empty() || !repackReport.is_null())) {
    const auto total = [](const std::vector<PackFileEntry>& packs) {
      uint64_t bytes = 0;
      for (const PackFileEntry& pack : packs) bytes += pack.size;
      return bytes;
    };
    ResticResult<std::vector<PackFileEntry>> after = listPackSizes(repository);
    if (after.ok) {
      const uint64_t before = total(listed.value);
      const uint64_t now = total(after.value);
      freedBytes = before > now ? before - now : 0;
    } else {
      for (const std::string& id : removed) freedBytes += packFileSizes[id];
    }
  }

  json report = json::object();
  report["apply"] = options.apply;
  report["totalPacks"] = reportNumber(listed.value.size());
  report["referencedPacks"] = reportNumber(accounting.numbers.size());
  report["orphanPacks"] = reportNumber(orphans.size());
  report["wouldRemovePackIds"] = idArrayOrNull(orphans);
  report["removed"] = reportNumber(removed.size());
  report["removedPackIds"] = idArrayOrNull(removed);
  report["failed"] = reportNumber(failed.size());
  report["failedPackIds"] = idArrayOrNull(failed);
  report["freedBytes"] = reportNumber(freedBytes);
  report["maxUnused"] = options.maxUnused;
  report["totalUnusedBytes"] = reportNumber(accounting.totalUnusedBytes);
  report["allowedUnusedBytes"] = reportNumber(allowance.value);
  report["selectedRepackPacks"] = json(selected);
  report["selectedRepackBytes"] = reportNumber(selectedBytes);
  report["repack"] = std::move(repackReport);
  report["ok"] = failed.empty();
  return report;
}

}  // namespace

ResticResult<uint64_t> parseSizeValue(const std::string& text) {
  static const std::regex kSize("^([0-9]+)([kmgt]?)$", std::regex::ECMAScript);
  const ResticError invalid(InvalidArgument, "Invalid size value", text);
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  std::smatch match;
  if (lower.empty() || !std::regex_match(lower, match, kSize)) return invalid;
  const std::string digits = match[1].str();
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return invalid;
  uint64_t unit = 1;
  switch (match[2].length() == 0 ? '\0' : match[2].str()[0]) {
    case 'k': unit = 1ull << 10; break;
    case 'm': unit = 1ull << 20; break;
    case 'g': unit = 1ull << 30; break;
    case 't': unit = 1ull << 40; break;
    default: break;
  }
  // A size beyond 64 bits cannot be meant; wrapping it would turn a huge bound into a small one.
  if (value > kUnlimited / unit) return invalid;
  return value * unit;
}

ResticResult<uint64_t> allowedUnusedBytes(const std::string& maxUnused, uint64_t usedBytes) {
  const std::string lower = toLowerAscii(maxUnused);
  if (lower == "unlimited") return kUnlimited;
  if (lower.empty() || lower.back() != '%') return parseSizeValue(lower);

  const LeadingNumber<double> percent = leadingNumber<double>(lower.substr(0, lower.size() - 1));
  // Written so that not-a-number fails the test as well.
  if (percent.status != LeadingNumber<double>::Value ||
      !(percent.value >= 0.0 && percent.value < 100.0)) {
    return ResticError(InvalidArgument, "Invalid --max-unused value", maxUnused);
  }
  const double allowed =
      (percent.value / (100.0 - percent.value)) * static_cast<double>(usedBytes);
  // 2^64 and above saturate: the allowance is then as good as unlimited.
  if (allowed >= 18446744073709551616.0) return kUnlimited;
  return static_cast<uint64_t>(std::trunc(allowed));
}

std::vector<std::string> selectPacksForRepack(
    std::vector<std::string> candidates,
    const std::unordered_map<std::string, uint64_t>& unusedBytes,
    const std::unordered_map<std::string, uint64_t>& fileSizes, uint64_t maxRepackBytes,
    uint64_t stayingUnused, uint64_t allowedUnused) {
  sortPackIdsByMappedValueDesc(candidates, unusedBytes);
  const auto valueOf = [](const std::unordered_map<std::string, uint64_t>& map,
                          const std::string& id) {
    auto found = map.find(id);
    return found == map.end() ? uint64_t{0} : found->second;
  };
  std::vector<std::string> selected;
  uint64_t selectedBytes = 0;
  for (const std::string& id : candidates) {
    if (stayingUnused <= allowedUnused) break;
    const uint64_t bytes = valueOf(fileSizes, id);
    // Compared without forming the sum, which could wrap past 64 bits.
    if (bytes > maxRepackBytes || selectedBytes > maxRepackBytes - bytes) continue;
    selected.push_back(id);
    selectedBytes += bytes;
    stayingUnused -= std::min(stayingUnused, valueOf(unusedBytes, id));
  }
  return selected;
}

ResticResult<nlohmann::json> pruneUnderLock(ResticRepository& repository,
                                            const DirectPruneOptions& options,
                                            const RepoLockGuard* lock) {
  if (repository.repositoryPath.empty() || repository.dataDir.empty() ||
      repository.indexDir.empty() || !repository.hasIndex()) {
    return ResticError(IoError, "Repository is not open", "");
  }
  return guardedOperation<json>("pruneOrphanPacks", "invalid JSON",
                                [&] { return runPrune(repository, options, lock); });
}

ResticResult<nlohmann::json> ResticRepository::pruneOrphanPacks(const DirectPruneOptions& options) {
  if (repositoryPath.empty() || dataDir.empty() || indexDir.empty() || !hasIndex()) {
    return ResticError(IoError, "Repository is not open", "");
  }
  if (!options.apply) return pruneUnderLock(*this, options, nullptr);
  // Refused options must not leave a marker (and so a needless recovery) behind.
  if (ResticResult<PruneLimits> limits = readPruneLimits(options); !limits.ok) return limits.error;

  // The lock covers everything from the listing of data/ to the last removal: a pack that
  // another writer has written but not yet indexed would otherwise be taken for an orphan.
  ResticResult<std::string> locked = acquireExclusiveRepoLock();
  if (!locked.ok) return locked.error;
  RepoLockGuard lockGuard(this, locked.value);
  WriteSessionGuard session(*this);
  if (VoidResult marker = writeRecoveryMarker(*this, "prune"); !marker.ok) return marker.error;
  session.active = true;
  // Orphans and the index of what stays are judged by the in-memory index: it must be what the
  // files say now that no one else can change them.
  if (VoidResult current = reloadIndexIfChanged(*this); !current.ok) return current.error;

  ResticResult<json> report = pruneUnderLock(*this, options, &lockGuard);
  if (!report.ok) return report;
  if (VoidResult committed = session.commit(); !committed.ok) return committed.error;
  return report;
}

}  // namespace brimlow
