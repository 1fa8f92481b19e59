#include "mount/SnapshotNodeIndex.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "mount/MountContext.h"
#include "mount/MountText.h"
#include "mount/MountTrace.h"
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

NodeInstant parseNodeTime(std::string_view text) {
  const std::optional<struct timespec> moment =
      platform::parseRfc3339(text, platform::MissingZone::Utc);
  if (!moment) return {};
  const int64_t fileTime = platform::fileTimeFromTimespec(*moment);
  if (fileTime < 0) return {};
  return NodeInstant{static_cast<uint64_t>(fileTime), static_cast<uint8_t>(moment->tv_nsec % 100)};
}

namespace {

// The format's Go-style file mode keeps setuid, setgid and sticky in bits of their own.
constexpr uint64_t kGoModeSetuid = 1u << 23;
constexpr uint64_t kGoModeSetgid = 1u << 22;
constexpr uint64_t kGoModeSticky = 1u << 20;

uint32_t permissionBits(uint64_t goMode) {
  uint32_t bits = static_cast<uint32_t>(goMode & 0777);
  if ((goMode & kGoModeSetuid) != 0) bits |= 04000;
  if ((goMode & kGoModeSetgid) != 0) bits |= 02000;
  if ((goMode & kGoModeSticky) != 0) bits |= 01000;
  return bits;
}

// A time the node records, else its modification time.
void setTime(const std::string& text, const SnapshotNode& node, uint64_t* fileTime,
             uint8_t* ns) {
  const NodeInstant instant =
      text.empty() ? NodeInstant{node.mtime, node.mtimeNs} : parseNodeTime(text);
  *fileTime = instant.fileTime;
  *ns = instant.ns;
}

}  // namespace

void applyNodeMetadata(const NodeMetadata& metadata, SnapshotNode* node) {
  if (metadata.mode) node->mode = permissionBits(*metadata.mode);
  // An id of all ones is no id on this platform: it reads as none recorded.
  if (metadata.uid) node->uid = *metadata.uid;
  if (metadata.gid) node->gid = *metadata.gid;
  setTime(metadata.atime, *node, &node->atime, &node->atimeNs);
  setTime(metadata.ctime, *node, &node->ctime, &node->ctimeNs);
  if (metadata.extendedAttributes.empty()) return;
  // A name given twice holds the later value, as a restore leaves it.
  auto attributes = std::make_unique<NodeAttributes>();
  for (const auto& [name, value] : metadata.extendedAttributes) {
    auto same = std::find_if(attributes->begin(), attributes->end(),
                             [&](const auto& held) { return held.first == name; });
    if (same != attributes->end()) {
      same->second = value;
    } else {
      attributes->emplace_back(name, value);
    }
  }
  node->attributes = std::move(attributes);
}

NodeContent::NodeContent(std::vector<std::string>&& ids) {
  raw_.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // Only a text that toHex gives back unchanged is kept as bytes.
    if (!isObjectId(ids[i]) || !fromHex(ids[i], raw_[i].data(), raw_[i].size())) {
      raw_.clear();
      text_ = std::make_unique<std::vector<std::string>>(std::move(ids));
      return;
    }
  }
}

std::vector<std::string> NodeContent::ids() const {
  if (text_ != nullptr) return *text_;
  std::vector<std::string> out;
  out.reserve(raw_.size());
  for (const auto& id : raw_) out.push_back(toHex(id.data(), id.size()));
  return out;
}

std::u16string snapshotNodeName(const std::u16string& key, const SnapshotNode& node) {
  return node.listed == nullptr ? mountLeafName(key) : node.listed->name;
}

std::string snapshotNodePath(const std::u16string& key, const SnapshotNode& node) {
  return node.listed == nullptr ? wideToUtf8(key) : node.listed->path;
}

