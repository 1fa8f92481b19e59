#include "mount/SnapshotNodeIndex.h"

#include <algorithm>

#include "mount/MountContext.h"
#include "mount/MountText.h"
#include "platform/Time.h"

namespace brimlow::mount {

std::u16string normalizeMountPath(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + 1);
  for (const char16_t unit : text) {
    if (unit == u'/') {
      if (out.empty() || out.back() != u'/') out.push_back(u'/');
    } else {
      out.push_back(unit);
    }
  }
  if (out.empty() || out.front() != u'/') out.insert(out.begin(), u'/');
  while (out.size() > 1 && out.back() == u'/') out.pop_back();
  return out;
}

std::u16string mountParentPath(const std::u16string& key) {
  if (key == u"/") return u"/";
  const size_t slash = key.rfind(u'/');
  if (slash == std::u16string::npos || slash == 0) return u"/";
  return key.substr(0, slash);
}

std::u16string mountLeafName(const std::u16string& key) {
  if (key == u"/") return u"/";
  const size_t slash = key.rfind(u'/');
  if (slash == std::u16string::npos) return key;
  return key.substr(slash + 1);
}

std::u16string rawLeafName(std::u16string_view path) {
  if (path.empty()) return {};
  std::u16string trimmed(path);
  while (trimmed.size() > 1 && trimmed.back() == u'/') trimmed.pop_back();
  return mountLeafName(trimmed);
}

uint64_t parseNodeTime(std::string_view text) {
  const std::optional<struct timespec> moment =
      platform::parseRfc3339(text, platform::MissingZone::Utc);
  if (!moment) return kUnixEpochFileTime;
  const int64_t fileTime = platform::fileTimeFromTimespec(*moment);
  return fileTime < 0 ? kUnixEpochFileTime : static_cast<uint64_t>(fileTime);
}

void indexSnapshotFiles(const std::vector<SnapshotFileInfo>& files, SnapshotNodeMap* nodes,
                        uint64_t* usedBytes) {
  nodes->clear();
  *usedBytes = 0;
  SnapshotNode root;
  root.isDir = true;
  root.name = u"/";
  root.path = "/";
  nodes->emplace(u"/", std::move(root));
  nodes->reserve(files.size() + 1);

  for (const SnapshotFileInfo& file : files) {
    const std::u16string wide = utf8ToWide(file.path);
    std::u16string key = normalizeMountPath(wide);
    if (key == u"/") continue;
    SnapshotNode node;
    node.isDir = file.type == "dir";
    node.isLink = file.type == "symlink";
    node.linkTarget = node.isLink ? file.linkTarget : std::string();
    node.size = node.isDir ? 0 : node.isLink ? node.linkTarget.size() : file.size;
    node.mtime = parseNodeTime(file.mtime);
    node.name = rawLeafName(wide);
    node.path = file.path;
    if (!node.isDir) *usedBytes += node.size;

    std::u16string parent = mountParentPath(key);
    (*nodes)[std::move(key)] = std::move(node);
    // Parents the listing did not name still have to list their children. Every node in the
    // index already has all its parents there, so the first parent found ends the climb (in a
    // walk's order that is at once: a folder is listed before what it holds).
    while (nodes->find(parent) == nodes->end()) {
      SnapshotNode inferred;
      inferred.isDir = true;
      inferred.name = mountLeafName(parent);
      inferred.path = wideToUtf8(parent);
      std::u16string above = mountParentPath(parent);
      nodes->emplace(std::move(parent), std::move(inferred));
      parent = std::move(above);
    }
  }

  for (auto& [key, node] : *nodes) {
    if (key == u"/") continue;
    const std::u16string leaf = mountLeafName(key);
    if (leaf.empty() || leaf == u"/") continue;
    auto parent = nodes->find(mountParentPath(key));
    if (parent != nodes->end()) parent->second.children.push_back(leaf);
  }
  for (auto& [key, node] : *nodes) {
    std::sort(node.children.begin(), node.children.end());
    node.children.erase(std::unique(node.children.begin(), node.children.end()),
                        node.children.end());
  }
}

bool buildSnapshotIndex(MountContext& context, std::string* error) {
  indexSnapshotFiles({}, &context.nodes, &context.usedBytes);
  if (!context.repository) {
    *error = "Failed to list snapshot files: Repository is not open";
    return false;
  }
  ResticResult<std::vector<SnapshotFileInfo>> listed =
      context.repository->listSnapshotFiles(context.snapshotId, {}, {});
  if (!listed.ok) {
    *error = "Failed to list snapshot files: " + listed.error.message;
    return false;
  }
  indexSnapshotFiles(listed.value, &context.nodes, &context.usedBytes);
  // In listed order, so the entry that a later duplicate replaced is replaced here too.
  for (const SnapshotFileInfo& file : listed.value) {
    if (file.type != "file") continue;
    auto node = context.nodes.find(normalizeMountPath(utf8ToWide(file.path)));
    if (node == context.nodes.end() || node->second.path != file.path) continue;
    ResticResult<std::vector<FileChunk>> chunks =
        context.repository->chunkMapOfContent(file.content, file.path);
    node->second.chunksKnown = chunks.ok;
    node->second.chunks = chunks.ok ? std::move(chunks.value) : std::vector<FileChunk>();
  }
  return true;
}

}  // namespace brimlow::mount
