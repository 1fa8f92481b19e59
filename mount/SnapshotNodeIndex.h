#pragma once
// Builds the node index of one snapshot from the engine's complete file listing, and the path
// helpers the file-system callbacks share. Pure functions apart from buildSnapshotIndex, which
// reads the repository; all safe on any thread.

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

// A node time text ("2024-03-05T10:20:30.1234567+01:00", "...Z", or without a zone, read as
// UTC) as platform::parseRfc3339 reads it, as a FILETIME: the fraction kept to 100 ns (".5" is
// half a second), dates before 1970 computed. A text it refuses, or a time before 1601, gives
// kUnixEpochFileTime.
uint64_t parseNodeTime(std::string_view text);

// Fills `nodes` and `usedBytes` from a listing: the root "/" first, then every entry in listed
// order (a later duplicate replaces an earlier one), inferred parents, and the sorted children.
void indexSnapshotFiles(const std::vector<SnapshotFileInfo>& files, SnapshotNodeMap* nodes,
                        uint64_t* usedBytes);

// Lists the context's snapshot through its repository and indexes it. On failure `error` is
// "Failed to list snapshot files: " + the engine's message and the index holds only the root.
bool buildSnapshotIndex(MountContext& context, std::string* error);

}  // namespace brimlow::mount
