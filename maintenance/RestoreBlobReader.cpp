#include "maintenance/RestoreBlobReader.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zstd.h>

#include "backup/Chunker.h"
#include "core/BlobTypes.h"
#include "core/Encoding.h"
#include "core/MasterKey.h"
#include "core/RepositoryTypes.h"
#include "core/ResticRepository.h"
#include "core/SecretWipe.h"
#include "core/ZstdDecompression.h"
#include "maintenance/RestoreTree.h"
#include "platform/FileSystem.h"
#include "platform/System.h"

namespace brimlow {
namespace {

constexpr size_t kNonceSize = 16;
constexpr size_t kTagSize = 16;
constexpr size_t kHalfKeySize = 16;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct DecoderDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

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

// One thread's reusable state: the cipher and decoder contexts and the read-ahead window (the
// blob buffers come from the pool).
struct ThreadState {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> cipher;
  std::unique_ptr<ZSTD_DCtx, DecoderDeleter> decoder;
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

EVP_MAC* poly1305() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

// Zeroes key material when it goes out of scope.
struct OneTimeKey {
  uint8_t bytes[32] = {};
  ~OneTimeKey() { wipeSecret(bytes, sizeof bytes); }
};

// Poly1305-AES of the ciphertext under (k, r) and the nonce, compared with the stored tag:
// the one-time key is r (clamped) followed by AES-128_k(nonce).
bool macMatches(EVP_CIPHER_CTX* cipher, const uint8_t* k, const uint8_t* r, const uint8_t* nonce,
                const uint8_t* ciphertext, size_t length, const uint8_t* storedTag) {
  OneTimeKey key;
  std::memcpy(key.bytes, r, kHalfKeySize);
  for (size_t i : {3, 7, 11, 15}) key.bytes[i] &= 0x0f;
  for (size_t i : {4, 8, 12}) key.bytes[i] &= 0xfc;
  int written = 0;
  if (EVP_EncryptInit_ex(cipher, EVP_aes_128_ecb(), nullptr, k, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher, 0) != 1 ||
      EVP_EncryptUpdate(cipher, key.bytes + kHalfKeySize, &written, nonce,
                        static_cast<int>(kNonceSize)) != 1 ||
      written != static_cast<int>(kNonceSize)) {
    return false;
  }
  EVP_MAC* algorithm = poly1305();
  if (algorithm == nullptr) return false;
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> mac(EVP_MAC_CTX_new(algorithm));
  static const uint8_t kEmpty = 0;
  uint8_t tag[kTagSize];
  size_t tagLength = 0;
  if (!mac || EVP_MAC_init(mac.get(), key.bytes, sizeof key.bytes, nullptr) != 1 ||
      EVP_MAC_update(mac.get(), length ? ciphertext : &kEmpty, length) != 1 ||
      EVP_MAC_final(mac.get(), tag, &tagLength, kTagSize) != 1 || tagLength != kTagSize) {
    return false;
  }
  return CRYPTO_memcmp(tag, storedTag, kTagSize) == 0;
}

// Authenticates the stored blob (nonce, ciphertext, tag) and decrypts the ciphertext in place.
// Both assignments of the MAC key's halves are accepted, as the repository's own decryption
// accepts them.
bool decryptInPlace(ThreadState& state, const MasterKey& key, uint8_t* stored, size_t size) {
  if (key.encryptionKey.size() != 32 || key.macKey.size() != 32 || size < kNonceSize + kTagSize) {
    return false;
  }
  if (!state.cipher) state.cipher.reset(EVP_CIPHER_CTX_new());
  if (!state.cipher) return false;
  const size_t length = size - kNonceSize - kTagSize;
  const uint8_t* nonce = stored;
  uint8_t* ciphertext = stored + kNonceSize;
  const uint8_t* tag = ciphertext + length;
  const uint8_t* low = key.macKey.data();
  const uint8_t* high = low + kHalfKeySize;
  if (!macMatches(state.cipher.get(), low, high, nonce, ciphertext, length, tag) &&
      !macMatches(state.cipher.get(), high, low, nonce, ciphertext, length, tag)) {
    return false;
  }
  if (EVP_DecryptInit_ex(state.cipher.get(), EVP_aes_256_ctr(), nullptr, key.encryptionKey.data(),
                         nonce) != 1) {
    return false;
  }
  // The update call counts in int; counter mode carries on across calls.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t done = 0; done < length;) {
    const size_t n = std::min(kPiece, length - done);
    int written = 0;
    if (EVP_DecryptUpdate(state.cipher.get(), ciphertext + done, &written, ciphertext + done,
                          static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      return false;
    }
    done += n;
  }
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

bool plaintextMatches(const Bytes& expectedId, const uint8_t* data, size_t size) {
  const Bytes digest = sha256Bytes(data, size);
  return !digest.empty() && digest == expectedId;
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
  if (!readDirect(blobId, kBlobTypeData, &view)) {
    ResticResult<Bytes> loaded = repository_.loadBlob(blobId);
    if (!loaded.ok) return forwardError<RestoreBlobView>(loaded);
    view.shared = std::make_shared<const Bytes>(std::move(loaded.value));
    view.data = view.shared->data();
    view.size = view.shared->size();
  }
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

ResticResult<std::shared_ptr<const RestoreTree>> RestoreBlobReader::loadTree(
    const std::string& treeId) {
  auto tree = std::make_shared<RestoreTree>();
  {
    RestoreBlobView view;
    if (readDirect(treeId, kBlobTypeTree, &view) && view.size > 0 && view.data[0] == '{' &&
        readRestoreTree(view.data, view.size, tree.get())) {
      return std::shared_ptr<const RestoreTree>(std::move(tree));
    }
  }
  ResticResult<nlohmann::json> parsed = repository_.readTreeObject(treeId);
  if (!parsed.ok) return forwardError<std::shared_ptr<const RestoreTree>>(parsed);
  *tree = restoreTreeFromJson(parsed.value);
  return std::shared_ptr<const RestoreTree>(std::move(tree));
}

bool RestoreBlobReader::readDirect(const std::string& blobId, const char* preferredType,
                                   RestoreBlobView* view) const {
  Bytes expectedId;
  if (!repository_.indexMutex || !isObjectId(blobId) || !fromHex(blobId, &expectedId)) {
    return false;
  }
  // Looked up blob by blob: a copy of the index entries of every blob to come would cost as
  // much memory as the index itself.
  std::vector<BlobLocation> locations;
  {
    std::lock_guard<std::mutex> lock(*repository_.indexMutex);
    auto it = repository_.blobIndex.find(blobId);
    if (it == repository_.blobIndex.end()) return false;
    locations = it->second;
  }
  // File content is data and a tree is a tree; a blob of the same id and the other type is
  // only a second choice (the hash check proves the content either way).
  std::stable_partition(locations.begin(), locations.end(),
                        [&](const BlobLocation& l) { return l.type == preferredType; });

  ThreadState& state = threadState();
  for (const BlobLocation& location : locations) {
    const uint64_t length = location.length;
    constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (length > kMaxDecompressedBytes + kNonceSize + kTagSize || length < kNonceSize + kTagSize ||
        location.uncompressedLength > kMaxDecompressedBytes ||
        location.offset > kMaxOffset - length) {
      continue;
    }
    const std::shared_ptr<const OpenPackFiles::Pack> pack = packs_.open(location.packId);
    if (!pack) continue;
    // Each buffer is waited for, not allocated: the pool holds the restore's read memory.
    PooledBuffer stored = readBuffers_.acquire(static_cast<size_t>(length));
    if (!stored) continue;
    fitBuffer(stored, static_cast<size_t>(length));
    if (!readStored(state, pack, location.offset, stored.data(), static_cast<size_t>(length)) ||
        !decryptInPlace(state, repository_.masterKey, stored.data(), static_cast<size_t>(length))) {
      continue;
    }
    const uint8_t* decrypted = stored.data() + kNonceSize;
    const size_t decryptedSize = static_cast<size_t>(length) - kNonceSize - kTagSize;
    // Only the forms this format's writers produce are read here: a blob the index lists as
    // compressed is one zstd frame of the listed size (declared in its header, or left out as
    // the reference client leaves it out; the decoder then proves the size), any other blob is
    // its plaintext. Anything else is left to the repository's decoder.
    if (location.uncompressedLength == 0) {
      if (!plaintextMatches(expectedId, decrypted, decryptedSize)) continue;
      view->shared.reset();
      view->data = decrypted;
      view->size = decryptedSize;
      view->held = std::move(stored);
      return true;
    }
    const uint64_t size = location.uncompressedLength;
    const unsigned long long declared = ZSTD_getFrameContentSize(decrypted, decryptedSize);
    if (!isZstdFrame(decrypted, decryptedSize) ||
        (declared != size && declared != ZSTD_CONTENTSIZE_UNKNOWN)) {
      continue;
    }
    if (!state.decoder) state.decoder.reset(ZSTD_createDCtx());
    if (!state.decoder) continue;
    // Holding the stored blob, the plaintext's buffer may come out of the reserve: a worker
    // with a blob in hand never waits for the others to let go of theirs.
    PooledBuffer plaintext =
        readBuffers_.acquire(static_cast<size_t>(size), [] { return true; });
    if (!plaintext) continue;
    fitBuffer(plaintext, static_cast<size_t>(size));
    const size_t produced = ZSTD_decompressDCtx(
        state.decoder.get(), plaintext.data(), static_cast<size_t>(size), decrypted, decryptedSize);
    if (ZSTD_isError(produced) || produced != size ||
        !plaintextMatches(expectedId, plaintext.data(), static_cast<size_t>(size))) {
      continue;
    }
    view->shared.reset();
    view->data = plaintext.data();
    view->size = static_cast<size_t>(size);
    view->held = std::move(plaintext);
    return true;
  }
  return false;
}

}  // namespace brimlow