namespace {

// The index's node for one listed entry (its path already the whole path in the snapshot, `key`
// the normalised form of `wide`, its UTF-16 form). Name and path are kept only where the key
// does not give them back.
SnapshotNode nodeOfListedEntry(const SnapshotFileInfo& file, const std::u16string& wide,
                               const std::u16string& key) {
  SnapshotNode node;
  node.isDir = file.type == "dir";
  node.isLink = file.type == "symlink";
  node.linkTarget = node.isLink ? file.linkTarget : std::string();
  node.size = node.isDir ? 0 : node.isLink ? node.linkTarget.size() : file.size;
  const NodeInstant modified = parseNodeTime(file.mtime);
  node.mtime = node.atime = node.ctime = modified.fileTime;
  node.mtimeNs = node.atimeNs = node.ctimeNs = modified.ns;
  // Only a path that normalising changed can differ from what the key spells back: the text
  // conversion gives every byte back (MountText.h).
  if (wide != key) {
    std::u16string name = rawLeafName(wide);
    if (name != mountLeafName(key) || file.path != wideToUtf8(key)) {
      node.listed.reset(new ListedForm{std::move(name), file.path});
    }
  }
  return node;
}

// Parents a listing did not name still have to list their children. Every node in the index
// already has all its parents there, so the first parent found ends the climb (in a walk's
// order that is at once: a folder is listed before what it holds). `added` (when given) collects
// the keys of the folders made.
void addInferredParents(std::u16string parent, SnapshotNodeMap* nodes, uint32_t loadedBy,
                        std::vector<std::u16string>* added) {
  while (nodes->find(parent) == nodes->end()) {
    SnapshotNode inferred;
    inferred.isDir = true;
    inferred.loadedBy = loadedBy;
    std::u16string above = mountParentPath(parent);
    if (added != nullptr) added->push_back(parent);
    nodes->emplace(std::move(parent), std::move(inferred));
    parent = std::move(above);
  }
}

void sortChildren(SnapshotNode* node) {
  std::sort(node->children.begin(), node->children.end());
  node->children.erase(std::unique(node->children.begin(), node->children.end()),
                       node->children.end());
}

// The entries of one folder's tree, put into the index under its lock: `folderKey` is the
// folder's key. A duplicate within the tree replaces the earlier entry, as in a whole listing;
// a key that an earlier read put there is kept (a reader may hold it).
void addFolderEntries(MountContext& context, const std::u16string& folderKey,
                      SnapshotNode* folder, std::vector<ListedTreeNode>& entries) {
  const std::string folderPath = snapshotNodePath(folderKey, *folder);
  SnapshotNodeMap& nodes = context.nodes;
  const uint32_t batch = ++context.folderReads;
  std::vector<std::u16string> added;
  added.reserve(entries.size());
  uint64_t used = 0;
  // Room for the whole folder at once, grown at least twofold: room for only this folder's
  // entries would rehash the whole index again at nearly every folder read.
  const size_t wanted = nodes.size() + entries.size();
  const float room = static_cast<float>(nodes.bucket_count()) * nodes.max_load_factor();
  if (static_cast<float>(wanted) > room) {
    nodes.reserve(std::max(wanted, 2 * nodes.size()));
  }
  for (ListedTreeNode& entry : entries) {
    SnapshotFileInfo& file = entry.info;
    file.path = joinSnapshotPath(folderPath, file.path);
    const std::u16string wide = utf8ToWide(file.path);
    std::u16string key = normalizeMountPath(wide);
    if (key == u"/") continue;
    auto found = nodes.find(key);
    if (found != nodes.end() && found->second.loadedBy != batch) continue;
    SnapshotNode node = nodeOfListedEntry(file, wide, key);
    applyNodeMetadata(entry.metadata, &node);
    if (!node.isDir) used += node.size;
    node.loadedBy = batch;
    if (node.isDir && !entry.subtree.empty()) {
      node.subtree = std::move(entry.subtree);
      node.childrenLoaded = false;
    }
    if (file.type == "file") node.content = NodeContent(std::move(file.content));
    std::u16string parent = mountParentPath(key);
    if (found != nodes.end()) {
      found->second = std::move(node);
    } else {
      added.push_back(key);
      nodes.emplace(std::move(key), std::move(node));
    }
    addInferredParents(std::move(parent), &nodes, batch, &added);
  }
  // Only the folder read and the folders this read made gain children: no other thread looks
  // at them before the lock is let go. (A name with "/" in it that leads elsewhere stays out
  // of the listings, found only by its path.)
  std::vector<SnapshotNode*> parents;
  for (const std::u16string& key : added) {
    const std::u16string leaf = mountLeafName(key);
    if (leaf.empty() || leaf == u"/") continue;
    auto parent = nodes.find(mountParentPath(key));
    if (parent == nodes.end()) continue;
    SnapshotNode* above = &parent->second;
    if (above != folder && above->loadedBy != batch) continue;
    if (above->children.empty() && above != folder) parents.push_back(above);
    above->children.push_back(leaf);
  }
  for (SnapshotNode* parent : parents) sortChildren(parent);
  context.usedBytes += used;
}

// Reads the tree of the folder at `key` unless its children are in the index already. The
// tree is read without the lock, so that the other dispatcher threads go on answering from
// what is there; when two read the same folder at once, the first to finish fills it in.
bool readFolder(MountContext& context, const std::u16string& key, std::string* error) {
  std::string subtree;
  {
    std::lock_guard<std::mutex> lock(context.nodesMutex);
    auto found = context.nodes.find(key);
    if (found == context.nodes.end() || !found->second.isDir) {
      *error = "Folder not found";
      return false;
    }
    if (found->second.childrenLoaded) return true;
    subtree = found->second.subtree;
  }
  if (!context.repository) {
    *error = "Repository is not open";
    return false;
  }
  ResticResult<std::vector<ListedTreeNode>> listed = context.repository->listTreeNodes(subtree);
  if (!listed.ok) {
    *error = listed.error.message + (listed.error.detail.empty() ? "" : ": " + listed.error.detail);
    return false;
  }
  std::lock_guard<std::mutex> lock(context.nodesMutex);
  SnapshotNode& folder = context.nodes.at(key);
  if (folder.childrenLoaded) return true;
  addFolderEntries(context, key, &folder, listed.value);
  // The folder may have gained children from names with "/" in them read before; the
  // merged list is sorted again as a whole.
  sortChildren(&folder);
  folder.childrenLoaded = true;
  return true;
}

}  // namespace

