#pragma once
// The repack as a step of a prune: the caller already holds the exclusive repository lock and
// an open write session, so the repack takes neither. It copies the blobs of the chosen packs
// into new packs (maintenance/RepackCopy.h: each pack read once, every blob proved), then
// replaces the old packs in the order of PackReplacement.h (new packs synced, the index of what
// stays written and synced, the old index files removed, only then the old packs), and reloads the index before it returns: a kill at any point leaves at worst
// packs that no index names. The caller hands its lock guard in: every removal (old index
// files, old packs) first confirms that the lock is still ours, since a writer whose lock
// vanished may meet another writer whose new packs it would take for unused.
// ResticRepository::repack is the stand-alone form: it takes the lock and the "repack" session
// itself and commits only after the last old pack is gone, so an interruption anywhere leaves
// the recovery marker for the next open.
//
// Runs on the caller's thread (the copy's readers are its own workers); no other thread may
// change the repository object meanwhile. Every failure is a result; no exception leaves it.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ResticRepository.h"
#include "core/ResticResult.h"
#include "maintenance/BlobIdSet.h"

namespace brimlow {
class RepoLockGuard;

// The blobs that some snapshot references: data blobs by content id, tree blobs by root and
// subtree id. A prune hands it to the repack so that only these are copied.
struct ReferencedBlobs {
  BlobIdSet data;
  BlobIdSet tree;
};

// `keepOnly` null: every blob of the selected packs is copied. Otherwise only the blobs it holds
// (by id and type) are copied, and selected packs are removed even when nothing of them is kept.
// An empty `packIds` selects every indexed pack. Blobs are handled by (id, type): an id stored
// as data and as tree is copied once of each type. New packs and index files are written by the
// backup's pack and index format code and read back before anything counts on them.
// Without apply, or with nothing to copy and nothing to remove, nothing is written. A lock that
// is gone when a removal is due fails the call with code 4 kLockLostMessage before
// anything is removed.
ResticResult<nlohmann::json> repackUnderLock(ResticRepository& repository,
                                             const RepoLockGuard& lock, bool apply,
                                             const std::vector<std::string>& packIds,
                                             const ReferencedBlobs* keepOnly = nullptr);

}  // namespace brimlow
