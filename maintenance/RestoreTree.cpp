/*
 * Reads the JSON text of a snapshot tree into compact nodes, with no JSON object tree in between,
 * and keeps such trees within a byte budget until they are taken. The document reader sends events
 * to RestoreTreeReader, which turns each value into a Value and hands it to the innermost level of
 * a stack of frames. Fields wait in a PendingNode until the node ends, so the order of keys does
 * not matter. A field of the wrong type does not fail the read: the node records it, and check()
 * throws once that field is asked for. RestoreTreeStore counts the places a tree was offered for
 * and drops it at the last take.
 */
#include "maintenance/RestoreTree.h"

#include <sys/stat.h>

#include <array>
#include <optional>

#include "backup/MetadataCapture.h"
#include "core/Encoding.h"
#include "core/TreeDocumentReader.h"
#include "platform/Time.h"

namespace brimlow {

using nlohmann::json;

namespace {

// One value of the document as the parser reports it.
struct Value {
  enum class Kind { Null, Boolean, Unsigned, Integer, Float, Text, Object, Array };
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsignedValue = 0;
  int64_t integerValue = 0;
  double floatValue = 0;
  // Set for Text only. It borrows the parser's string for the length of one event, and whoever
  // wants the text moves it out.
  std::string* text = nullptr;

  // A value that nests is followed by events of its own up to its end event, so it needs a level
  // on the frame stack.
  bool nests() const { return kind == Kind::Object || kind == Kind::Array; }
  bool isNumber() const {
    return kind == Kind::Unsigned || kind == Kind::Integer || kind == Kind::Float;
  }
  // The JSON library's name for the value's type, as its type errors give it.
  const char* typeName() const {
    switch (kind) {
      case Kind::Null:
        return "null";
      case Kind::Boolean:
        return "boolean";
      case Kind::Unsigned:
      case Kind::Integer:
      case Kind::Float:
        return "number";
      case Kind::Text:
        return "string";
      case Kind::Object:
        return "object";
      case Kind::Array:
        return "array";
    }
    return "null";
  }
};

// A field read as a text: absent, a text, or a value of another type (named for the error).
struct TextField {
  bool present = false;
  bool isText = false;
  std::string text;
  const char* typeName = "";

  // A null counts as present but not as a text: a null "name" becomes a recorded error, while a
  // missing one just reads as "". When a key is repeated, the last value wins.
  void set(const Value& value) {
    present = true;
    isText = value.kind == Value::Kind::Text;
    text = isText ? std::move(*value.text) : std::string();
    typeName = value.typeName();
  }
  // The text as the lenient metadata reader takes it: "" unless a text.
  const std::string& lenient() const { return text; }
};

// A field read as a whole number the way the strict reader takes it: absent and null give 0,
// a negative integer 0, a boolean 0 or 1, a fraction its whole part; any other type is an error.
struct CountField {
  uint64_t value = 0;
  const char* wrongType = nullptr;

  void set(const Value& value) {
    // A repeated key may bring a good value after a bad one, so the earlier error must go.
    wrongType = nullptr;
    switch (value.kind) {
      case Value::Kind::Null:
        this->value = 0;
        break;
      case Value::Kind::Boolean:
        this->value = value.boolean ? 1 : 0;
        break;
      case Value::Kind::Unsigned:
        this->value = value.unsignedValue;
        break;
      case Value::Kind::Integer:
        this->value = value.integerValue < 0 ? 0 : static_cast<uint64_t>(value.integerValue);
        break;
      case Value::Kind::Float:
        // 2.9 gives 2. The test keeps negative fractions away from the cast, which is undefined
        // for values of -1 and below.
        this->value = value.floatValue > 0 ? static_cast<uint64_t>(value.floatValue) : 0;
        break;
      default:
        this->value = 0;
        wrongType = value.typeName();
        break;
    }
  }
};

// "uid" and "gid" as the lenient reader takes them: a non-negative integer, else absent.
std::optional<uint64_t> ownerId(const Value& value) {
  // A float is not taken even when whole: 1000 is an owner, 1000.0 is absent. Whether the number
  // fits the system's type is checked in finishNode().
  if (value.kind == Value::Kind::Unsigned) return value.unsignedValue;
  if (value.kind == Value::Kind::Integer && value.integerValue >= 0) {
    return static_cast<uint64_t>(value.integerValue);
  }
  return std::nullopt;
}

// "mode" as the format's Go-style file mode of any number type, else absent.
std::optional<uint64_t> modeValue(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Unsigned:
      return value.unsignedValue;
    case Value::Kind::Integer:
      // A negative integer is not refused; it wraps to its two's-complement bits, from which
      // finishNode() picks those it knows.
      return static_cast<uint64_t>(value.integerValue);
    case Value::Kind::Float:
      return static_cast<uint64_t>(value.floatValue);
    default:
      return std::nullopt;
  }
}

// An estimate by capacity, with one byte more for the terminating zero: a capacity of 30 counts as
// 31, one of 15 or less as nothing.
size_t stringHeap(const std::string& text) {
  // Short texts live inside the string object itself.
  return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

}  // namespace

// Builds each node from the events of the tree reader (see the top of RestoreTree.h).
class RestoreTreeReader {
 public:
  // The tree is borrowed and must outlive the reader.
  explicit RestoreTreeReader(RestoreTree* tree) : tree_(tree) {}

