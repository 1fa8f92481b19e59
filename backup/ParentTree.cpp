#include "backup/ParentTree.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "backup/NodeText.h"
#include "core/Encoding.h"
#include "core/NodeName.h"

namespace brimlow {

using nlohmann::json;

namespace {

bool leftOut(std::string_view key) { return key == "content" || key == "subtree" || key == "name"; }

std::string stringMember(const json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

NodeMetadataDigest nodeMetadataDigest(const json& node) {
  // The object's members in the library's order (sorted by key), as its own dump writes them,
  // through one serializer: the walk digests every node of the source and of its parent, and a
  // serializer per member (each looking up the locale) cost more than the hashing.
  std::string text;
  text.reserve(256);
  nlohmann::detail::serializer<json> out(nlohmann::detail::output_adapter<char>(text), ' ',
                                         json::error_handler_t::strict);
  if (node.is_object()) {
    text += '{';
    bool first = true;
    for (auto it = node.begin(); it != node.end(); ++it) {
      const std::string& key = it.key();
      if (leftOut(key)) continue;
      if (!first) text += ',';
      first = false;
      appendJsonString(text, key);
      text += ':';
      out.dump(it.value(), false, false, 0);
    }
    text += '}';
  } else {
    out.dump(node, false, false, 0);
  }
  return metadataTextDigest(text);
}

NodeMetadataDigest metadataTextDigest(std::string_view text) {
  NodeMetadataDigest digest{};
  const Bytes hashed = sha256Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (hashed.size() == digest.size()) std::memcpy(digest.data(), hashed.data(), digest.size());
  return digest;
}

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
  nodes_.shrink_to_fit();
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

std::optional<ParentTree> ParentTree::fromText(const Bytes& text) {
  ParentTree tree;
  // Depth 1 holds the document's members; a value at depth 2 inside the "nodes" array is a
  // node, taken as soon as it is complete and not kept in the parsed document.
  bool inNodes = false;
  std::string member;
  auto take = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
    using Event = json::parse_event_t;
    if (depth == 1 && event == Event::key) {
      member = parsed.get<std::string>();
      return true;
    }
    if (depth == 1 && event == Event::array_start && member == "nodes") {
      inNodes = true;
      tree.nodes_.clear();  // a member given twice counts as its last, as parsing keeps it
      return true;
    }
    if (depth == 1 && event == Event::array_end) {
      inNodes = false;
      return true;
    }
    if (inNodes && depth == 2 && (event == Event::object_end || event == Event::value)) {
      tree.add(parsed);
      return false;
    }
    return true;
  };
  json document;
  try {
    document = json::parse(text.begin(), text.end(), take, true, false);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  auto nodes = document.find("nodes");
  if (nodes != document.end() && !nodes->is_null() && !nodes->is_array()) return std::nullopt;
  if (nodes == document.end() || nodes->is_null()) tree.nodes_.clear();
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
  return nodeMetadataDigest(node) == parent.metadata;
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
