#pragma once
// A set of blob ids held as their 32 raw bytes in one open-addressing table (linear probing,
// at most half full), for walks that must remember millions of ids: 64 bytes an id or less,
// where a set of hex texts takes several times that.
//
// Not thread-safe: callers that share one guard it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "maintenance/TreeReferences.h"

namespace brimlow {

class BlobIdSet {
 public:
  // True when `id` was not in the set before.
  bool insert(const RawBlobId& id);
  bool contains(const RawBlobId& id) const;
  size_t size() const { return size_; }

 private:
  size_t slotOf(const RawBlobId& id) const;
  void grow();

  // An all-zero id marks a free slot, so that id itself is kept aside.
  std::vector<RawBlobId> slots_;
  size_t size_ = 0;
  bool hasZero_ = false;
};

}  // namespace brimlow
