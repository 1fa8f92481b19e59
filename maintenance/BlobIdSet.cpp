#include "maintenance/BlobIdSet.h"

#include <cstring>

namespace brimlow {
namespace {

constexpr RawBlobId kFree{};
constexpr size_t kFirstCapacity = 64;

bool isFree(const RawBlobId& id) { return id == kFree; }

}  // namespace

size_t BlobIdSet::slotOf(const RawBlobId& id) const {
  // The ids are SHA-256 digests, so their first bytes are as good as any hash of them; the
  // multiplication spreads ids that a hostile tree made alike in those bytes.
  uint64_t head = 0;
  std::memcpy(&head, id.data(), sizeof(head));
  uint64_t tail = 0;
  std::memcpy(&tail, id.data() + 24, sizeof(tail));
  return static_cast<size_t>((head ^ (tail * 0x9e3779b97f4a7c15ULL)) & (slots_.size() - 1));
}

bool BlobIdSet::contains(const RawBlobId& id) const {
  if (isFree(id)) return hasZero_;
  if (slots_.empty()) return false;
  for (size_t slot = slotOf(id);; slot = (slot + 1) & (slots_.size() - 1)) {
    if (slots_[slot] == id) return true;
    if (isFree(slots_[slot])) return false;
  }
}

bool BlobIdSet::insert(const RawBlobId& id) {
  if (isFree(id)) {
    if (hasZero_) return false;
    hasZero_ = true;
    ++size_;
    return true;
  }
  if (2 * (size_ + 1) > slots_.size()) grow();
  for (size_t slot = slotOf(id);; slot = (slot + 1) & (slots_.size() - 1)) {
    if (slots_[slot] == id) return false;
    if (isFree(slots_[slot])) {
      slots_[slot] = id;
      ++size_;
      return true;
    }
  }
}

void BlobIdSet::grow() {
  std::vector<RawBlobId> old(slots_.empty() ? kFirstCapacity : 2 * slots_.size(), kFree);
  old.swap(slots_);
  for (const RawBlobId& id : old) {
    if (isFree(id)) continue;
    size_t slot = slotOf(id);
    while (!isFree(slots_[slot])) slot = (slot + 1) & (slots_.size() - 1);
    slots_[slot] = id;
  }
}

}  // namespace brimlow
