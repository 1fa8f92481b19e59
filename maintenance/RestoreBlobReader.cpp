#include "maintenance/RestoreBlobReader.h"


#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "backup/Chunker.h"
#include "core/BlobDecoding.h"
#include "core/BlobTypes.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/RepositoryTypes.h"
#include "core/ResticRepository.h"
#include "core/TreeDocumentReader.h"
#include "maintenance/RestoreTree.h"
#include "platform/FileSystem.h"
#include "platform/System.h"

namespace brimlow {
namespace {

// Small blobs lie side by side in their pack in the order the backup wrote them, which is the
// order the restore takes them in: a folder of small files is one small blob after another. One
// read of a window of the pack serves the blobs that follow too, instead of a system call for
// each. Pack files never change once written, so what a window holds stays true.
constexpr size_t kReadAheadWindow = 131072;  // 128 KiB
constexpr size_t kReadAheadBlobMax = 16384;

struct ReadAhead {
  std::weak_ptr<const void> pack;  // the open pack the window was read from
  uint64_t start = 0;
  size_t size = 0;
  std::unique_ptr<uint8_t[]> bytes;

  template <typename Pack>
  bool holds(const std::shared_ptr<Pack>& file, uint64_t offset, size_t length) const {
    return size != 0 && !pack.owner_before(file) && !file.owner_before(pack) && !pack.expired() &&
           offset >= start && length <= size && offset - start <= size - length;
  }
};

// One thread's read-ahead window (the blob buffers come from the pool).
struct ThreadState {
  ReadAhead window;
};

ThreadState& threadState() {
  thread_local ThreadState state;
  return state;
}

// `length` stored bytes at `offset` of the open pack, small ones through the thread's window.
template <typename Pack>
bool readStored(ThreadState& state, const std::shared_ptr<Pack>& pack, uint64_t offset,
                uint8_t* out, size_t length) {
  ReadAhead& window = state.window;
  if (length > kReadAheadBlobMax || pack->size <= offset || pack->size - offset < length) {
    return pack->file->readAt(offset, out, length) == 0;
  }
  if (!window.holds(pack, offset, length)) {
    if (!window.bytes) window.bytes = std::make_unique_for_overwrite<uint8_t[]>(kReadAheadWindow);
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kReadAheadWindow, pack->size - offset));
    window.size = 0;
    if (pack->file->readAt(offset, window.bytes.get(), size) != 0) {
      return pack->file->readAt(offset, out, length) == 0;
    }
    window.pack = pack;
    window.start = offset;
    window.size = size;
  }
  std::memcpy(out, window.bytes.get() + (offset - window.start), length);
  return true;
}

// What a kept copy costs the shared budget: its bytes, and the vector, its shared control block
// and the allocator's header around them, which a blob of a few bytes outweighs many times.
uint64_t keptCost(uint64_t size) { return size + 64; }

// Gives the pooled buffer room for `size` bytes. Its length on arrival is its last holder's;
// setting it to each blob's length would zero the new part again for nearly every blob, so it
// only ever grows (to the longest blob it held, so that untouched pages stay unused) and the
// reader keeps its own count of the bytes in use.
void fitBuffer(PooledBuffer& buffer, size_t size) {
  if (buffer.bytes().size() < size) buffer.bytes().resize(size);
}

}  // namespace

unsigned defaultRestoreWorkerCount() {
  // Writing files waits on the disk as much as on the processor, so even a small machine keeps
  // a few workers busy; beyond eight, the blob loading and the file system's own locks gain
  // little.
  return std::clamp(platform::availableProcessors(), 4u, 8u);
}