  // --- the tree reader's events ---
  void restart() { tree_->nodes.clear(); }
  // The pending fields are reset so that nothing of the previous node leaks into this one. The
  // Node level opened here stays at the bottom of the stack until endNode(), which is why key()
  // and value() may use frames_.back() unchecked.
  void beginNode() {
    node_ = &tree_->nodes.emplace_back();
    pending_ = PendingNode();
    frames_.clear();
    open(Frame::Node);
  }
  void endNode() {
    frames_.clear();
    finishNode();
  }
  void null() { value(Value{}); }
  void boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Boolean;
    v.boolean = b;
    value(v);
  }
  void number_integer(json::number_integer_t n) {
    Value v;
    v.kind = Value::Kind::Integer;
    v.integerValue = n;
    value(v);
  }
  void number_unsigned(json::number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsignedValue = n;
    value(v);
  }
  void number_float(json::number_float_t d, const json::string_t&) {
    Value v;
    v.kind = Value::Kind::Float;
    v.floatValue = d;
    value(v);
  }
  void string(json::string_t& text) {
    Value v;
    v.kind = Value::Kind::Text;
    v.text = &text;
    value(v);
  }
  void start_object() {
    Value v;
    v.kind = Value::Kind::Object;
    value(v);
  }
  void start_array() {
    Value v;
    v.kind = Value::Kind::Array;
    value(v);
  }
  // The key is kept in the innermost level, where the value event that follows looks it up. Outer
  // levels keep their own.
  void key(json::string_t& name) { frames_.back().key = std::move(name); }
  // Objects and arrays need no telling apart here, because each start event opened exactly one
  // level.
  void end_object() { close(); }
  void end_array() { close(); }

 private:
  // Node and Stream are objects read by key, Content and Streams are arrays read by element, and
  // Skip swallows everything inside a value that is not wanted.
  enum class Frame { Skip, Node, Content, Streams, Stream };
  struct Level {
    Frame frame;
    std::string key;  // the key whose value comes next (objects only)
  };
  // The fields of the node being read that are settled only at its end.
  struct PendingNode {
    TextField name, type, subtree, linkTarget, linkTargetRaw, mtime;
    CountField links, inode, deviceId, device;
    std::optional<uint64_t> mode, uid, gid;
  };

  void open(Frame frame) { frames_.push_back(Level{frame, {}}); }

  // Keeps the stack in step with the document: a nesting value opens exactly one level, either its
  // own or a Skip level at the end, and any other value opens none. Since open() may reallocate
  // frames_, neither `level` nor the key passed from it may be used after that call.
  void value(const Value& v) {
    Level& level = frames_.back();
    switch (level.frame) {
      case Frame::Skip:
        break;
      case Frame::Node:
        if (nodeField(level.key, v)) return;
        break;
      case Frame::Content:
        // Elements that are not texts are passed over and do not count in contentCount_.
        if (v.kind == Value::Kind::Text) addContentId(*v.text);
        break;
      case Frame::Streams:
        if (v.kind == Value::Kind::Object) {
          // Cleared for each attribute, so that one without a "value" does not inherit the value
          // of the attribute before it.
          streamName_.clear();
          streamValue_.clear();
          open(Frame::Stream);
          return;
        }
        break;
      case Frame::Stream:
        if (level.key == "name") {
          streamName_ = v.kind == Value::Kind::Text ? std::move(*v.text) : std::string();
        } else if (level.key == "value") {
          streamValue_ = v.kind == Value::Kind::Text ? std::move(*v.text) : std::string();
        }
        break;
    }
    // For example, "name": {"x": 1} records the wrong type "object" for the name, and this Skip
    // level then keeps "x" from being taken for a field of the node.
    if (v.nests()) open(Frame::Skip);
  }

