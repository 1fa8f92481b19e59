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
#include "core/ResticRepository.h"
#include "core/SortOrders.h"
#include "maintenance/MaintenanceOptions.h"
#include "maintenance/PackReplacement.h"
#include "maintenance/Repack.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCategory = "ResticRepository";
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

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

bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The number at the start of `text` the way the C library's text-to-double conversion reads
// it in the "C" locale (white space skipped, an optional sign, the longest valid prefix), but
// independent of the process's locale. nullopt when no number starts there or it is out of
// the double range.
std::optional<double> leadingDouble(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size() && isCSpace(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // from_chars takes no sign of its own: a second sign is no number.
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) return std::nullopt;
  double value = 0.0;
  const char* begin = text.data() + pos;
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ptr == begin || ec != std::errc()) return std::nullopt;
  return negative ? -value : value;
}

// True when the index lists `id` as a blob of `type`. A location that names no type could be
// either, so it counts.
bool indexedAs(const ResticRepository& repository, const std::string& id, const char* type) {
  std::lock_guard<std::mutex> lock(*repository.indexMutex);
  auto it = repository.blobIndex.find(id);
  if (it == repository.blobIndex.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const BlobLocation& location) {
    return location.type.empty() || location.type == type;
  });
}

ResticError missingFromIndex(const char* type, const std::string& id) {
  return withCategory(
      makeCorruptError("Referenced blob missing from index", std::string(type) + " blob " + id),
      ErrorCategory::BlobNotIndexed);
}

// Adds every tree below `rootTree` (itself included) and every content id of their nodes to
// `referenced`. A tree already in the set has been walked, by this snapshot or an earlier one,
// so it is not walked again. The walk keeps its own stack: a deep folder hierarchy cannot
// exhaust the thread's stack.
VoidResult collectReferencedBlobs(const ResticRepository& repository, const std::string& rootTree,
                                  ReferencedBlobs* referenced) {
  std::vector<std::string> pending{rootTree};
  while (!pending.empty()) {
    const std::string treeId = std::move(pending.back());
    pending.pop_back();
    if (!referenced->tree.insert(treeId).second) continue;
    if (!indexedAs(repository, treeId, kBlobTypeTree)) return missingFromIndex("tree", treeId);
    ResticResult<json> tree = repository.loadTreeObject(treeId);
    if (!tree.ok) return tree.error;
    auto nodes = tree.value.find("nodes");
    if (nodes == tree.value.end() || !nodes->is_array()) continue;
    for (const json& node : *nodes) {
      if (!node.is_object()) continue;
      if (auto content = node.find("content"); content != node.end() && content->is_array()) {
        for (const json& id : *content) {
          if (id.is_string() && !id.get_ref<const std::string&>().empty()) {
            referenced->data.insert(id.get<std::string>());
          }
        }
      }
      if (auto subtree = node.find("subtree"); subtree != node.end() && subtree->is_string() &&
                                               !subtree->get_ref<const std::string&>().empty()) {
        pending.push_back(subtree->get<std::string>());
      }
    }
  }
  return VoidResult::success();
}

// The first referenced data blob (in id order, so the error names the same blob every time)
// that the index does not list as data.
VoidResult requireDataBlobsIndexed(const ResticRepository& repository,
                                   const ReferencedBlobs& referenced) {
  const std::string* missing = nullptr;
  for (const std::string& id : referenced.data) {
    if ((missing == nullptr || id < *missing) && !indexedAs(repository, id, kBlobTypeData)) {
      missing = &id;
    }
  }
  if (missing != nullptr) return missingFromIndex("data", *missing);
  return VoidResult::success();
}

bool isReferenced(const ReferencedBlobs& referenced, const std::string& id,
                  const std::string& type) {
  if (type == kBlobTypeData) return referenced.data.count(id) != 0;
  if (type == kBlobTypeTree) return referenced.tree.count(id) != 0;
  // A location without a recognised type: keep it if either kind is referenced.
  return referenced.data.count(id) != 0 || referenced.tree.count(id) != 0;
}

