#pragma once
// The mounted snapshot's entries, answered from memory: one node per listed entry and per
// folder inferred as a missing parent, keyed by the entry's path inside the snapshot.
//
// Names are exact: on this platform a file name is a byte string, case-sensitive, in which "\"
// is an ordinary character, so keys are never case-folded and only "/" separates components.
// Keys and names are UTF-16 in the lossless form of MountText.h. A folder's entries are read
// from its tree the first time something below it is asked for, so a mount answers as soon as
// the snapshot's root is read, however large the snapshot (SnapshotNodeIndex.h).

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
  // The names of the direct children, sorted by UTF-16 code units, without duplicates; read
  // only once `childrenLoaded` is set, and never changed after.
  std::vector<std::u16string> children;
  // A folder's tree, read into the index on first need (`childrenLoaded` false until then). A
  // folder inferred from its entries' paths, or one without a tree, has all its children.
  std::string subtree;
  bool childrenLoaded = true;
  // A file's content ids, turned into its chunk map when the file is opened.
  std::vector<std::string> content;
  // The folder read that added this node (0: none); a later read never replaces it.
  uint64_t loadedBy = 0;
};

using SnapshotNodeMap = std::unordered_map<std::u16string, SnapshotNode>;

}  // namespace brimlow::mount