  // One field of the node being read; true when it opened a level of its own.
  bool nodeField(const std::string& key, const Value& v) {
    // A new text or number field needs its entry here or in kCounts, and a step in finishNode()
    // that carries it into the node.
    static const std::pair<const char*, TextField PendingNode::*> kTexts[] = {
        {"name", &PendingNode::name},
        {"type", &PendingNode::type},
        {"subtree", &PendingNode::subtree},
        {"linktarget", &PendingNode::linkTarget},
        {"linktarget_raw", &PendingNode::linkTargetRaw},
        {"mtime", &PendingNode::mtime},
    };
    static const std::pair<const char*, CountField PendingNode::*> kCounts[] = {
        {"links", &PendingNode::links},
        {"inode", &PendingNode::inode},
        {"device_id", &PendingNode::deviceId},
        {"device", &PendingNode::device},
    };
    for (const auto& [name, field] : kTexts) {
      if (key == name) {
        (pending_.*field).set(v);
        // False even for an object or array, so that value() opens the Skip level for it.
        return false;
      }
    }
    for (const auto& [name, field] : kCounts) {
      if (key == name) {
        (pending_.*field).set(v);
        return false;
      }
    }
    if (key == "mode") {
      pending_.mode = modeValue(v);
    } else if (key == "uid") {
      pending_.uid = ownerId(v);
    } else if (key == "gid") {
      pending_.gid = ownerId(v);
    } else if (key == "content") {
      // A repeated "content" replaces the earlier list instead of adding to it, and a value that
      // is no array leaves the list empty.
      node_->content_.clear();
      node_->contentCount_ = 0;
      if (v.kind == Value::Kind::Array) {
        open(Frame::Content);
        return true;
      }
    } else if (key == "extended_attributes") {
      node_->attributes_.clear();
      if (v.kind == Value::Kind::Array) {
        open(Frame::Streams);
        return true;
      }
    }
    return false;
  }

  // Packs the ids one after another, each behind a tag byte. A proper object id takes 33 bytes,
  // the tag and 32 binary ones. Any other text is kept as it stands rather than dropped, so the
  // count and order still match the document: "abc" takes 1 + 4 + 3 = 8 bytes.
  void addContentId(const std::string& id) {
    std::string& packed = node_->content_;
    std::array<uint8_t, 32> binary;
    if (isObjectId(id) && fromHex(id, binary.data(), binary.size())) {
      packed.push_back(RestoreNode::kHexId);
      packed.append(reinterpret_cast<const char*>(binary.data()), binary.size());
    } else {
      const auto length = static_cast<uint32_t>(id.size());
      packed.push_back(RestoreNode::kTextId);
      // The length is in the machine's own byte order and may lie at any offset, so it has to be
      // copied out, not read through a uint32_t pointer.
      packed.append(reinterpret_cast<const char*>(&length), sizeof length);
      packed.append(id);
    }
    ++node_->contentCount_;
  }

  void close() {
    // Read before the pop, which destroys the level.
    const Frame frame = frames_.back().frame;
    frames_.pop_back();
    if (frame == Frame::Stream) finishStream();
  }

  void finishStream() {
    // Every attribute comes back, whatever its namespace (the system refuses what it must); a
    // name the system cannot take is no attribute.
    if (streamName_.empty() || streamName_.find('\0') != std::string::npos) return;
    node_->attributes_.emplace_back(std::move(streamName_), base64Decode(streamValue_));
  }

