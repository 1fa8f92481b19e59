#include "core/TreeDocumentReader.h"

#include <utility>
#include <vector>

namespace brimlow {
namespace {

using nlohmann::json;

// Builds each node as the parser would have built it inside the whole document (a key given
// twice keeps its place and takes the later value), then hands it on and starts afresh. The
// stack keeps its room from node to node.
class NodeBuilder {
 public:
  NodeBuilder(const std::function<void()>& onRestart, const std::function<void(json&)>& onNode)
      : onRestart_(onRestart), onNode_(onNode) {}

  void restart() {
    if (onRestart_) onRestart_();
  }
  void beginNode() {
    node_ = json::object();
    stack_.clear();
    stack_.push_back(&node_);
  }
  void endNode() { onNode_(node_); }

  void null() { add(nullptr); }
  void boolean(bool value) { add(value); }
  void number_integer(json::number_integer_t value) { add(value); }
  void number_unsigned(json::number_unsigned_t value) { add(value); }
  void number_float(json::number_float_t value, const json::string_t&) { add(value); }
  // Texts are copied, not moved: the parser's buffer keeps its room for the next token, where a
  // moved-from buffer would grow again, allocation by allocation, for every long text.
  void string(json::string_t& text) { add(static_cast<const json::string_t&>(text)); }
  void key(json::string_t& name) {
    member_ = &(*stack_.back())[static_cast<const json::string_t&>(name)];
  }
  void start_object() { stack_.push_back(add(json::value_t::object)); }
  void start_array() { stack_.push_back(add(json::value_t::array)); }
  void end_object() { stack_.pop_back(); }
  void end_array() { stack_.pop_back(); }

 private:
  template <typename Value>
  json* add(Value&& value) {
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.emplace_back(std::forward<Value>(value));
      return &parent.back();
    }
    *member_ = json(std::forward<Value>(value));
    return member_;
  }

  const std::function<void()>& onRestart_;
  const std::function<void(json&)>& onNode_;
  json node_;
  std::vector<json*> stack_;
  json* member_ = nullptr;  // the value of the key just read
};

}  // namespace

ResticError treeDocumentError(const TreeDocumentResult& result, const std::string& treeId) {
  switch (result.fault) {
    case TreeDocumentResult::Fault::NotJson:
      return makeCorruptError("Tree blob not valid JSON", treeId + ": " + result.parseError);
    case TreeDocumentResult::Fault::NotAnObject:
      return makeCorruptError("Tree blob not valid JSON", treeId);
    case TreeDocumentResult::Fault::NodesInvalid:
    case TreeDocumentResult::Fault::None:
      break;
  }
  return makeCorruptError("Tree nodes field invalid", treeId);
}

TreeDocumentResult readTreeDocumentNodes(const uint8_t* text, size_t size,
                                         const std::function<void()>& onRestart,
                                         const std::function<void(json&)>& onNode) {
  NodeBuilder builder(onRestart, onNode);
  return readTreeDocument(text, size, builder);
}

}  // namespace brimlow