std::vector<BufferPool::SizeClass> readBufferBudget(unsigned processors, unsigned workers) {
  const uint32_t cpus = std::clamp(processors, 1u, 8u);
  const uint32_t loaders = std::clamp(workers, 1u, 16u);
  // The format's chunker cuts chunks of 512 KiB to 8 MiB, most of them below 2 MiB and nearly
  // all below 4 MiB; each size below holds one of them stored, with its nonce and tag and room
  // for a compressed form a little longer than the chunk. Every worker writing a large file
  // holds one stored chunk while it writes it out (a compressed one is stored in a smaller size
  // than its plaintext, which may come from the reserve): with fewer buffers of a chunk's size
  // than workers, the workers wait on each other instead of writing, so the common size has one
  // per worker. The larger sizes are rarer and keep fewer, which bounds the memory a restore of
  // large chunks takes.
  constexpr uint64_t kOverhead = 65536;
  constexpr uint64_t kLargest = Chunker::kMaxSize + kOverhead;
  return {
      {65536, 8 * cpus, 8},
      {524288, 2 * cpus, 4},
      {2097152 + kOverhead, loaders, std::max(2u, loaders / 2)},
      {4194304 + kOverhead, std::max(1u, loaders / 2), 2},
      {kLargest, 1 + cpus / 4, 2},
  };
}

RestoreBlobReader::RestoreBlobReader(const ResticRepository& repository, uint64_t sharedBudget,
                                     unsigned workers)
    : RestoreBlobReader(repository, sharedBudget,
                        readBufferBudget(platform::availableProcessors(),
                                         workers ? workers : defaultRestoreWorkerCount())) {}

RestoreBlobReader::RestoreBlobReader(const ResticRepository& repository, uint64_t sharedBudget,
                                     std::vector<BufferPool::SizeClass> readBuffers)
    : repository_(repository),
      budget_(sharedBudget),
      readBuffers_(std::move(readBuffers)),
      packs_(repository, kOpenPackLimit) {}

void RestoreBlobReader::expectUses(std::unordered_map<std::string, uint32_t> uses) {
  std::lock_guard<std::mutex> lock(mutex_);
  shared_.clear();
  candidates_.clear();
  for (auto& [id, count] : uses) {
    if (count > 1) {
      shared_.emplace(id, Shared{nullptr, count});
      candidates_.insert(id);
    }
  }
}

uint64_t RestoreBlobReader::sharedHits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hits_;
}

ResticResult<RestoreBlobView> RestoreBlobReader::load(const std::string& blobId) {
  const bool candidate = candidates_.count(blobId) != 0;
  if (candidate) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = shared_.find(blobId);
    if (it != shared_.end() && it->second.bytes) {
      RestoreBlobView view{it->second.bytes->data(), it->second.bytes->size(), it->second.bytes, {}};
      ++hits_;
      if (it->second.remaining <= 1) {
        total_ -= keptCost(it->second.bytes->size());
        shared_.erase(it);
      } else {
        --it->second.remaining;
      }
      return view;
    }
  }
  RestoreBlobView view;
  const VoidResult read = readBlob(blobId, kBlobTypeData, &view);
  if (!read.ok) return read.error;
  if (candidate) keepIfNeeded(blobId, &view);
  return view;
}

void RestoreBlobReader::keepIfNeeded(const std::string& blobId, RestoreBlobView* view) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = shared_.find(blobId);
    if (it == shared_.end()) return;
    if (it->second.bytes || it->second.copying || it->second.remaining <= 1 ||
        total_ + keptCost(view->size) > budget_) {
      // Kept already (or being kept) by another thread, the last use, or over the budget (the
      // later uses then read the blob again: correct, only slower).
      if (it->second.remaining <= 1 && !it->second.copying) {
        if (it->second.bytes) total_ -= keptCost(it->second.bytes->size());
        shared_.erase(it);
      } else if (it->second.remaining > 0) {
        --it->second.remaining;
      }
      return;
    }
    it->second.copying = true;
    total_ += keptCost(view->size);
  }
  // The copy is made without the lock: other threads' loads need not wait for it.
  if (!view->shared) {
    view->shared = std::make_shared<const Bytes>(view->data, view->data + view->size);
    view->data = view->shared->data();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = shared_.find(blobId);
  if (it == shared_.end() || it->second.remaining <= 1) {
    // Its other uses came while the copy was made.
    total_ -= keptCost(view->size);
    if (it != shared_.end()) shared_.erase(it);
    return;
  }
  it->second.copying = false;
  it->second.bytes = view->shared;
  --it->second.remaining;
}

