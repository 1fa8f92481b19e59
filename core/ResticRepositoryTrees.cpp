// The flat file listing of one snapshot: a depth-first, pre-order walk of its trees.

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "core/JsonPayload.h"
#include "core/NodeName.h"
#include "core/ResticRepository.h"
#include "core/TreeDocumentReader.h"

namespace brimlow {
namespace {

using nlohmann::json;

constexpr const char* kCancelledMessage = "List snapshot files cancelled";

bool cancelled(const std::function<bool()>& cancel) { return cancel && cancel(); }

ResticError invalidNode(const std::string& treeId, const char* field) {
  return makeCorruptError("Tree node field invalid", treeId + ": " + field);
}

// A node field that must be a string when it is given; null counts as absent.
bool stringField(const json& node, const char* key, std::string* out) {
  auto it = node.find(key);
  if (it == node.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// A link's target: the exact bytes of "linktarget_raw" when present (a target that is not UTF-8
// text), else "linktarget" as stored.
std::string linkTargetBytes(const json& node) {
  auto raw = node.find("linktarget_raw");
  if (raw != node.end() && raw->is_string()) {
    const Bytes bytes = base64Decode(raw->get_ref<const std::string&>());
    if (!bytes.empty()) return std::string(bytes.begin(), bytes.end());
  }
  auto text = node.find("linktarget");
  if (text != node.end() && text->is_string()) return text->get<std::string>();
  return {};
}

// A whole number of a node field that fits `T`, else absent.
template <typename T>
std::optional<T> wholeNumber(const json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() <= std::numeric_limits<T>::max()) {
    return static_cast<T>(it->get<uint64_t>());
  }
  return std::nullopt;
}

// What the node records beside the listing's fields, read leniently: a field of another type
// counts as absent (NodeMetadata).
NodeMetadata nodeMetadata(const json& node) {
  NodeMetadata out;
  out.mode = wholeNumber<uint64_t>(node, "mode");
  out.uid = wholeNumber<uint32_t>(node, "uid");
  out.gid = wholeNumber<uint32_t>(node, "gid");
  stringField(node, "atime", &out.atime);
  stringField(node, "ctime", &out.ctime);
  auto attributes = node.find("extended_attributes");
  if (attributes == node.end() || !attributes->is_array()) return out;
  for (const json& item : *attributes) {
    std::string name, value;
    if (!item.is_object() || !stringField(item, "name", &name) || name.empty() ||
        name.find('\0') != std::string::npos || !stringField(item, "value", &value)) {
      continue;
    }
    const Bytes bytes = base64Decode(value);
    out.extendedAttributes.emplace_back(std::move(name), std::string(bytes.begin(), bytes.end()));
  }
  return out;
}

// The listing's form of one stored node (without `allFields`, only its name, type, size and
// subtree); false when it is invalid, with the field named in *error. A node that is not an
// object or has an empty name is skipped (*skip). Every node is checked the same either way.
bool listedNode(const json& node, const std::string& treeId, bool allFields, ListedTreeNode* out,
                bool* skip, ResticError* error) {
  *skip = false;
  if (!node.is_object()) {
    *skip = true;
    return true;
  }
  std::string storedName, type, subtree;
  if (!stringField(node, "name", &storedName)) {
    *error = invalidNode(treeId, "name");
    return false;
  }
  if (storedName.empty()) {
    *skip = true;
    return true;
  }
  if (!stringField(node, "type", &type)) {
    *error = invalidNode(treeId, "type");
    return false;
  }
  if (!stringField(node, "subtree", &subtree)) {
    *error = invalidNode(treeId, "subtree");
    return false;
  }
  uint64_t size = 0;
  auto sizeField = node.find("size");
  if (sizeField != node.end() && !sizeField->is_null()) {
    if (!sizeField->is_number_unsigned()) {
      *error = invalidNode(treeId, "size");
      return false;
    }
    size = sizeField->get<uint64_t>();
  }
  for (const char* timeKey : {"mtime", "time"}) {
    auto timeField = node.find(timeKey);
    if (timeField != node.end() && !timeField->is_string()) {
      *error = invalidNode(treeId, timeKey);
      return false;
    }
  }
  SnapshotFileInfo& info = out->info;
  info.path = unescapeNodeName(storedName);
  info.type = std::move(type);
  info.size = size;
  out->subtree = std::move(subtree);
  if (!allFields) return true;
  info.mtime = nodeTimeString(node);
  if (info.type == "symlink") info.linkTarget = linkTargetBytes(node);
  if (info.type == "file") {
    auto content = node.find("content");
    if (content != node.end() && content->is_array()) {
      for (const json& id : *content) {
        if (id.is_string() && !id.get_ref<const std::string&>().empty()) {
          info.content.push_back(id.get<std::string>());
        }
      }
    }
  }
  return true;
}

// The nodes of tree `treeId` in the listing's form, parsed node by node, each node's document
// dropped as soon as it is taken: the parsed document of a folder of 18,000 files takes tens of
// megabytes, its listed form a few.
// With `metadata` every node's NodeMetadata too.
ResticResult<std::vector<ListedTreeNode>> listedNodes(const ResticRepository& repository,
                                                  const std::string& treeId, bool allFields,
                                                  bool metadata = false) {
  std::vector<ListedTreeNode> listed;
  std::optional<ResticError> failure;
  auto take = [&](json& node) {
    if (failure) return;
    ListedTreeNode entry;
    bool skip = false;
    ResticError error;
    if (!listedNode(node, treeId, allFields, &entry, &skip, &error)) {
      failure = std::move(error);
    } else if (!skip) {
      if (metadata) entry.metadata = nodeMetadata(node);
      listed.push_back(std::move(entry));
    }
  };
  ResticResult<Bytes> text = repository.readTreeText(treeId);
  if (!text.ok) return text.error;
  // A member given twice counts as its last: a new "nodes" list starts the listing afresh.
  auto restart = [&] {
    listed.clear();
    failure.reset();
  };
  TreeDocumentResult read;
  try {
    read = readTreeDocumentNodes(text.value.data(), text.value.size(), restart, take);
  } catch (const json::exception& e) {
    return ResticError(CorruptData, "Tree blob not valid JSON", treeId + ": " + e.what());
  }
  if (!read.ok()) return treeDocumentError(read, treeId);
  if (failure) return *failure;
  return listed;
}

// One directory being walked: its remaining nodes and its path inside the snapshot.
struct TreeFrame {
  std::string treeId;
  std::vector<ListedTreeNode> nodes;
  size_t next = 0;
  std::string path;
};

// Walks the tree `rootTreeId` (the directory `rootPath`) and everything below it, handing one
// entry per named node to `visit`, in pre-order; a failure of `visit` ends the walk with it. The
// walk keeps its own stack rather than recursing, so a hand-made repository with an absurdly deep
// chain of trees cannot exhaust the thread's stack (the snapshot mount runs this on its own
// threads).
VoidResult visitSnapshotTree(const ResticRepository& repository, const std::string& rootTreeId,
                             const std::string& rootPath, const std::function<bool()>& cancel,
                             bool allFields,
                             const ResticRepository::SnapshotFileVisitor& visit) {
  std::vector<TreeFrame> stack;
  const auto enter = [&](const std::string& treeId, std::string path) -> VoidResult {
    if (cancelled(cancel)) return ResticError(Cancelled, kCancelledMessage, path);
    // Read, not kept: each tree is visited once, its nodes are moved into the frame and dropped
    // when the walk leaves it. Kept in the read cache, every tree of the snapshot would stay
    // parsed for as long as the repository is open.
    ResticResult<std::vector<ListedTreeNode>> nodes = listedNodes(repository, treeId, allFields);
    if (!nodes.ok) return nodes.error;
    stack.push_back(TreeFrame{treeId, std::move(nodes.value), 0, std::move(path)});
    return VoidResult::success();
  };

  VoidResult entered = enter(rootTreeId, rootPath);
  if (!entered.ok) return entered;
  while (!stack.empty()) {
    TreeFrame& frame = stack.back();
    if (frame.next >= frame.nodes.size()) {
      stack.pop_back();
      continue;
    }
    ListedTreeNode& node = frame.nodes[frame.next++];
    if (cancelled(cancel)) return ResticError(Cancelled, kCancelledMessage, frame.path);
    node.info.path = joinSnapshotPath(frame.path, node.info.path);
    // The path is kept for the subtree before `visit` may take the entry's fields.
    std::string folderPath;
    if (node.info.type == "dir" && !node.subtree.empty()) folderPath = node.info.path;
    VoidResult visited = visit(node.info);
    if (!visited.ok) return visited;

    // Entering pushes onto the stack, which may move `frame`; nothing of it is used after.
    if (!folderPath.empty()) {
      const std::string subtree = std::move(node.subtree);
      VoidResult child = enter(subtree, std::move(folderPath));
      if (!child.ok) return child;
    }
  }
  return VoidResult::success();
}

}  // namespace

ResticResult<std::vector<SnapshotFileInfo>> ResticRepository::listSnapshotFiles(
    const std::string& snapshotId, const std::function<bool()>& cancel,
    std::function<void(int64_t, uint64_t)> progress, ListedFields fields) const {
  std::vector<SnapshotFileInfo> files;
  VoidResult walked = visitSnapshotFiles(
      snapshotId, cancel,
      [&](SnapshotFileInfo& entry) {
        files.push_back(std::move(entry));
        if (progress) progress(static_cast<int64_t>(files.size()), files.back().size);
        return VoidResult::success();
      },
      fields);
  if (!walked.ok) return walked.error;
  return files;
}

VoidResult ResticRepository::visitSnapshotFiles(const std::string& snapshotId,
                                                const std::function<bool()>& cancel,
                                                const SnapshotFileVisitor& visit,
                                                ListedFields fields) const {
  try {
    if (cancelled(cancel)) return ResticError(Cancelled, kCancelledMessage, snapshotId);
    ResticResult<json> snapshot = loadSnapshotObject(snapshotId);
    if (!snapshot.ok) return snapshot.error;

    std::string rootTree;
    auto tree = snapshot.value.find("tree");
    if (tree != snapshot.value.end() && tree->is_string()) rootTree = tree->get<std::string>();
    if (rootTree.empty()) return makeCorruptError("Snapshot missing root tree", snapshotId);

    return visitSnapshotTree(*this, rootTree, "/", cancel, fields == ListedFields::All, visit);
  } catch (const nlohmann::json::exception& e) {
    return makeCorruptError("Tree node field invalid", snapshotId + ": " + e.what());
  } catch (const std::exception& e) {
    return ResticError(InternalError, "Failed to list snapshot files",
                       snapshotId + ": " + e.what());
  }
}

ResticResult<std::vector<ListedTreeNode>> ResticRepository::listTreeNodes(
    const std::string& treeId) const {
  try {
    return listedNodes(*this, treeId, true, true);
  } catch (const nlohmann::json::exception& e) {
    return makeCorruptError("Tree node field invalid", treeId + ": " + e.what());
  } catch (const std::exception& e) {
    return ResticError(InternalError, "Failed to list tree", treeId + ": " + e.what());
  }
}

ResticResult<Bytes> ResticRepository::readTreeText(const std::string& treeId) const {
  ResticError notOpen;
  if (!requireOpen(dataDir, &notOpen)) return notOpen;
  ResticResult<Bytes> blob = loadBlobOfType(treeId, kBlobTypeTree, false);
  if (!blob.ok) return blob;
  return decodeRepositoryJson(std::move(blob.value), treeId);
}

}  // namespace brimlow