  // Moves the pending fields into the node, once all its keys have been seen. Errors are only
  // noted here, so a bad field that nobody asks for does not spoil the node.
  void finishNode() {
    RestoreNode& node = *node_;
    PendingNode& p = pending_;
    auto text = [&](TextField& field, RestoreNode::Field which, std::string* out) {
      if (field.present && !field.isText) node.errors_.push_back({which, field.typeName});
      *out = std::move(field.text);
    };
    text(p.name, RestoreNode::Field::Name, &node.name_);
    text(p.type, RestoreNode::Field::Type, &node.type_);
    text(p.subtree, RestoreNode::Field::Subtree, &node.subtree_);

    Bytes raw;
    // The raw target wins over the plain one wherever it stands in the node. If it is absent, not
    // a text or decodes to nothing, "linktarget" is used; only then is a wrong type of
    // "linktarget" recorded.
    if (!p.linkTargetRaw.lenient().empty()) raw = base64Decode(p.linkTargetRaw.lenient());
    if (!raw.empty()) {
      node.linkTarget_.assign(raw.begin(), raw.end());
    } else {
      text(p.linkTarget, RestoreNode::Field::LinkTarget, &node.linkTarget_);
    }

    if (p.mtime.present && !p.mtime.isText) {
      node.errors_.push_back({RestoreNode::Field::Mtime, p.mtime.typeName});
    }
    // A text that cannot be parsed is no error; the node then simply has no time.
    node.hasTime_ = parseNodeTime(p.mtime.lenient(), &node.time_);

    auto count = [&](const CountField& field, RestoreNode::Field which, uint64_t* out) {
      if (field.wrongType) node.errors_.push_back({which, field.wrongType});
      *out = field.value;
    };
    count(p.links, RestoreNode::Field::Links, &node.links_);
    count(p.inode, RestoreNode::Field::Inode, &node.inode_);
    count(p.deviceId, RestoreNode::Field::DeviceId, &node.deviceId_);
    // Unlike the three counts above, a wrong type here gives 0 and leaves no error behind.
    node.device_ = p.device.wrongType ? 0 : p.device.value;

    if (p.mode) {
      const uint64_t mode = *p.mode;
      // The permission bits keep their place, while the three special flags sit elsewhere in the
      // stored mode and are translated one by one: 0755 with the setuid flag becomes 04755.
      uint32_t bits = static_cast<uint32_t>(mode & 0777);
      if (mode & kNodeModeSetuid) bits |= S_ISUID;
      if (mode & kNodeModeSetgid) bits |= S_ISGID;
      if (mode & kNodeModeSticky) bits |= S_ISVTX;
      node.hasPermissions_ = true;
      node.permissions_ = bits;
    }
    // The highest 32-bit value means "leave unchanged" to chown, so 4294967294 is the largest id
    // taken; anything above leaves the node's owner unset.
    if (p.uid && *p.uid < static_cast<uint32_t>(-1)) node.uid_ = static_cast<uid_t>(*p.uid);
    if (p.gid && *p.gid < static_cast<uint32_t>(-1)) node.gid_ = static_cast<gid_t>(*p.gid);
    // Growth by appending leaves spare capacity, which heapBytes() would charge to the store's
    // budget.
    node.content_.shrink_to_fit();
  }

  RestoreTree* tree_;
  // The node between beginNode() and endNode(), owned by the tree.
  RestoreNode* node_ = nullptr;
  PendingNode pending_;
  std::string streamName_;
  std::string streamValue_;
  std::vector<Level> frames_;
};

// A time without a zone is taken as UTC. On failure `out` is left untouched.
bool parseNodeTime(std::string_view text, struct timespec* out) {
  const std::optional<struct timespec> moment =
      platform::parseRfc3339(text, platform::MissingZone::Utc);
  if (!moment) return false;
  *out = *moment;
  return true;
}

// Throws the JSON library's own type error (id 302), so callers that treat JSON exceptions as
// damaged data need no case for these nodes. An "inode" given as "7" yields "type must be number,
// but is string".
void RestoreNode::check(Field field) const {
  for (const FieldError& error : errors_) {
    if (error.field != field) continue;
    const bool number = field == Field::Links || field == Field::Inode || field == Field::DeviceId;
    throw json::type_error::create(
        302, std::string(number ? "type must be number, but is " : "type must be string, but is ") +
                 error.typeName,
        static_cast<const json*>(nullptr));
  }
}