namespace {

// The error of a tree text the restore's reader refused: the verdict every reader of trees
// gives (core/TreeDocumentReader.h).
ResticError treeTextError(const uint8_t* text, size_t size, const std::string& treeId) {
  TreeDocumentResult verdict;
  try {
    verdict = readTreeDocumentNodes(text, size, {}, [](nlohmann::json&) {});
  } catch (const nlohmann::json::exception& e) {
    return makeCorruptError("Tree blob not valid JSON", treeId + ": " + e.what());
  }
  if (!verdict.ok()) return treeDocumentError(verdict, treeId);
  return makeCorruptError("Tree blob not valid JSON", treeId);
}

}  // namespace

ResticResult<std::shared_ptr<const RestoreTree>> RestoreBlobReader::loadTree(
    const std::string& treeId) {
  RestoreBlobView view;
  const VoidResult read = readBlob(treeId, kBlobTypeTree, &view);
  if (!read.ok) return read.error;
  // A tree's plaintext is its JSON text; one in the envelope of the repository's other
  // documents is unwrapped as ResticRepository::readTreeText unwraps it.
  const uint8_t* text = view.data;
  size_t size = view.size;
  Bytes unwrapped;
  if (size == 0 || (text[0] != '{' && text[0] != '[')) {
    ResticResult<Bytes> json = decodeRepositoryJson(Bytes(text, text + size), treeId);
    if (!json.ok) return json.error;
    unwrapped = std::move(json.value);
    text = unwrapped.data();
    size = unwrapped.size();
  }
  auto tree = std::make_shared<RestoreTree>();
  if (!readRestoreTree(text, size, tree.get())) return treeTextError(text, size, treeId);
  return std::shared_ptr<const RestoreTree>(std::move(tree));
}

VoidResult RestoreBlobReader::readBlob(const std::string& blobId, const char* preferredType,
                                       RestoreBlobView* view) const {
  // The repository's own walk of the index: its order, its log lines, its errors.
  return repository_.readFromLocations(blobId, preferredType, [&](const BlobLocation& location) {
    return readAt(blobId, location, view);
  });
}

VoidResult RestoreBlobReader::readAt(const std::string& blobId, const BlobLocation& location,
                                     RestoreBlobView* view) const {
  const ResticResult<std::string> path = repository_.blobPackPath(blobId, location);
  if (!path.ok) return path.error;
  int openError = 0;
  const std::shared_ptr<const OpenPackFiles::Pack> pack = packs_.open(location.packId, &openError);
  if (!pack) return makeFileError("Unable to open file", path.value, openError);
  // A pack whose size the open file could not tell is read as far as it goes.
  if (pack->sized) {
    const VoidResult within = ResticRepository::blobWithinPack(blobId, location, pack->size);
    if (!within.ok) return within;
  }
  const auto length = static_cast<size_t>(location.length);
  // Each buffer is waited for, not allocated: the pool holds the restore's read memory. (The
  // pool is never closed under a restore; were it, the empty buffer would still hold the blob,
  // in memory of its own.)
  PooledBuffer stored = readBuffers_.acquire(length);
  fitBuffer(stored, length);
  if (!readStored(threadState(), pack, location.offset, stored.data(), length)) {
    return ResticError(IoError, "Failed to read file", path.value);
  }
  PooledBuffer plaintext;
  const BlobRoom room = [&](size_t expected) -> Bytes& {
    // Holding the stored blob, the plaintext's buffer may come out of the reserve: a worker
    // with a blob in hand never waits for the others to let go of theirs.
    plaintext = readBuffers_.acquire(expected, [] { return true; });
    return plaintext.bytes();
  };
  const ResticResult<BlobPlaintext> decoded =
      decodeBlobInPlace(repository_.masterKey, stored.data(), length,
                        {blobId, location.uncompressedLength, std::nullopt}, room);
  if (!decoded.ok) return decoded.error;
  view->shared.reset();
  view->data = decoded.value.data;
  view->size = decoded.value.size;
  view->held = decoded.value.inRoom ? std::move(plaintext) : std::move(stored);
  return VoidResult::success();
}

}  // namespace brimlow
