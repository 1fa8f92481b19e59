#pragma once
// Replacing pack files so that at no instant an index file names a pack that is gone, wherever
// the process is killed or the power fails. Every writer that removes packs (repack, prune, the
// prune of a recovery) goes this way, in this order:
//   1. its new packs are written and synced (the pack writers do that; the data folder is
//      synced before any index names them, so a new data/XX folder is durable first);
//   2. rewriteIndex writes index files naming every blob that stays, the kept packs' entries
//      taken from the in-memory index together with the new packs', reads each back, and then
//      removes every old index file and syncs the index folder;
//   3. only then are the old pack files removed, and their folders synced (syncParentFolders);
//   4. the caller's write session commits.
// A kill before step 2 ends leaves the old index in force over old packs that are all still
// there; after it, at worst packs that no index names, which a check calls harmless and the
// next prune or recovery removes. The index repair, which rebuilds from the packs on disk, keeps
// an order of its own (IndexRepair.h).
//
// The in-memory index must be what the index files say (reloadIndexIfChanged, under the lock).
// Runs on the caller's thread under the exclusive lock the caller holds; the repository object
// must not be used by another thread meanwhile. Every failure is a result.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "backup/WriterRecords.h"
#include "core/BlobIndex.h"
#include "core/PackFile.h"
#include "core/ResticRepository.h"
#include "core/ResticResult.h"

namespace brimlow {

class RepoLockGuard;

// What stays after a replacement.
struct IndexRewrite {
  // The packs the caller wrote and made durable, with their entries.
  std::vector<PendingIndexEntry> written;
  // True for an indexed pack whose entries leave the index (its file is removed afterwards).
  std::function<bool(const std::string& packId)> dropped;
  // The names of the pack files on disk: an indexed pack that is not among them is gone
  // already, and its entries are not carried over.
  std::unordered_set<std::string> onDisk;
  // The message of an index file that cannot be encrypted (code 8).
  const char* encryptFailure = "Failed to encrypt index";
};

struct IndexRewriteCounts {
  int64_t writtenIndexes = 0;
  int64_t removedIndexes = 0;
};

// Step 2 above. Index files of at most kRepairPacksPerIndex packs and, unless one pack holds
// more, 50,000 blobs (each is read back whole before the old files go); only the last names the old
// index files in "supersedes", so that an interruption before it leaves the old files in force.
// With nothing staying no file is written and the old files still go (they name only packs on
// their way out). The lock is confirmed right before the first removal (code 4 when it is
// gone). Errors: the index writer's, the read-back check's, code 3 "Failed to remove old index"
// (detail: the file) and "Failed to sync folder". The in-memory index is left as it was: the
// caller reloads it once the old packs are gone.
ResticResult<IndexRewriteCounts> rewriteIndex(ResticRepository& repository,
                                              const RepoLockGuard& lock,
                                              const IndexRewrite& rewrite);

// Syncs, once each, the folder of every path given: the removals made in them reach the disk.
// Code 3 "Failed to sync folder" with the folder and the reason; a folder that is gone is done.
VoidResult syncParentFolders(const ResticRepository& repository,
                             const std::vector<std::string>& paths);

// Loads the index again when the index folder no longer holds exactly the files it was loaded
// from (another client wrote or removed one before this writer took its lock). Called under the
// exclusive lock, before anything is judged by the in-memory index. Errors: the listing's and
// loadIndexFiles'.
VoidResult reloadIndexIfChanged(ResticRepository& repository);

// The in-memory index's entries of one pack (as locationsByPack groups them), in pack order.
// The caller holds a view of the index.
std::vector<PackBlobEntry> packEntriesOf(const BlobIndex& index,
                                         const BlobIndex::PackLocations& pack);

}  // namespace brimlow
