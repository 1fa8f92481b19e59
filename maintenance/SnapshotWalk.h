#pragma once
// The walk from every snapshot down every tree it reaches, proving that the snapshots can be
// read back: each snapshot document loads and names a root tree, every tree reached is listed
// in the index as a tree, loads and decodes, and every data blob of its files is listed in the
// index as data. Each tree is loaded once however many snapshots and folders share it; what a
// tree refers to is kept as 32-byte ids (maintenance/TreeReferences.h) only while that tree is
// being looked at, and the trees reached are remembered in a BlobIdSet.
//
// Every problem is reported with the snapshot and the path where it was met; a tree shared by
// several snapshots is walked once, under whichever of them reached it first, so a problem
// below it names one of them. Nothing is written and no lock is taken.
//
// Trees are loaded and decoded by several workers; the bytes their loads hold at once (stored
// form and text of each tree, as the index gives their sizes) stay within a ByteBudget. The
// repository must stay open and unchanged while the walk runs, as for every read.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/ResticResult.h"
#include "maintenance/BlobIdSet.h"

namespace brimlow {

class ResticRepository;

struct SnapshotWalkProblem {
  enum class Kind : uint8_t {
    UnreadableSnapshot,    // the document cannot be loaded, or names no root tree
    TreeMissingFromIndex,  // a tree that the index does not list as a tree
    UndecodableTree,       // a listed tree that cannot be loaded or decoded
    DataMissingFromIndex,  // a file's data blob that the index does not list as data
  };
  Kind kind = Kind::UnreadableSnapshot;
  std::string snapshotId;
  // Where in the snapshot: "/" for its root tree, else the path of the node that refers to the
  // tree or blob (names joined with "/"); empty for an unreadable snapshot.
  std::string path;
  // The tree or data blob's id as the referring document wrote it; empty for a snapshot.
  std::string blobId;
  // Why the snapshot or the tree could not be read; code 8 (none) for the other kinds.
  ResticError error;
};

struct SnapshotWalkOptions {
  unsigned workers = 1;  // at least 1
  // The budget for what the trees being loaded hold at once.
  uint64_t bytesInFlight = 32u << 20;
  // Polled before each snapshot and each tree; true ends the walk early.
  std::function<bool()> cancel;
  // Whether the walk keeps every data blob id its trees refer to (SnapshotWalk::data): a
  // prune's set of what is used. The check, which only needs to know each is indexed, does not.
  bool collectData = false;
  // Called on the caller's thread with each snapshot's id and root tree ("" when it names
  // none) as its document is read; may be empty.
  std::function<void(const std::string& snapshotId, const std::string& rootTree)> snapshotRead;
};

struct SnapshotWalk {
  // Ordered by snapshot id, path, kind and blob id, so that a report lists them alike every time.
  std::vector<SnapshotWalkProblem> problems;
  // Every tree reached that the index lists as a tree (loadable or not).
  BlobIdSet trees;
  // With collectData, every data blob id of the files of the trees loaded (indexed or not).
  BlobIdSet data;
  uint64_t snapshots = 0;    // snapshot files found
  uint64_t treesLoaded = 0;  // trees loaded and decoded, each once
  bool cancelled = false;
};

// Fails only when the snapshots folder cannot be listed (code 3, as listing it fails); every
// other problem is part of the result.
ResticResult<SnapshotWalk> walkSnapshots(const ResticRepository& repository,
                                         const SnapshotWalkOptions& options);

}  // namespace brimlow
