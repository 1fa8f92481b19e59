#pragma once
// The index repair as a step of a larger maintenance operation (repack, prune, recovery on
// open): the caller already holds the exclusive repository lock and, when applying, an open
// write session, so the repair takes neither. ResticRepository::repairIndex is the stand-alone
// form that takes both itself.
//
// The repair rebuilds the index from the pack files: every pack under data/ is read, checked
// against its name and its header decoded; the rebuilt index files (200 packs each) list every
// good pack, the last of them supersedes every index file present at the start, and those are
// removed once at least one new file is written. The index folder is synced after those
// removals, so that no removal of a pack that follows (the recovery's prune) reaches the disk
// before them. A pack that cannot be read at all (an I/O error, not a sign of corruption) keeps
// the entries the in-memory index has for it, so a passing disk fault never drops data from the
// index; it is still reported. The in-memory index is never changed: the
// caller reloads it with loadIndexFiles. Leftover temporary files ("*.tmp.*") are not packs.
//
// Runs on the caller's thread; the repository object must not be used by another thread
// meanwhile. Every failure is a result (file-system errors code 3); no exception leaves it.

#include <cstddef>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Bytes.h"
#include "core/ResticRepository.h"
#include "core/ResticResult.h"

namespace brimlow {

class RepoLockGuard;

// Packs listed per rebuilt index file.
inline constexpr size_t kRepairPacksPerIndex = 200;

// What the repair reads through and checks; its writes and removals go through the
// repository's file system.
struct IndexRepairIo {
  // Reads a whole pack file; null means readFileBytes through the repository's file system.
  std::function<ResticResult<Bytes>(const std::string& path)> readPack;
  // When set, checked right before the first old index file is removed: a lock that vanished
  // no longer protects the repository (code 4).
  const RepoLockGuard* lock = nullptr;
};

// The value is the repair report: {"apply", "packs", "skippedPacks", "carriedPacks",
// "blobEntries", "oldIndexes", "writtenIndexes", "errors", "ok"}. Without apply nothing is
// written or removed, but the counts are those an applying run would give.
ResticResult<nlohmann::json> repairIndexUnderLock(ResticRepository& repository, bool apply,
                                                  const IndexRepairIo& io = {});

}  // namespace brimlow
