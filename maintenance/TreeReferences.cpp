#include "maintenance/TreeReferences.h"

#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "core/NodeName.h"
#include "core/TreeDocumentReader.h"

namespace brimlow {
namespace {

using json = nlohmann::json;

// The members of a node that the walk reads.
enum class Field : uint8_t { Other, Name, Type, Subtree, Content };

// Called for every member of every node: the length decides before any text is compared.
Field fieldOf(std::string_view key) {
  if (key.size() == 4) {
    if (key == "name") return Field::Name;
    if (key == "type") return Field::Type;
  } else if (key.size() == 7) {
    if (key == "subtree") return Field::Subtree;
    if (key == "content") return Field::Content;
  }
  return Field::Other;
}

bool parseObjectId(std::string_view text, RawBlobId* id) {
  return isObjectId(text) && fromHex(text, id->data(), id->size());
}

// The parser's events for one tree, turned into references (see TreeDocumentEvents for the
// order in which they come).
class ReferenceSink {
 public:
  explicit ReferenceSink(TreeReferences* out) : out_(out) {}

  // The first invalid field of the nodes read since the last restart; nullptr when none.
  const char* invalidField() const { return invalid_; }

  void restart() {
    out_->clear();
    invalid_ = nullptr;
  }
  void beginNode() {
    node_ = NodeState{};
    depth_ = 0;
    field_ = Field::Other;
  }
  void endNode() {
    if (invalid_ == nullptr) take();
  }

  void key(std::string& name) {
    if (depth_ == 0) field_ = fieldOf(name);
  }
  void string(std::string& text) {
    if (depth_ == 0) {
      switch (field_) {
        case Field::Name:
          node_.name = std::move(text);
          node_.wrongName = false;
          break;
        case Field::Type:
          node_.type = std::move(text);
          node_.wrongType = false;
          break;
        case Field::Subtree:
          node_.subtree = std::move(text);
          node_.wrongSubtree = false;
          break;
        case Field::Content:
          node_.contentValid = false;
          break;  // a text, not a list
        case Field::Other:
          break;
      }
    } else if (inContent()) {
      RawBlobId id;
      if (parseObjectId(text, &id)) {
        node_.content.push_back(id);
      } else {
        node_.contentValid = false;
      }
    }
  }
  void null() {
    if (depth_ == 0) {
      absent();
    } else {
      element();
    }
  }
  void boolean(bool) { scalar(); }
  void number_integer(json::number_integer_t) { scalar(); }
  void number_unsigned(json::number_unsigned_t) { scalar(); }
  void number_float(json::number_float_t, const json::string_t&) { scalar(); }
  void start_object() {
    scalar();
    ++depth_;
  }
  void end_object() { --depth_; }
  void start_array() {
    if (depth_ == 0 && field_ == Field::Content) {
      // A member given twice counts as its last.
      node_.content.clear();
      node_.contentValid = true;
    } else {
      scalar();
    }
    ++depth_;
  }
  void end_array() { --depth_; }

 private:
  struct NodeState {
    std::string name, type, subtree;
    std::vector<RawBlobId> content;
    bool contentValid = true;
    // The members among name, type and subtree that are neither strings nor null.
    bool wrongName = false, wrongType = false, wrongSubtree = false;
  };

  bool inContent() const { return depth_ == 1 && field_ == Field::Content; }

  // A value that is neither a string nor null where the node's own members are read, or an
  // element of the content list that is not a string.
  void scalar() {
    if (depth_ == 0) {
      switch (field_) {
        case Field::Name:
          node_.wrongName = true;
          break;
        case Field::Type:
          node_.wrongType = true;
          break;
        case Field::Subtree:
          node_.wrongSubtree = true;
          break;
        case Field::Content:
          node_.contentValid = false;
          break;
        case Field::Other:
          break;
      }
    } else {
      element();
    }
  }
  void element() {
    if (inContent()) node_.contentValid = false;
  }
  void absent() {
    switch (field_) {
      case Field::Name:
        node_.name.clear();
        node_.wrongName = false;
        break;
      case Field::Type:
        node_.type.clear();
        node_.wrongType = false;
        break;
      case Field::Subtree:
        node_.subtree.clear();
        node_.wrongSubtree = false;
        break;
      case Field::Content:
        node_.content.clear();
        node_.contentValid = true;
        break;
      case Field::Other:
        break;
    }
  }

  // The node is complete: checked in the listing's order, then its references kept.
  void take() {
    if (node_.wrongName) {
      invalid_ = "name";
      return;
    }
    if (node_.name.empty()) return;
    if (node_.wrongType || node_.wrongSubtree) {
      invalid_ = node_.wrongType ? "type" : "subtree";
      return;
    }
    if (node_.type == "dir" && !node_.subtree.empty()) {
      RawBlobId id;
      if (!parseObjectId(node_.subtree, &id)) {
        invalid_ = "subtree";
        return;
      }
      out_->subtrees.push_back({id, out_->addNode(unescapeNodeName(node_.name))});
    } else if (node_.type == "file") {
      if (!node_.contentValid) {
        invalid_ = "content";
        return;
      }
      if (node_.content.empty()) return;
      const uint32_t number = out_->addNode(unescapeNodeName(node_.name));
      for (const RawBlobId& id : node_.content) out_->data.push_back({id, number});
    }
  }

  TreeReferences* out_;
  NodeState node_;
  size_t depth_ = 0;  // 0: the node's own members
  Field field_ = Field::Other;
  const char* invalid_ = nullptr;
};

}  // namespace

std::string_view TreeReferences::name(uint32_t node) const {
  const uint32_t begin = node == 0 ? 0 : nameEnds_[node - 1];
  return std::string_view(names_).substr(begin, nameEnds_[node] - begin);
}

void TreeReferences::clear() {
  subtrees.clear();
  data.clear();
  names_.clear();
  nameEnds_.clear();
}

uint32_t TreeReferences::addNode(std::string_view name) {
  names_.append(name);
  nameEnds_.push_back(static_cast<uint32_t>(names_.size()));
  return static_cast<uint32_t>(nameEnds_.size() - 1);
}

VoidResult readTreeReferences(const uint8_t* text, size_t size, const std::string& treeId,
                              TreeReferences* out) {
  out->clear();
  ReferenceSink sink(out);
  TreeDocumentResult read;
  try {
    read = readTreeDocument(text, size, sink);
  } catch (const json::exception& e) {
    return ResticError(CorruptData, "Tree blob not valid JSON", treeId + ": " + e.what());
  }
  if (!read.ok()) return treeDocumentError(read, treeId);
  if (sink.invalidField() != nullptr) {
    return makeCorruptError("Tree node field invalid", treeId + ": " + sink.invalidField());
  }
  return VoidResult::success();
}

}  // namespace brimlow