void indexSnapshotFiles(const std::vector<SnapshotFileInfo>& files, SnapshotNodeMap* nodes,
                        uint64_t* usedBytes) {
  nodes->clear();
  *usedBytes = 0;
  SnapshotNode root;
  root.isDir = true;
  nodes->emplace(u"/", std::move(root));
  nodes->reserve(files.size() + 1);

  for (const SnapshotFileInfo& file : files) {
    const std::u16string wide = utf8ToWide(file.path);
    std::u16string key = normalizeMountPath(wide);
    if (key == u"/") continue;
    SnapshotNode node = nodeOfListedEntry(file, wide, key);
    if (!node.isDir) *usedBytes += node.size;
    if (file.type == "file") node.content = NodeContent(std::vector<std::string>(file.content));
    std::u16string parent = mountParentPath(key);
    (*nodes)[std::move(key)] = std::move(node);
    addInferredParents(std::move(parent), nodes, 0, nullptr);
  }

  for (auto& [key, node] : *nodes) {
    if (key == u"/") continue;
    const std::u16string leaf = mountLeafName(key);
    if (leaf.empty() || leaf == u"/") continue;
    auto parent = nodes->find(mountParentPath(key));
    if (parent != nodes->end()) parent->second.children.push_back(leaf);
  }
  for (auto& [key, node] : *nodes) sortChildren(&node);
}

bool buildSnapshotIndex(MountContext& context, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(context.nodesMutex);
    uint64_t used = 0;
    indexSnapshotFiles({}, &context.nodes, &used);
    context.usedBytes = used;
  }
  const std::string prefix = "Failed to list snapshot files: ";
  if (!context.repository) {
    *error = prefix + "Repository is not open";
    return false;
  }
  ResticResult<nlohmann::json> snapshot =
      context.repository->loadSnapshotObject(context.snapshotId);
  if (!snapshot.ok) {
    *error = prefix + snapshot.error.message;
    return false;
  }
  auto tree = snapshot.value.find("tree");
  if (tree == snapshot.value.end() || !tree->is_string() ||
      tree->get_ref<const std::string&>().empty()) {
    *error = prefix + "Snapshot missing root tree";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(context.nodesMutex);
    SnapshotNode& root = context.nodes.at(u"/");
    root.subtree = tree->get<std::string>();
    root.childrenLoaded = false;
    // The root has no node of its own: it is dated when the snapshot was taken.
    auto time = snapshot.value.find("time");
    if (time != snapshot.value.end() && time->is_string()) {
      const NodeInstant taken = parseNodeTime(time->get_ref<const std::string&>());
      root.mtime = root.atime = root.ctime = taken.fileTime;
      root.mtimeNs = root.atimeNs = root.ctimeNs = taken.ns;
    }
  }
  // The root's own entries now, so that a snapshot that cannot be read fails the mount
  // instead of showing an empty volume.
  std::string readError;
  if (!readFolder(context, u"/", &readError)) {
    std::lock_guard<std::mutex> lock(context.nodesMutex);
    uint64_t used = 0;
    indexSnapshotFiles({}, &context.nodes, &used);
    *error = prefix + readError;
    return false;
  }
  return true;
}

bool loadFolderChildren(MountContext& context, const std::u16string& key) {
  std::string error;
  if (readFolder(context, key, &error)) return true;
  mountTrace(kErrorLevel, "Read folder failed path=" + replaceLineBreaks(wideToUtf8(key)) +
                              " error=" + replaceLineBreaks(error));
  return false;
}

const SnapshotNode* findSnapshotNode(MountContext& context, const std::u16string& key) {
  // Each turn reads one more folder on the way, so the loop ends.
  for (;;) {
    std::u16string nearest;
    {
      std::lock_guard<std::mutex> lock(context.nodesMutex);
      auto found = context.nodes.find(key);
      if (found != context.nodes.end()) return &found->second;
      // A node is only ever added with its parents, so the nearest one present is the folder
      // whose tree would hold the next step of the way.
      nearest = key;
      do {
        nearest = mountParentPath(nearest);
        found = context.nodes.find(nearest);
      } while (found == context.nodes.end() && nearest != u"/");
      if (found == context.nodes.end() || !found->second.isDir ||
          found->second.childrenLoaded) {
        return nullptr;
      }
    }
    if (!loadFolderChildren(context, nearest)) return nullptr;
  }
}

}  // namespace brimlow::mount
