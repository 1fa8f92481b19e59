#pragma once
// The trees of one restore in the compact form the restore works from: for each node only what
// the restore uses (its name, type, subtree or link target, content ids, hard-link identity and
// the metadata it gives back), read from the tree's text as a stream of parser events instead of
// a whole parsed document, which for a real folder takes many times the memory and most of the
// time of reading it. A node holds what the document read whole gives: for a key given twice
// the later value counts, and a field the restore reads strictly (name, type, subtree, link
// target, mtime, links, inode, device_id) whose value has the wrong JSON type raises the JSON
// library's type error where the restore reads it, not when the tree is read; metadata fields
// of the wrong type count as absent. Elements of "nodes" that are not objects are left out.
//
// RestoreTreeStore holds the trees read ahead of the walk, up to a budget of bytes.
//
// Thread safety: a tree is immutable once read and may be shared between threads; the store
// is thread-safe.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Bytes.h"

namespace brimlow {

// The instant of a node time as platform::parseRfc3339 reads it (dates before 1970 included,
// the first nine fraction digits kept); false for a text it refuses.
bool parseNodeTime(std::string_view text, struct timespec* out);

// One node of a tree, as the restore needs it.
class RestoreNode {
 public:
  // The fields read strictly: reading one whose stored value had another JSON type raises the
  // type error the document read whole would have raised.
  enum class Field : uint8_t { Name, Type, Subtree, LinkTarget, Mtime, Links, Inode, DeviceId };

  const std::string& storedName() const;  // "name" as stored (escaped)
  const std::string& type() const;        // "type"
  // Whether "type" is exactly "file", read leniently (another JSON type is not "file").
  bool isFile() const { return type_ == "file"; }
  const std::string& subtree() const;     // "subtree"
  // The link target: the bytes of "linktarget_raw" when present and decodable, else
  // "linktarget" (the latter read strictly).
  const std::string& linkTarget() const;
  // "mtime" read strictly: whether it is a time the format can hold, and that time.
  bool lastWriteTime(struct timespec* out) const;
  // "links", "inode", "device_id" as whole numbers (absent, null and negative give 0).
  uint64_t links() const;
  uint64_t inode() const;
  uint64_t deviceId() const;
  // "device", the device number of a device node, read leniently (0 when absent or not a
  // number).
  uint64_t device() const { return device_; }

  // The content: data blob ids in file order (only the elements that were texts).
  size_t contentCount() const { return contentCount_; }
  template <typename F>
  void forEachContentId(F&& visit) const;

  // Metadata, read leniently (absent when of another type).
  bool hasTime() const { return hasTime_; }
  const struct timespec& time() const { return time_; }
  bool hasPermissions() const { return hasPermissions_; }
  uint32_t permissions() const { return permissions_; }  // st_mode bits incl. setuid/setgid/sticky
  uid_t uid() const { return uid_; }                     // uid_t(-1) when absent
  gid_t gid() const { return gid_; }                     // gid_t(-1) when absent
  // The "extended_attributes" (full name, value), in stored order; items without a name, or
  // whose name holds NUL, are left out.
  const std::vector<std::pair<std::string, Bytes>>& attributes() const { return attributes_; }

  // Bytes this node takes beyond sizeof(RestoreNode).
  size_t heapBytes() const;

 private:
  friend class RestoreTreeReader;
  struct FieldError {
    Field field;
    const char* typeName;
  };
  // Raises the type error of `field` if it had one.
  void check(Field field) const;
  template <typename T>
  const T& strict(Field field, const T& value) const {
    if (!errors_.empty()) check(field);
    return value;
  }

  std::string name_;
  std::string type_;
  std::string subtree_;
  std::string linkTarget_;
  // Each id as kHexId and its 32 bytes when it is 64 lowercase hex digits, else as kTextId,
  // its length (4 bytes) and its text.
  static constexpr char kHexId = 0;
  static constexpr char kTextId = 1;
  std::string content_;
  std::vector<std::pair<std::string, Bytes>> attributes_;
  std::vector<FieldError> errors_;
  struct timespec time_ {};
  uint64_t links_ = 0;
  uint64_t inode_ = 0;
  uint64_t deviceId_ = 0;
  uint64_t device_ = 0;
  uint32_t contentCount_ = 0;
  uint32_t permissions_ = 0;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
  bool hasTime_ = false;
  bool hasPermissions_ = false;
};

struct RestoreTree {
  // In pieces rather than one array: a folder of many thousand entries would otherwise need
  // its array twice over, or three times, while it grows. Nodes never move once read, so the
  // restore may point at them.
  std::deque<RestoreNode> nodes;
  // Bytes the tree takes in memory, for budgets.
  size_t memoryBytes() const;
};

// Reads a tree document strictly (no comments, nothing after the value). False, with `*tree`
// unspecified, when the text is not JSON, its root is not an object or its "nodes" is neither
// an array nor null/absent (an empty tree): the repository's own reader then has the answer.
bool readRestoreTree(const uint8_t* text, size_t size, RestoreTree* tree);
// The same for a document the repository has parsed already.
RestoreTree restoreTreeFromJson(const nlohmann::json& tree);
// One node given as a parsed document (a value that is not an object gives an empty node).
RestoreNode restoreNodeFromJson(const nlohmann::json& node);

// The trees read ahead of the walk: each is offered once per place it appears at and taken once
// per place, and kept between the two while the bytes of all trees held stay within the budget.
// Besides those, one tree larger than the whole budget is kept at a time: a folder of a few
// hundred thousand entries is then decoded once, not once ahead and again for the walk, and the
// walk needs that much memory for it anyway. Any other tree over the budget is read again when
// the walk reaches it. Thread-safe.
class RestoreTreeStore {
 public:
  explicit RestoreTreeStore(uint64_t budget) : budget_(budget) {}

  // One more place for `treeId`; `tree` is kept if it is not held already and fits.
  void offer(const std::string& treeId, const std::shared_ptr<const RestoreTree>& tree);
  // The tree for one place, null when not held; the last place lets go of it.
  std::shared_ptr<const RestoreTree> take(const std::string& treeId);
  // The bytes of every tree held, the one over the budget included.
  uint64_t heldBytes() const;

 private:
  struct Held {
    std::shared_ptr<const RestoreTree> tree;
    size_t bytes = 0;
    uint32_t places = 0;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Held> held_;
  uint64_t budget_;
  uint64_t used_ = 0;
  // The one tree over the whole budget held, if any; its bytes are not in used_.
  std::optional<std::string> oversized_;
};

template <typename F>
void RestoreNode::forEachContentId(F&& visit) const {
  static const char* const kHex = "0123456789abcdef";
  std::string id;
  for (size_t at = 0; at < content_.size();) {
    const char marker = content_[at++];
    id.clear();
    if (marker == kHexId) {
      for (size_t i = 0; i < 32; ++i) {
        const auto byte = static_cast<unsigned char>(content_[at + i]);
        id.push_back(kHex[byte >> 4]);
        id.push_back(kHex[byte & 15]);
      }
      at += 32;
    } else {
      uint32_t length = 0;
      std::memcpy(&length, content_.data() + at, sizeof length);
      at += sizeof length;
      id.assign(content_, at, length);
      at += length;
    }
    visit(static_cast<const std::string&>(id));
  }
}

}  // namespace brimlow
