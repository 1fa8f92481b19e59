// The flat file listing of one snapshot: a depth-first, pre-order walk of its trees.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "core/JsonPayload.h"
#include "core/NodeName.h"
#include "core/ResticRepository.h"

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

// One directory being walked: its remaining nodes and its path inside the snapshot.
struct TreeFrame {
  std::string treeId;
  json nodes;
  size_t next = 0;
  std::string path;
};

// Walks the tree `rootTreeId` (the directory `rootPath`) and everything below it, appending one
// entry per named node. The walk keeps its own stack rather than recursing, so a hand-made
// repository with an absurdly deep chain of trees cannot exhaust the thread's stack (the
// snapshot mount runs this on its own threads).
VoidResult visitSnapshotTree(const ResticRepository& repository, const std::string& rootTreeId,
                             const std::string& rootPath, const std::function<bool()>& cancel,
                             const std::function<void(int64_t, uint64_t)>& progress,
                             std::vector<SnapshotFileInfo>& out) {
  std::vector<TreeFrame> stack;
  const auto enter = [&](const std::string& treeId, std::string path) -> VoidResult {
    if (cancelled(cancel)) return ResticError(Cancelled, kCancelledMessage, path);
    // Read, not kept: each tree is visited once, its nodes are moved into the frame and dropped
    // when the walk leaves it. Kept in the read cache, every tree of the snapshot would stay
    // parsed for as long as the repository is open, and each would be copied out of it.
    ResticResult<json> tree = repository.readTreeObject(treeId);
    if (!tree.ok) return tree.error;
    auto nodes = tree.value.find("nodes");
    TreeFrame frame{treeId, json::array(), 0, std::move(path)};
    if (nodes != tree.value.end() && !nodes->is_null()) {
      if (!nodes->is_array()) return makeCorruptError("Tree nodes field invalid", treeId);
      frame.nodes = std::move(*nodes);
    }
    stack.push_back(std::move(frame));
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
    const json& node = frame.nodes[frame.next++];
    if (cancelled(cancel)) return ResticError(Cancelled, kCancelledMessage, frame.path);
    if (!node.is_object()) continue;

    std::string storedName, type, subtree;
    if (!stringField(node, "name", &storedName)) return invalidNode(frame.treeId, "name");
    if (storedName.empty()) continue;
    if (!stringField(node, "type", &type)) return invalidNode(frame.treeId, "type");
    if (!stringField(node, "subtree", &subtree)) return invalidNode(frame.treeId, "subtree");
    uint64_t size = 0;
    auto sizeField = node.find("size");
    if (sizeField != node.end() && !sizeField->is_null()) {
      if (!sizeField->is_number_unsigned()) return invalidNode(frame.treeId, "size");
      size = sizeField->get<uint64_t>();
    }
    for (const char* timeKey : {"mtime", "time"}) {
      auto timeField = node.find(timeKey);
      if (timeField != node.end() && !timeField->is_string()) {
        return invalidNode(frame.treeId, timeKey);
      }
    }

    SnapshotFileInfo info;
    info.path = joinSnapshotPath(frame.path, unescapeNodeName(storedName));
    info.type = std::move(type);
    info.size = size;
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
    out.push_back(std::move(info));
    if (progress) progress(static_cast<int64_t>(out.size()), size);

    // Entering pushes onto the stack, which may move `frame`; nothing of it is used after.
    if (out.back().type == "dir" && !subtree.empty()) {
      VoidResult child = enter(subtree, out.back().path);
      if (!child.ok) return child;
    }
  }
  return VoidResult::success();
}

}  // namespace

ResticResult<std::vector<SnapshotFileInfo>> ResticRepository::listSnapshotFiles(
    const std::string& snapshotId, const std::function<bool()>& cancel,
    std::function<void(int64_t, uint64_t)> progress) const {
  try {
    if (cancelled(cancel)) return ResticError(Cancelled, kCancelledMessage, snapshotId);
    ResticResult<json> snapshot = loadSnapshotObject(snapshotId);
    if (!snapshot.ok) return snapshot.error;

    std::string rootTree;
    auto tree = snapshot.value.find("tree");
    if (tree != snapshot.value.end() && tree->is_string()) rootTree = tree->get<std::string>();
    if (rootTree.empty()) return makeCorruptError("Snapshot missing root tree", snapshotId);

    std::vector<SnapshotFileInfo> files;
    VoidResult walked = visitSnapshotTree(*this, rootTree, "/", cancel, progress, files);
    if (!walked.ok) return walked.error;
    return files;
  } catch (const nlohmann::json::exception& e) {
    return makeCorruptError("Tree node field invalid", snapshotId + ": " + e.what());
  } catch (const std::exception& e) {
    return ResticError(InternalError, "Failed to list snapshot files",
                       snapshotId + ": " + e.what());
  }
}

ResticResult<Bytes> ResticRepository::readTreeText(const std::string& treeId) const {
  ResticError notOpen;
  if (!requireOpen(dataDir, &notOpen)) return notOpen;
  ResticResult<Bytes> blob = loadBlobOfType(treeId, kBlobTypeTree, false);
  if (!blob.ok) return blob;
  return decodeRepositoryJson(blob.value, treeId);
}

}  // namespace brimlow
