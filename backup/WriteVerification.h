#pragma once
// Read-back checks of a pack or index file just written: its bytes still hash to its name, it
// decrypts, and it lists exactly the blob entries the writer put in. A writer calls them after
// the atomic write of the file and before it records the file anywhere else; the file is left
// in place whatever the outcome. Every mismatch is code 5 with a message beginning "Written
// pack" or "Written index" and a detail showing the expected and the actual value; a file that
// cannot be read keeps the code of the read (3).
//
// The file is read with readFileBytes through `fs` (null: the real file system), never through
// the pack cache, so the check sees what is on disk. Stateless; safe from any thread.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/MasterKey.h"
#include "core/PackFile.h"
#include "core/ResticResult.h"

namespace brimlow {
namespace platform {
class FileSystem;
}

// The pack file at `path` hashes to `expectedPackId` and its header lists `expected` in that
// order (id, type, offset and length of each).
VoidResult verifyWrittenPack(const std::string& path, const std::string& expectedPackId,
                             const MasterKey& key, const std::vector<PackBlobEntry>& expected,
                             platform::FileSystem* fs = nullptr);

// The index file at `path` hashes to `expectedIndexId`, and its first entry for `packId` lists
// exactly the blobs of `expected`, in any order (blob ids compared in lower case). Each
// expected entry must be matched by a blob entry of its own: a list that names one blob twice
// and leaves another out fails. An empty expected list is satisfied by a missing pack entry.
VoidResult verifyWrittenIndex(const std::string& path, const std::string& expectedIndexId,
                              const std::string& packId, const MasterKey& key,
                              const std::vector<PackBlobEntry>& expected,
                              platform::FileSystem* fs = nullptr);

// The same check for several packs of one index file, in the order given, reading and
// decrypting the file once; the first failure is returned.
VoidResult verifyWrittenIndexPacks(
    const std::string& path, const std::string& expectedIndexId, const MasterKey& key,
    const std::vector<std::pair<std::string, std::vector<PackBlobEntry>>>& packs,
    platform::FileSystem* fs = nullptr);

// "idx=3 expected={id:<id> type:data off:1024 len:512} actual={id:<id> type:tree off:1024
// len:512}": the detail of a pack entry mismatch at `position`.
std::string describeEntryMismatch(size_t position, const PackBlobEntry& expected,
                                  const PackBlobEntry& actual);

}  // namespace brimlow
