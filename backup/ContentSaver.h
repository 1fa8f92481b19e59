#pragma once
// The two savers a backup stores its data through, on top of the blob writer of one backup
// call: saveFileContent cuts one file into content-defined chunks and stores them as data
// blobs; saveTree stores one directory's node list as a tree document. Both keep the blob and
// byte counters of the writer's result record (dataBlobs, totalBytesProcessed, newDataBlobs,
// dataAdded; treeBlobs, newTreeBlobs), counting a blob as new when the writer did not find it
// already present. Counters of blobs stored before a failure stay counted.
//
// Both run on the backup's thread and return every error as a result.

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

// Streams the file at `path` (UTF-8; the bytes are the file system's own) through a chunker of
// the repository's polynomial and stores each chunk as soon as it is cut, so memory does not
// grow with the file. The value is the file node's "content": the chunk ids in file order (an
// id repeats where content repeats; [] for an empty file). The read buffer is the options'
// readBufferSize clamped to 128 KiB..4 MiB, or, when that is 0, chosen by the file's size;
// chunk boundaries do not depend on it. After each chunk the options' progress callback, when
// set, gets (totalBytesProcessed, totalFilesProcessed).
// Errors: code 3 "Unable to open input file" / "Failed to read input file" (detail: the
// system's text), code 5 "Invalid chunker polynomial" (detail: the polynomial in decimal), and
// the writer's errors.
ResticResult<nlohmann::json> saveFileContent(BackupWriter& writer, const std::string& path);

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
