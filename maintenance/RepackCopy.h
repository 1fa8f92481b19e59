#pragma once
// The copy step of a repack: the blobs to keep, read pack by pack, written into new packs.
//
// Each source pack is read once, front to back, in as few reads as its kept blobs allow (blobs
// close together are read in one go), by one of several workers; the bytes their reads hold
// at once stay within a ByteBudget. Every blob is proved before it is copied: decrypted,
// decompressed and hashed against its id. One whose stored form is what sealing would give it
// now (compressed as the repository's settings compress it) is copied as it is stored, since
// each blob is sealed on its own and its form does not depend on the pack around it; any other
// is sealed afresh. A blob that cannot be read or proved where the plan found it is loaded
// from wherever else the index lists it. The new packs are streamed to their files (one data
// and one tree pack open at a time) and read back before they count; blobs go into them in
// the plan's order, so the same plan writes the same packs however the workers run.
//
// The repository's index must not change while the copy runs (the repack holds the exclusive
// lock, and no other thread uses the repository object). Called on the caller's thread, which
// does the writing; every failure is a result, and an exception of a worker reaches the
// caller after every worker has stopped.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "backup/WriterRecords.h"
#include "core/ResticRepository.h"
#include "core/ResticResult.h"

namespace brimlow {

// One blob to copy: its location in the index (BlobIndex::compactAt) and its type.
struct RepackItem {
  uint32_t location = 0;
  bool tree = false;
};

// One pack to read and the blobs to copy from it, in the order of their offsets.
struct RepackSource {
  std::string packId;
  std::vector<RepackItem> items;
};

struct RepackCopy {
  std::vector<PendingIndexEntry> written;  // the new packs, in the order they were written
  std::set<std::string> writtenPackIds;
};

struct RepackCopyOptions {
  unsigned workers = 1;  // at least 1
  // What the workers' reads (and the blobs sealed afresh) hold at once.
  uint64_t bytesInFlight = 32u << 20;
};

// Errors: the pack writer's and the read-back check's; code 5 "Blob hash mismatch during
// repack" (detail: the id) for an id that is no object id; loadBlob's error for a blob that
// no location yields; code 8 "Failed to encrypt repack blob"; code 1 "Encrypted blob too
// large". Packs written before a failure stay on disk, named by no index.
ResticResult<RepackCopy> copyRepackSources(const ResticRepository& repository,
                                           const std::vector<RepackSource>& sources,
                                           const RepackCopyOptions& options);

}  // namespace brimlow
