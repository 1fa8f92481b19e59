#pragma once
// The mounted snapshot's entries, answered from memory: one node per listed entry and per
// folder inferred as a missing parent, keyed by the entry's path inside the snapshot.
//
// Names are exact: on this platform a file name is a byte string, case-sensitive, in which "\"
// is an ordinary character, so keys are never case-folded and only "/" separates components.
// Keys and names are UTF-16 in the lossless form of MountText.h. Plain data; the index is built
// once per mount and read without locks afterwards.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/RepositoryTypes.h"
#include "platform/Time.h"

namespace brimlow::mount {

// 1970-01-01 as a FILETIME: the time shown when an entry's time is unknown.
inline constexpr uint64_t kUnixEpochFileTime = platform::kFileTimeUnixEpoch;

struct SnapshotNode {
  bool isDir = false;
  bool isLink = false;
  // File size in bytes; the target's length for a link; 0 for directories.
  uint64_t size = 0;
  // Modification time as a FILETIME (100-ns units since 1601-01-01 UTC).
  uint64_t mtime = kUnixEpochFileTime;
  // The last component of the path; "/" for the root.
  std::u16string name;
  // The path inside the snapshot exactly as the engine listed it (UTF-8 bytes); for an
  // inferred folder the UTF-8 form of its key.
  std::string path;
  // A link's target, exact bytes.
  std::string linkTarget;
  // The names of the direct children, sorted by UTF-16 code units, without duplicates.
  std::vector<std::u16string> children;
  // A file's chunk map, resolved once while the index is built, so that a read goes straight
  // to its chunks; when it could not be resolved (`chunksKnown` false) a read finds the file
  // by its path and reports what the repository says.
  std::vector<FileChunk> chunks;
  bool chunksKnown = false;
};

using SnapshotNodeMap = std::unordered_map<std::u16string, SnapshotNode>;

}  // namespace brimlow::mount
