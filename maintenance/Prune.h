#pragma once
// Prune: finds pack files that no index lists (orphans) and packs that hold blobs no snapshot
// references, removes the orphans and hands the wasteful packs to the repack, which keeps only
// the referenced blobs: the packs that hold nothing referenced, and of the others only as many
// (most unused bytes first) as bring what stays unused within the allowance. What is
// referenced comes from the walk the check makes (maintenance/SnapshotWalk.h). ResticRepository::pruneOrphanPacks is the stand-alone form: it takes the
// exclusive lock and the write session "prune" itself when applying (a dry run takes neither and
// changes nothing). pruneUnderLock is the step that larger operations (the recovery of an
// interrupted write) run under a lock and session of their own. The report's "freedBytes" is
// the space given back on disk: the pack files removed, less what the repack wrote.
//
// The index never names a pack that is gone, at any instant: the repack replaces the old index
// files by the index of what stays before it removes a pack (PackReplacement.h), and orphans,
// which no index names, go after that; every folder is synced after the removals in it.
//
// Nothing is repacked or removed while a blob that a snapshot references is missing from the
// index: such a repository needs an index repair first, and pruning it could only lose more.
//
// Thread safety: every function runs on the caller's thread; the repository object must not be
// used by another thread meanwhile. Nothing is kept between calls.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ResticRepository.h"
#include "core/ResticResult.h"
#include "maintenance/MaintenanceOptions.h"

namespace brimlow {

class RepoLockGuard;

// A size: decimal digits with an optional unit k, m, g or t (powers of 1024), upper case
// accepted. Code 1 "Invalid size value" (detail: the text as given) for anything else,
// including a value that does not fit 64 bits.
ResticResult<uint64_t> parseSizeValue(const std::string& text);

// The number of unused bytes that the option `maxUnused` tolerates next to `usedBytes` used
// ones: all bits set for "unlimited"; p / (100 - p) of the used bytes for a percentage p (so
// that the unused bytes make up at most p per cent of the whole); a size otherwise. Code 1
// "Invalid --max-unused value" for a percentage that is no number, negative, not-a-number, or
// 100 or more; parseSizeValue's error for a bad size.
ResticResult<uint64_t> allowedUnusedBytes(const std::string& maxUnused, uint64_t usedBytes);

// The packs worth repacking, among `candidates` (each holding used and unused blobs): most
// unused bytes first, until what stays unused (`stayingUnused`, less the unused bytes of the
// packs taken) is within `allowedUnused`; a pack whose file would take the sum of the files
// taken past `maxRepackBytes` is passed over. The allowance bounds what is left unused, so
// rewriting more than that needs would only copy used blobs for nothing. `fileSizes` gives
// each pack's file size, `unusedBytes` its unused bytes.
std::vector<std::string> selectPacksForRepack(
    std::vector<std::string> candidates,
    const std::unordered_map<std::string, uint64_t>& unusedBytes,
    const std::unordered_map<std::string, uint64_t>& fileSizes, uint64_t maxRepackBytes,
    uint64_t stayingUnused, uint64_t allowedUnused);

// The prune itself; the value is the prune report. With options.apply the caller holds the
// exclusive lock (`lock`, checked right before the first removal) and an open write session;
// without apply `lock` may be null and nothing is written.
ResticResult<nlohmann::json> pruneUnderLock(ResticRepository& repository,
                                            const DirectPruneOptions& options,
                                            const RepoLockGuard* lock);

}  // namespace brimlow
