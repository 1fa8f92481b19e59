#pragma once
// The tree saver a backup stores its folders through, on top of the blob writer of one backup
// call: saveTree (and saveTreeNodes) stores one directory's node list as a tree document,
// keeping the tree counters of the writer's result record (treeBlobs, newTreeBlobs) and
// counting a tree as new when the writer did not find it already present. File contents are
// stored by the walk (backup/DirectoryWalker.h, backupFileContent).
//
// Runs on the backup's thread and returns every error as a result.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BlobTypes.h"
#include "core/Bytes.h"
#include "core/ResticResult.h"

namespace brimlow {

class BackupWriter;

// What saveTree stored.
struct WrittenBlobInfo {
  std::string id;                // the tree blob's id
  BlobType type = kBlobTypeTree;  // always "tree"
};

// Stores {"nodes": nodes} as a tree blob. `nodes` is an array of node objects whose "name" is
// the entry's real name (raw bytes). The nodes are stored ordered by name, comparing the bytes,
// whatever order they come in, and each name is written in the node-name notation
// (escapeNodeName), so the same directory always gives the same tree id and any reader of the
// format finds its entries. Errors: code 5 for a node list that is not an array of objects with
// string names or cannot be written as JSON, or a tree too large to read back; the writer's
// errors.
ResticResult<WrittenBlobInfo> saveTree(BackupWriter& writer, nlohmann::json nodes);

// One node of a tree being built, already in its stored form: the walk keeps a folder's nodes
// so until the folder is done (a parsed node costs several times its text).
struct TreeNodeText {
  std::string name;  // the entry's real name, by which the tree is ordered
  std::string text;  // the node as stored: compact JSON, the name in the node-name notation
};
// The stored form of a node object whose "name" is the entry's real name. Errors: code 5 for a
// node that is not an object with a string name or cannot be written as JSON.
ResticResult<TreeNodeText> treeNodeText(nlohmann::json node);
// saveTree of nodes in their stored form: the same document, byte for byte, as saveTree makes
// of the same nodes. `scratch` holds the document while it is stored; kept by the caller from
// tree to tree, it spares a large folder's document a fresh buffer each time.
ResticResult<WrittenBlobInfo> saveTreeNodes(BackupWriter& writer, std::vector<TreeNodeText> nodes,
                                            Bytes& scratch);

}  // namespace brimlow
