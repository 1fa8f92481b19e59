#include "backup/ContentSaver.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/BackupWriter.h"
#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/NodeName.h"

namespace brimlow {
namespace {

using nlohmann::json;

template <typename T, typename Fn>
ResticResult<T> guarded(const char* operation, Fn&& fn) {
  return guardedOperation<T>(operation, "invalid tree node", std::forward<Fn>(fn));
}

// A tree of the backup, stored now or found already stored, counted and named.
WrittenBlobInfo countedTree(BackupWriter& writer, std::string id, bool present) {
  DirectBackupResult& result = writer.result();
  result.treeBlobs += 1;
  if (!present) result.newTreeBlobs += 1;
  WrittenBlobInfo info;
  info.id = std::move(id);
  return info;
}

// Stores a finished tree document and counts it.
ResticResult<WrittenBlobInfo> storeTreeDocument(BackupWriter& writer, const Bytes& document) {
  bool present = false;
  ResticResult<std::string> saved = writer.saveBlob(document, kBlobTypeTree, &present);
  if (!saved.ok) return saved.error;
  return countedTree(writer, std::move(saved.value), present);
}

ResticResult<WrittenBlobInfo> saveTreeImpl(BackupWriter& writer, json& nodes) {
  if (!nodes.is_array()) return makeCorruptError("Invalid tree node list", nodes.type_name());

  // The names are read once, then sorted; the stored order is by the names' bytes so that the
  // same directory gives the same tree whatever order its entries were listed in.
  std::vector<std::pair<std::string_view, size_t>> order;
  order.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const json& node = nodes[i];
    if (!node.is_object()) return makeCorruptError("Invalid tree node", "index " + std::to_string(i));
    auto name = node.find("name");
    if (name == node.end() || !name->is_string()) {
      return makeCorruptError("Invalid tree node name", "index " + std::to_string(i));
    }
    order.emplace_back(name->get_ref<const std::string&>(), i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // Each node is moved into place: the views in `order` point into the nodes' own name
  // strings, which a move leaves where they are, and each is read before it is replaced.
  json sorted = json::array();
  sorted.get_ref<json::array_t&>().reserve(order.size());
  for (const auto& [name, index] : order) {
    json node = std::move(nodes[index]);
    node["name"] = escapeNodeName(name);
    sorted.push_back(std::move(node));
  }
  const json document = {{"nodes", std::move(sorted)}};
  const std::string text = document.dump();
  return storeTreeDocument(writer, Bytes(text.begin(), text.end()));
}

ResticResult<TreeNodeText> treeNodeTextImpl(json& node) {
  if (!node.is_object()) return makeCorruptError("Invalid tree node", node.type_name());
  auto name = node.find("name");
  if (name == node.end() || !name->is_string()) {
    return makeCorruptError("Invalid tree node name", node.dump());
  }
  TreeNodeText stored;
  stored.name = std::move(name->get_ref<std::string&>());
  *name = escapeNodeName(stored.name);
  stored.text = node.dump();
  return stored;
}

ResticResult<WrittenBlobInfo> saveTreeNodesImpl(BackupWriter& writer,
                                                std::vector<TreeNodeText>& nodes, Bytes& scratch) {
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const TreeNodeText& a, const TreeNodeText& b) { return a.name < b.name; });
  // {"nodes":[...]}: what dumping the document of the parsed nodes writes.
  static constexpr std::string_view kOpen = "{\"nodes\":[";
  static constexpr std::string_view kClose = "]}";
  static constexpr std::string_view kComma = ",";
  auto span = [](std::string_view piece) {
    return ByteSpan(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
  };
  std::vector<ByteSpan> pieces;
  pieces.reserve(2 * nodes.size() + 2);
  pieces.push_back(span(kOpen));
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i != 0) pieces.push_back(span(kComma));
    pieces.push_back(span(nodes[i].text));
  }
  pieces.push_back(span(kClose));

  // The id comes from the pieces: a tree already stored (every folder of an unchanged
  // re-backup) is never put together, and the document of a large folder, next to its nodes,
  // was what such a backup held at its peak.
  RawBlobId rawId;
  if (!sha256Into(pieces, rawId.data())) return hashBlobError();
  std::string id = toHex(rawId.data(), rawId.size());
  if (writer.isBlobPresent(id, kBlobTypeTree)) {
    nodes.clear();
    return countedTree(writer, std::move(id), true);
  }

  size_t total = 0;
  for (const ByteSpan& piece : pieces) total += piece.size();
  scratch.resize(total);
  uint8_t* out = scratch.data();
  for (const ByteSpan& piece : pieces) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
  pieces = {};
  nodes.clear();
  ResticResult<PreparedBlob> prepared =
      writer.prepareHashedBlob(scratch, kBlobTypeTree, std::move(id), rawId);
  if (!prepared.ok) return prepared.error;
  bool present = false;
  ResticResult<std::string> saved = writer.commitPreparedBlob(std::move(prepared.value), &present);
  if (!saved.ok) return saved.error;
  return countedTree(writer, std::move(saved.value), present);
}

}  // namespace

ResticResult<WrittenBlobInfo> saveTree(BackupWriter& writer, json nodes) {
  return guarded<WrittenBlobInfo>("saveTree", [&]() { return saveTreeImpl(writer, nodes); });
}

ResticResult<TreeNodeText> treeNodeText(json node) {
  return guarded<TreeNodeText>("saveTree", [&]() { return treeNodeTextImpl(node); });
}

ResticResult<WrittenBlobInfo> saveTreeNodes(BackupWriter& writer, std::vector<TreeNodeText> nodes,
                                            Bytes& scratch) {
  return guarded<WrittenBlobInfo>("saveTree",
                                  [&]() { return saveTreeNodesImpl(writer, nodes, scratch); });
}

}  // namespace brimlow