// What the index says, pack by pack.
struct PackAccounting {
  std::unordered_set<std::string> indexedPacks;
  std::unordered_map<std::string, uint64_t> packBytes;
  std::unordered_map<std::string, uint64_t> packUnusedBytes;
  std::unordered_set<std::string> packHasUsedBlob;
  uint64_t totalUnusedBytes = 0;
  uint64_t usedBytes = 0;
};

PackAccounting accountPacks(const ResticRepository& repository,
                            const ReferencedBlobs& referenced) {
  PackAccounting accounting;
  std::lock_guard<std::mutex> lock(*repository.indexMutex);
  for (const auto& [id, locations] : repository.blobIndex) {
    for (const BlobLocation& location : locations) {
      if (location.packId.empty()) continue;
      accounting.indexedPacks.insert(location.packId);
      accounting.packBytes[location.packId] += location.length;
      if (isReferenced(referenced, id, location.type)) {
        accounting.packHasUsedBlob.insert(location.packId);
      } else {
        accounting.packUnusedBytes[location.packId] += location.length;
      }
    }
  }
  for (const auto& [pack, bytes] : accounting.packBytes) {
    auto unused = accounting.packUnusedBytes.find(pack);
    const uint64_t unusedBytes = unused == accounting.packUnusedBytes.end() ? 0 : unused->second;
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

// The pack ids that the (reloaded) index names.
std::unordered_set<std::string> indexedPackIds(const ResticRepository& repository) {
  std::unordered_set<std::string> packs;
  std::lock_guard<std::mutex> lock(*repository.indexMutex);
  for (const auto& entry : repository.blobIndex) {
    for (const BlobLocation& location : entry.second) packs.insert(location.packId);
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
  Logger& log = Logger::instance();
  ResticResult<PruneLimits> limits = readPruneLimits(options);
  if (!limits.ok) return limits.error;

  ResticResult<std::vector<SnapshotInfo>> snapshots = repository.listSnapshots();
  if (!snapshots.ok) return snapshots.error;
  log.log(kCategory, LogInfo, "pruneOrphanPacks: listed %zu snapshots", snapshots.value.size());

  ReferencedBlobs referenced;
  for (const SnapshotInfo& snapshot : snapshots.value) {
    log.log(kCategory, LogInfo, "pruneOrphanPacks: loading snapshot %s", snapshot.id.c_str());
    ResticResult<json> document = repository.loadSnapshotObject(snapshot.id);
    if (!document.ok) return document.error;
    std::string tree;
    if (auto member = document.value.find("tree");
        member != document.value.end() && member->is_string()) {
      tree = member->get<std::string>();
    }
    log.log(kCategory, LogInfo, "pruneOrphanPacks: snapshot %s tree=%s", snapshot.id.c_str(),
            tree.c_str());
    if (VoidResult walked = collectReferencedBlobs(repository, tree, &referenced); !walked.ok) {
      return walked.error;
    }
  }
  if (VoidResult indexed = requireDataBlobsIndexed(repository, referenced); !indexed.ok) {
    return indexed.error;
  }

  const PackAccounting accounting = accountPacks(repository, referenced);
  ResticResult<uint64_t> allowance = allowedUnusedBytes(options.maxUnused, accounting.usedBytes);
  if (!allowance.ok) return allowance.error;

  ResticResult<std::vector<PackFileEntry>> listed = listPackSizes(repository);
  if (!listed.ok) return listed.error;
  std::unordered_map<std::string, uint64_t> packFileSizes;
  std::vector<std::string> orphans;
  std::vector<std::string> unusedPacks;  // indexed, on disk, no referenced blob at all
  std::vector<std::string> candidates;   // indexed, on disk, some blobs referenced, some not
  for (const PackFileEntry& pack : listed.value) {
    packFileSizes[pack.id] = pack.size;
    if (accounting.indexedPacks.count(pack.id) == 0) {
      orphans.push_back(pack.id);
      continue;
    }
    auto unused = accounting.packUnusedBytes.find(pack.id);
    if (unused == accounting.packUnusedBytes.end() || unused->second == 0) continue;
    if (accounting.packHasUsedBlob.count(pack.id) == 0) {
      unusedPacks.push_back(pack.id);
    } else if (limits.value.smallPackLimit == 0 || pack.size < limits.value.smallPackLimit) {
      candidates.push_back(pack.id);
    }
  }

  // A pack that holds nothing any snapshot needs goes whatever the allowance says: dropping it
  // copies nothing. Packs that mix used and unused blobs are rewritten only when the unused
  // bytes exceed the allowance, since that costs a copy of their used blobs.
  std::vector<std::string> selected = unusedPacks;
  if (accounting.totalUnusedBytes > allowance.value) {
    std::vector<std::string> chosen = selectPacksForRepack(
        std::move(candidates), accounting.packUnusedBytes, packFileSizes,
        limits.value.maxRepackBytes);
    selected.insert(selected.end(), chosen.begin(), chosen.end());
  }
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
          repackUnderLock(repository, *lock, true, selected, &referenced);
      if (!repacked.ok) return repacked.error;
      repackReport = std::move(repacked.value);
      // The index the repack wrote is the old one less the packs it replaced, plus its copies:
      // an orphan is still named by no index. A file the reloaded index names is never removed
      // as an orphan all the same.
      const std::unordered_set<std::string> nowIndexed = indexedPackIds(repository);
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
  report["referencedPacks"] = reportNumber(accounting.indexedPacks.size());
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

  const std::optional<double> percent = leadingDouble(lower.substr(0, lower.size() - 1));
  // Written so that not-a-number fails the test as well.
  if (!percent || !(*percent >= 0.0 && *percent < 100.0)) {
    return ResticError(InvalidArgument, "Invalid --max-unused value", maxUnused);
  }
  const double allowed = (*percent / (100.0 - *percent)) * static_cast<double>(usedBytes);
  // 2^64 and above saturate: the allowance is then as good as unlimited.
  if (allowed >= 18446744073709551616.0) return kUnlimited;
  return static_cast<uint64_t>(std::trunc(allowed));
}

std::vector<std::string> selectPacksForRepack(
    std::vector<std::string> candidates,
    const std::unordered_map<std::string, uint64_t>& unusedBytes,
    const std::unordered_map<std::string, uint64_t>& fileSizes, uint64_t maxRepackBytes) {
  sortPackIdsByMappedValueDesc(candidates, unusedBytes);
  std::vector<std::string> selected;
  uint64_t selectedBytes = 0;
  for (const std::string& id : candidates) {
    auto size = fileSizes.find(id);
    const uint64_t bytes = size == fileSizes.end() ? 0 : size->second;
    // Compared without forming the sum, which could wrap past 64 bits.
    if (bytes > maxRepackBytes || selectedBytes > maxRepackBytes - bytes) continue;
    selected.push_back(id);
    selectedBytes += bytes;
  }
  return selected;
}

ResticResult<nlohmann::json> pruneUnderLock(ResticRepository& repository,
                                            const DirectPruneOptions& options,
                                            const RepoLockGuard* lock) {
  if (repository.repositoryPath.empty() || repository.dataDir.empty() ||
      repository.indexDir.empty() || !repository.indexMutex) {
    return ResticError(IoError, "Repository is not open", "");
  }
  return guardedOperation<json>("pruneOrphanPacks", "invalid JSON",
                                [&] { return runPrune(repository, options, lock); });
}

ResticResult<nlohmann::json> ResticRepository::pruneOrphanPacks(const DirectPruneOptions& options) {
  if (repositoryPath.empty() || dataDir.empty() || indexDir.empty() || !indexMutex) {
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
