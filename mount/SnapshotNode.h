#pragma once
// The mounted snapshot's entries, answered from memory: one node per listed entry and per
// folder inferred as a missing parent, keyed by the entry's path inside the snapshot.
//
// Names are exact: on this platform a file name is a byte string, case-sensitive, in which "\"
// is an ordinary character, so keys are never case-folded and only "/" separates components.
// Keys and names are UTF-16 in the lossless form of MountText.h. A folder's entries are read
// from its tree the first time something below it is asked for, so a mount answers as soon as
// the snapshot's root is read, however large the snapshot (SnapshotNodeIndex.h).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/RepositoryTypes.h"
#include "platform/Time.h"

namespace brimlow::mount {

// 1970-01-01 as a FILETIME: the time shown when an entry's time is unknown.
inline constexpr uint64_t kUnixEpochFileTime = platform::kFileTimeUnixEpoch;
// A mode, owner or group the node does not record (no valid id on this platform is all ones).
inline constexpr uint32_t kNotRecorded = 0xFFFFFFFF;

// An entry's extended attributes as its node records them: (full name, value), each name once.
using NodeAttributes = std::vector<std::pair<std::string, std::string>>;

// A file's content ids, held as 32 bytes each: a mount of a million files keeps a million of
// them, and their hex text takes three times the room. Ids that are not lowercase hex (a damaged
// or hand-made tree) are kept as text instead, so that opening the file fails the way the
// repository says rather than here.
class NodeContent {
 public:
  NodeContent() = default;
  explicit NodeContent(std::vector<std::string>&& ids);
  // The ids as the tree gave them, in file order.
  std::vector<std::string> ids() const;
  bool empty() const { return raw_.empty() && text_ == nullptr; }

 private:
  std::vector<std::array<uint8_t, 32>> raw_;
  std::unique_ptr<std::vector<std::string>> text_;
};

// The path of an entry as the listing gave it, where its key does not spell it back (a stored
// name holding "/" or nothing, bytes the key's form changes).
struct ListedForm {
  // The last component of the listed path.
  std::u16string name;
  // The path inside the snapshot exactly as the engine listed it (UTF-8 bytes).
  std::string path;
};

// One entry of the index. Its path and name are those of its key in the map unless `listed`
// says otherwise (snapshotNodePath and snapshotNodeName in SnapshotNodeIndex.h give either):
// a mount of a million entries holds a million nodes, so what the key tells is not kept twice.
struct SnapshotNode {
  // File size in bytes; the target's length for a link; 0 for directories.
  uint64_t size = 0;
  // Modification time as a FILETIME (100-ns units since 1601-01-01 UTC).
  uint64_t mtime = kUnixEpochFileTime;
  // Last access and change time, the modification time where the node records none.
  uint64_t atime = kUnixEpochFileTime;
  uint64_t ctime = kUnixEpochFileTime;
  // Null where the key gives the path and the name.
  std::unique_ptr<const ListedForm> listed;
  // Null where the node records no extended attributes.
  std::unique_ptr<const NodeAttributes> attributes;
  // A link's target, exact bytes.
  std::string linkTarget;
  // The names of the direct children, sorted by UTF-16 code units, without duplicates; read
  // only once `childrenLoaded` is set, and never changed after.
  std::vector<std::u16string> children;
  // A folder's tree, read into the index on first need (`childrenLoaded` false until then). A
  // folder inferred from its entries' paths, or one without a tree, has all its children.
  std::string subtree;
  // A file's content ids, turned into its chunk map when the file is opened.
  NodeContent content;
  // The folder read that added this node (0: none); a later read never replaces it.
  uint32_t loadedBy = 0;
  // The permission bits (07777: setuid, setgid and sticky included), owner and group the node
  // records; kNotRecorded where it has none.
  uint32_t mode = kNotRecorded;
  uint32_t uid = kNotRecorded;
  uint32_t gid = kNotRecorded;
  // The nanoseconds (0-99) below the 100-ns tick of mtime, atime and ctime.
  uint8_t mtimeNs = 0;
  uint8_t atimeNs = 0;
  uint8_t ctimeNs = 0;
  bool isDir = false;
  bool isLink = false;
  bool childrenLoaded = true;
};

using SnapshotNodeMap = std::unordered_map<std::u16string, SnapshotNode>;

}  // namespace brimlow::mount
