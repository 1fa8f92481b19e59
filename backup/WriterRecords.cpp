#include "backup/WriterRecords.h"

#include <algorithm>
#include <utility>

namespace brimlow {
namespace {

// Room for one more element; grows geometrically (reserving size + 1 would move every element
// on every append).
template <typename T>
void reserveOneMore(std::vector<T>& items) {
  if (items.size() == items.capacity()) items.reserve(std::max<size_t>(16, items.size() * 2));
}

}  // namespace

ResticError hashBlobError() {
  return ResticError(InternalError, "Failed to hash blob", "SHA-256 unavailable");
}

Bytes PreparedBlob::takeStored() {
  if (!ciphertext) return std::move(stored);
  Bytes out;
  out.reserve(static_cast<size_t>(storedLength()));
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), ciphertext.bytes().begin(), ciphertext.bytes().end());
  out.insert(out.end(), tag.begin(), tag.end());
  ciphertext.reset();
  return out;
}

bool packWouldOutgrow(const PackRecords& pack, uint64_t storedLength) {
  // Equal to the target does not flush; an empty pack takes any blob, however large.
  return pack.targetSize != 0 && !pack.blobs.empty() &&
         pack.bodySize + storedLength > pack.targetSize;
}

void PackRecords::record(PendingBlob blob, uint64_t storedLength) {
  // A failed allocation cannot leave a blob half recorded: the list grows first, then the
  // position is inserted (the only step left that can throw), and the push into reserved room
  // cannot fail.
  const std::string key = positionKey(blob.id, blob.type);
  reserveOneMore(blobs);
  positions.emplace(key, static_cast<uint32_t>(blobs.size()));
  blob.offset = bodySize;
  blob.length = storedLength;
  blobs.push_back(std::move(blob));
  bodySize += storedLength;
}

void PackRecords::clearRecords() {
  bodySize = 0;
  blobs.clear();
  positions.clear();
}

const PendingBlob* PackRecords::find(const std::string& id, const BlobType& type) const {
  auto it = positions.find(positionKey(id, type));
  if (it == positions.end()) return nullptr;
  return &blobs[it->second];
}

Bytes PendingPack::body() const {
  Bytes out;
  out.reserve(static_cast<size_t>(bodySize));
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

void PendingPack::clear() {
  pieces.clear();
  clearRecords();
}

PendingBlob pendingBlobOf(const PreparedBlob& blob) {
  PendingBlob pending;
  pending.id = blob.id;
  pending.type = blob.type;
  pending.rawId = blob.rawId;
  pending.uncompressedLength = blob.uncompressedLength;
  return pending;
}

std::string appendSealedBlob(PendingPack& pack, PreparedBlob blob) {
  const uint64_t storedLength = blob.storedLength();
  reserveOneMore(pack.pieces);
  pack.record(pendingBlobOf(blob), storedLength);
  pack.pieces.push_back(blob.takeStored());
  return std::move(blob.id);
}

std::vector<BufferPool::SizeClass> backupChunkBudget(unsigned processors) {
  const uint32_t cpus = std::clamp(processors, 1u, 8u);
  // Every buffer of the two larger sizes, the reserve included.
  const bool spare = cpus >= 4;
  const uint32_t typical = (spare ? 2 * cpus : 7u) + 1;
  const uint32_t large = (spare ? cpus : 3u) + 1;
  // Huge pages where the chunks fill them: a typical buffer is one huge page, and the chunks
  // in it (from the chunker's minimum up to the typical size, hundreds of them per buffer over
  // a backup) come to fill it whole; a chunk reaches a large buffer only once it holds more
  // than the typical size, so that much of it is filled each time.
  return {
      {kSmallChunkCapacity, 128, 1},
      {kMediumChunkCapacity, 4 * cpus, 1},
      {kTypicalChunkCapacity, typical - typical / 2, typical / 2, kTypicalChunkCapacity},
      {kLargeChunkCapacity, large - large / 2, large / 2, kTypicalChunkCapacity},
  };
}

}  // namespace brimlow
