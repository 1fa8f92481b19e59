#pragma once
// The node index of one mounted snapshot, read from its trees one folder at a time, and the
// path helpers the file-system callbacks share. The path helpers and indexSnapshotFiles are pure
// functions; the rest read the repository and are safe on any thread.

#include <string>
#include <string_view>
#include <vector>

#include "core/RepositoryTypes.h"
#include "mount/SnapshotNode.h"

namespace brimlow::mount {

struct MountContext;

// The key of a path: runs of "/" become one, a leading "/" is ensured and trailing ones are
// dropped; "" gives "/". Nothing else changes ("." and ".." components stay).
std::u16string normalizeMountPath(std::u16string_view text);
// "/" for "/" and for top-level keys; otherwise everything before the last "/".
std::u16string mountParentPath(const std::u16string& key);
// "/" for "/"; otherwise everything after the last "/".
std::u16string mountLeafName(const std::u16string& key);
// The last component of an unnormalised path ("" for ""), as mountLeafName after trailing "/"
// are removed.
std::u16string rawLeafName(std::u16string_view path);

// The last component of the node's path and its path in the snapshot (UTF-8 bytes as listed),
// for the node found at `key`.
std::u16string snapshotNodeName(const std::u16string& key, const SnapshotNode& node);
std::string snapshotNodePath(const std::u16string& key, const SnapshotNode& node);

// A node time as the mount shows it: a FILETIME and the nanoseconds (0-99) below its tick.
struct NodeInstant {
  uint64_t fileTime = kUnixEpochFileTime;
  uint8_t ns = 0;
  bool operator==(const NodeInstant&) const = default;
};

// A node time text ("2024-03-05T10:20:30.123456789+01:00", "...Z", or without a zone, read as
// UTC) as platform::parseRfc3339 reads it, to the nanosecond (".5" is half a second), dates
// before 1970 computed. A text it refuses, or a time before 1601, gives 1970 (NodeInstant{}).
NodeInstant parseNodeTime(std::string_view text);

// Gives `node` what its tree node records of its permission bits, owner, group, access and
// change times and extended attributes (the times it lacks are its modification time's).
void applyNodeMetadata(const NodeMetadata& metadata, SnapshotNode* node);

// Fills `nodes` and `usedBytes` from a listing: the root "/" first, then every entry in listed
// order (a later duplicate replaces an earlier one), inferred parents, and the sorted children.
void indexSnapshotFiles(const std::vector<SnapshotFileInfo>& files, SnapshotNodeMap* nodes,
                        uint64_t* usedBytes);

// Starts the context's index: the root and the entries of the snapshot's root tree. Every
// folder below is read on first need (findSnapshotNode, loadFolderChildren). On failure
// `error` is "Failed to list snapshot files: " + the engine's message and the index holds only
// the root.
bool buildSnapshotIndex(MountContext& context, std::string* error);

// The node at `key`, the folders on the way read first where they are not yet; nullptr when
// there is none, or when a folder on the way could not be read (traced). The node stays valid
// for as long as the context.
const SnapshotNode* findSnapshotNode(MountContext& context, const std::u16string& key);

// Reads the children of the folder at `key` into the index unless they are there already;
// false (traced) when its tree could not be read or there is no such folder.
bool loadFolderChildren(MountContext& context, const std::u16string& key);

}  // namespace brimlow::mount
