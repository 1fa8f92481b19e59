#include "backup/ParentTree.h"

#include <algorithm>
#include <string_view>

#include "backup/NodeText.h"
#include "core/Encoding.h"
#include "core/NodeName.h"
#include "core/TreeDocumentReader.h"

namespace brimlow {

using nlohmann::json;

namespace {

// The node's times, which the unchanged test also compares as older snapshots wrote them.
const std::initializer_list<std::string_view> kTimeKeys = {"atime", "ctime", "mtime"};

// A node time of nine fraction digits (JSON text or plain) as it was written before nanoseconds
// were kept: seven digits, the last two cut off. nullopt for a time of any other form.
std::optional<std::string> sevenDigitTime(std::string_view time) {
  const size_t dot = time.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  size_t end = dot + 1;
  while (end < time.size() && time[end] >= '0' && time[end] <= '9') ++end;
  if (end - dot - 1 != 9) return std::nullopt;
  std::string seven(time);
  seven.erase(dot + 8, 2);
  return seven;
}

std::string stringMember(const json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The parent nodes of a tree document in this program's own form (core/TreeDocumentReader.h),
// read without a parse: such a node is its own canonical text, so its metadata digest is taken
// from its members' text as it lies.
class ParentNodeSink final : public CanonicalTreeSink {
 public:
  explicit ParentNodeSink(std::vector<ParentNode>* nodes) : nodes_(nodes) {}

  void beginNode() override {
    node_ = &nodes_->emplace_back();
    metadata_ = "{";
  }
  void member(const std::string& key, std::string_view member, std::string_view value) override {
    if (key == "name") {
      canonicalString(value, &node_->name);
    } else if (key == "subtree") {
      canonicalString(value, &node_->subtree);
    } else if (key == "content") {
      node_->hasContent = canonicalStrings(value, &node_->content);
    } else {
      if (key == "type") canonicalString(value, &node_->type);
      if (metadata_.size() > 1) metadata_ += ',';
      metadata_ += member;
    }
  }
  void endNode() override {
    metadata_ += '}';
    node_->name = unescapeNodeName(node_->name);
    node_->metadata = metadataTextDigest(metadata_);
  }

 private:
  std::vector<ParentNode>* nodes_;
  ParentNode* node_ = nullptr;
  std::string metadata_;
};

}  // namespace

void ParentTree::add(const json& node) {
  if (!node.is_object()) return;
  ParentNode& parent = nodes_.emplace_back();
  auto name = node.find("name");
  if (name != node.end() && name->is_string()) {
    parent.name = unescapeNodeName(name->get_ref<const std::string&>());
  }
  parent.type = stringMember(node, "type");
  parent.subtree = stringMember(node, "subtree");
  auto content = node.find("content");
  if (content != node.end() && content->is_array() &&
      std::all_of(content->begin(), content->end(), [](const json& id) { return id.is_string(); })) {
    parent.hasContent = true;
    parent.content.reserve(content->size());
    for (const json& id : *content) parent.content.push_back(id.get<std::string>());
  }
  parent.metadata = nodeMetadataDigest(node);
}

void ParentTree::index() {
  // Only a list that grew far beyond its nodes is moved into a smaller one: moving costs a
  // second list's worth of fresh memory, and unused room at the end of a large list is never
  // touched, so it holds no memory.
  if (nodes_.capacity() - nodes_.size() > nodes_.size() / 4 + 16) nodes_.shrink_to_fit();
  byName_.resize(nodes_.size());
  for (uint32_t i = 0; i < byName_.size(); ++i) byName_[i] = i;
  std::stable_sort(byName_.begin(), byName_.end(),
                   [&](uint32_t a, uint32_t b) { return nodes_[a].name < nodes_[b].name; });
}

ParentTree ParentTree::fromDocument(const json& document) {
  ParentTree tree;
  if (!document.is_object()) return tree;
  auto nodes = document.find("nodes");
  if (nodes == document.end() || !nodes->is_array()) return tree;
  tree.nodes_.reserve(nodes->size());
  for (const json& node : *nodes) tree.add(node);
  tree.index();
  return tree;
}

namespace {

// About as many nodes as the text holds, to reserve their room at once: a folder of 200,000
// entries otherwise grows its node list eighteen times, each time into fresh memory that the
// system must map page by page, and moves every node so far. Each node has one "name" key; a
// string value cannot hold that sequence unescaped, and only the rare nested object with a key
// of that name (an extended attribute) makes the count a little high.
size_t estimatedNodeCount(const Bytes& text) {
  constexpr std::string_view kNameKey = "\"name\":";
  const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  size_t count = 0;
  for (size_t at = view.find(kNameKey); at != std::string_view::npos;
       at = view.find(kNameKey, at + kNameKey.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::optional<ParentTree> ParentTree::fromText(const Bytes& text) {
  ParentTree tree;
  tree.nodes_.reserve(estimatedNodeCount(text));
  // A tree in another form than this program's is taken from the library's parse, one node at
  // a time.
  ParentNodeSink fast(&tree.nodes_);
  auto restart = [&] { tree.nodes_.clear(); };
  auto take = [&](const json& node) { tree.add(node); };
  try {
    if (!readTreeDocumentFast(text.data(), text.size(), fast, restart, take).ok()) {
      return std::nullopt;
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  tree.index();
  return tree;
}

const ParentNode* ParentTree::find(const std::string& name) const {
  auto it = std::lower_bound(byName_.begin(), byName_.end(), name,
                             [&](uint32_t index, const std::string& wanted) {
                               return nodes_[index].name < wanted;
                             });
  if (it == byName_.end() || nodes_[*it].name != name) return nullptr;
  return &nodes_[*it];
}

bool sameMetadata(const json& node, const ParentNode& parent) {
  if (nodeMetadataDigest(node) == parent.metadata) return true;
  if (!node.is_object()) return false;
  auto mtime = node.find("mtime");
  if (mtime == node.end() || !mtime->is_string()) return false;
  const std::optional<std::string> seven = sevenDigitTime(mtime->get_ref<const std::string&>());
  if (!seven) return false;
  json older = node;
  for (std::string_view key : kTimeKeys) {
    auto time = older.find(key);
    if (time != older.end() && *time == *mtime) *time = *seven;
  }
  return nodeMetadataDigest(older) == parent.metadata;
}

bool sameMetadata(const NodeText& node, const ParentNode& parent) {
  if (node.metadataDigest() == parent.metadata) return true;
  // The walk writes the one last-write time into all three keys.
  const std::optional<std::string> seven = sevenDigitTime(node.valueText("mtime"));
  return seven && node.metadataDigestReplacing(kTimeKeys, *seven) == parent.metadata;
}

bool sameContent(const ParentNode& parent, const json& content) {
  if (!parent.hasContent || !content.is_array() || content.size() != parent.content.size()) {
    return false;
  }
  for (size_t i = 0; i < parent.content.size(); ++i) {
    const json& id = content[i];
    if (!id.is_string() || id.get_ref<const std::string&>() != parent.content[i]) return false;
  }
  return true;
}

}  // namespace brimlow