const std::string& RestoreNode::storedName() const { return strict(Field::Name, name_); }
const std::string& RestoreNode::type() const { return strict(Field::Type, type_); }
const std::string& RestoreNode::subtree() const { return strict(Field::Subtree, subtree_); }
const std::string& RestoreNode::linkTarget() const {
  return strict(Field::LinkTarget, linkTarget_);
}
bool RestoreNode::lastWriteTime(struct timespec* out) const {
  if (!strict(Field::Mtime, hasTime_)) return false;
  *out = time_;
  return true;
}
uint64_t RestoreNode::links() const { return strict(Field::Links, links_); }
uint64_t RestoreNode::inode() const { return strict(Field::Inode, inode_); }
uint64_t RestoreNode::deviceId() const { return strict(Field::DeviceId, deviceId_); }

// Counts capacities rather than sizes, since that is what the node really occupies beyond its own
// object.
size_t RestoreNode::heapBytes() const {
  size_t bytes = stringHeap(name_) + stringHeap(type_) + stringHeap(subtree_) +
                 stringHeap(linkTarget_) + stringHeap(content_) +
                 errors_.capacity() * sizeof(FieldError) +
                 attributes_.capacity() * sizeof(attributes_.front());
  for (const auto& [name, value] : attributes_) bytes += stringHeap(name) + value.capacity();
  return bytes;
}

size_t RestoreTree::memoryBytes() const {
  // Each node is a piece of its own here (with the allocator's header), plus the index of the
  // pieces.
  size_t bytes = sizeof(RestoreTree) + nodes.size() * (sizeof(RestoreNode) + 16 + sizeof(void*));
  for (const RestoreNode& node : nodes) bytes += node.heapBytes();
  return bytes;
}

// On false the tree may still hold the nodes read before the failure. Only JSON exceptions are
// turned into false; others, such as running out of memory, pass through.
bool readRestoreTree(const uint8_t* text, size_t size, RestoreTree* tree) {
  tree->nodes.clear();
  RestoreTreeReader reader(tree);
  try {
    return readTreeDocument(text, size, reader).ok();
  } catch (const json::exception&) {
    return false;
  }
}

RestoreTree restoreTreeFromJson(const json& tree) {
  RestoreTree out;
  // Goes through text so that both ways in share one reader. dump() throws on a string that is not
  // valid UTF-8, and that reaches the caller.
  const std::string text = tree.dump();
  readRestoreTree(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &out);
  return out;
}

RestoreNode restoreNodeFromJson(const json& node) {
  if (!node.is_object()) return RestoreNode();
  // Read as the one node of a tree, so that a node given alone reads as it does in its tree.
  const std::string text = "{\"nodes\":[" + node.dump() + "]}";
  RestoreTree tree;
  readRestoreTree(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &tree);
  return tree.nodes.empty() ? RestoreNode() : std::move(tree.nodes.front());
}

// Called once for each place a tree is met. A tree already held only gains a place; one that does
// not fit is not kept, and take() gives null for it.
void RestoreTreeStore::offer(const std::string& treeId,
                             const std::shared_ptr<const RestoreTree>& tree) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(treeId);
  if (it != held_.end()) {
    ++it->second.places;
    return;
  }
  const size_t bytes = tree->memoryBytes() + treeId.size() + 64;
  // A tree larger than the whole budget is still held, but one at a time and outside used_. With a
  // budget of 4 MiB, a tree of 5 MiB leaves used_ as it was, and a second such tree is refused
  // until the first is gone.
  if (bytes > budget_) {
    if (oversized_) return;
    oversized_ = treeId;
  } else if (used_ + bytes > budget_) {
    return;
  } else {
    used_ += bytes;
  }
  held_.emplace(treeId, Held{tree, bytes, 1});
}

// Gives up one place: a tree offered three times is dropped at the third take. The returned
// pointer keeps the tree alive after its entry is erased.
std::shared_ptr<const RestoreTree> RestoreTreeStore::take(const std::string& treeId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(treeId);
  if (it == held_.end()) return nullptr;
  std::shared_ptr<const RestoreTree> tree = it->second.tree;
  if (--it->second.places == 0) {
    // The oversized tree was never added to used_, so its bytes must not be taken off; clearing
    // the name makes room for the next one.
    if (treeId == oversized_) {
      oversized_.reset();
    } else {
      used_ -= it->second.bytes;
    }
    held_.erase(it);
  }
  return tree;
}

uint64_t RestoreTreeStore::heldBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // at() finds the entry because oversized_ names a held tree whenever the lock is free.
  return used_ + (oversized_ ? held_.at(*oversized_).bytes : 0);
}

}  // namespace brimlow
