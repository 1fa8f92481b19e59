/*
 * Builds a repository on disk step by step, with the state between the steps held in memory. The
 * add functions encrypt a blob at once and stage it, flushPack joins what is staged into one pack
 * file and remembers its entries, and writeIndex describes the remembered packs in an index file.
 * The order therefore matters: a blob staged but not flushed is in no pack, and a pack flushed
 * after writeIndex waits for the next index. Apart from the config, files are named by the SHA-256
 * of the bytes written. A failed step throws, which ends the test's setup there.
 */
#include "tests/support/TestRepository.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <openssl/rand.h>
#include <zstd.h>

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/RepositoryFileNames.h"
#include "core/ResticKeyStore.h"

namespace brimlow::test {
namespace {

namespace fs = std::filesystem;

// The message is put together before the call, even when `ok` is true, so callers read the error
// fields of successful results too.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("TestRepository: " + what);
}

Bytes encrypt(const Bytes& plain, const MasterKey& key) {
  auto r = encryptResticBlob(plain, key);
  check(r.ok, "encryption failed: " + r.error.message);
  return r.value;
}

void writeBytes(const fs::path& path, const Bytes& data) {
  auto r = writeFileAtomic(path.string(), data);
  check(r.ok, "write failed: " + r.error.message + " " + r.error.detail);
}

// Appends the low byte first, whatever the byte order of the machine: 0x01020304 becomes 04 03 02
// 01.
void appendLE32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

TestRepository::TestRepository(const std::string& path, const std::string& password) : path_(path) {
  for (const std::string& folder : repositoryFolders(path)) fs::create_directories(folder);
  // RAND_bytes writes straight into the buffers, so both need their full 32 bytes before the call.
  key_.encryptionKey.resize(32);
  key_.macKey.resize(32);
  // Compared with 1 because RAND_bytes can also report failure as -1, which a plain truth test
  // would take for success.
  check(RAND_bytes(key_.encryptionKey.data(), 32) == 1 && RAND_bytes(key_.macKey.data(), 32) == 1,
        "random key");
  // Scrypt needs about 128 * n * r bytes, here 1 MiB, so opening a test repository stays quick.
  ScryptParams cheap;
  cheap.n = 1024;
  cheap.r = 8;
  cheap.p = 1;
  auto keyFile = ResticKeyStore::buildKeyFile(key_, password, cheap, "testhost", "tester");
  check(keyFile.ok, "key file: " + keyFile.error.message);
  std::string text = keyFile.value.dump();
  Bytes bytes(text.begin(), text.end());
  // The name is the hash of exactly these bytes, so the text is dumped once and used for both.
  writeBytes(keyFilePath(path, sha256Hex(bytes)), bytes);

  // The id is fixed, so repositories built here cannot be told apart by it.
  nlohmann::json config = {{"version", 2},
                           {"id", std::string(64, 'a')},
                           {"chunker_polynomial", "3abfc7bafe3629"},
                           {"compression", "auto"}};
  std::string configText = config.dump();
  writeBytes(configFilePath(path), Bytes(configText.begin(), configText.end()));
}

std::string TestRepository::addBlob(const std::string& type, const Bytes& plaintext, bool compress) {
  Staged s;
  // The id comes from the plaintext, so the same content has the same id whether compressed or
  // not. Adding it twice stages it twice.
  s.id = sha256Hex(plaintext);
  s.type = type;
  // Zero marks a blob stored without compression; flushPack and writeIndex both go by it.
  s.uncompressedLength = 0;
  if (compress) {
    // ZSTD_compressBound gives the worst-case size, so the frame cannot run out of room; it is cut
    // to the real length below.
    Bytes frame(ZSTD_compressBound(plaintext.size()));
    size_t n = ZSTD_compress(frame.data(), frame.size(), plaintext.data(), plaintext.size(), 3);
    check(!ZSTD_isError(n), "zstd");
    frame.resize(n);
    s.stored = encrypt(frame, key_);
    s.uncompressedLength = static_cast<uint32_t>(plaintext.size());
  } else {
    s.stored = encrypt(plaintext, key_);
  }
  staged_.push_back(std::move(s));
  return staged_.back().id;
}

// flushPack turns the id into raw bytes and throws if fromHex refuses it, so even a wrong id has
// to be valid hex.
void TestRepository::addBlobAs(const std::string& type, const std::string& id,
                               const Bytes& plaintext) {
  staged_.push_back(Staged{id, type, encrypt(plaintext, key_), 0});
}

// Takes the cache's own mutex, so the caller must not hold it already.
uint64_t cacheHeldAtLeast(ResticRepository::LruCacheState& cache) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  uint64_t held = 0;
  for (const auto& [key, entry] : cache.entries) {
    held += entry.bytes->capacity() + 2 * key.size() + sizeof(std::string) +
            sizeof(ResticRepository::LruCacheState::Entry) + 3 * sizeof(void*) + sizeof(Bytes);
  }
  return held;
}

std::string TestRepository::addStreamedBlob(const std::string& type, const Bytes& plaintext) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  check(cctx != nullptr, "zstd");
  // Parameters set on a context count for ZSTD_compress2, not for the plain ZSTD_compress that
  // addBlob uses.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  Bytes frame(ZSTD_compressBound(plaintext.size()));
  const size_t n =
      ZSTD_compress2(cctx, frame.data(), frame.size(), plaintext.data(), plaintext.size());
  // Freed before the check, because a throw there would leak the context.
  ZSTD_freeCCtx(cctx);
  check(!ZSTD_isError(n), "zstd");
  frame.resize(n);
  Staged s;
  s.id = sha256Hex(plaintext);
  s.type = type;
  s.stored = encrypt(frame, key_);
  s.uncompressedLength = static_cast<uint32_t>(plaintext.size());
  staged_.push_back(std::move(s));
  return staged_.back().id;
}

// The JSON library keeps object keys sorted, so trees with equal content get the same id in
// whatever order their members were set.
std::string TestRepository::addTree(const nlohmann::json& tree) {
  std::string text = tree.dump();
  return addBlob("tree", Bytes(text.begin(), text.end()), true);
}

// The pack is laid out as the stored blobs, then the encrypted header, then the length of that
// header in four bytes. A reader starts from the end and steps back to find the header.
std::string TestRepository::flushPack() {
  Bytes pack;
  Bytes header;
  std::vector<PackBlobEntry> entries;
  for (const Staged& s : staged_) {
    PackBlobEntry e;
    e.id = s.id;
    e.type = s.type;
    // Taken before the blob is appended: stored blobs of 100 and 50 bytes get offsets 0 and 100.
    // Lengths count the encrypted bytes, not the plaintext.
    e.offset = pack.size();
    e.length = s.stored.size();
    e.uncompressedLength = s.uncompressedLength;
    entries.push_back(e);
    pack.insert(pack.end(), s.stored.begin(), s.stored.end());

    const bool tree = s.type == "tree";
    const bool compressed = s.uncompressedLength != 0;
    // The type byte is 0 for data, 1 for a tree, 2 for compressed data and 3 for a compressed
    // tree. Any type other than "tree" is written as data.
    header.push_back(static_cast<uint8_t>((compressed ? 2 : 0) + (tree ? 1 : 0)));
    appendLE32(header, static_cast<uint32_t>(s.stored.size()));
    // Present only in compressed entries, so with a 32-byte id an entry takes 41 bytes instead of
    // 37. The type byte tells a reader which size to step over.
    if (compressed) appendLE32(header, s.uncompressedLength);
    Bytes id;
    check(fromHex(s.id, &id), "blob id");
    header.insert(header.end(), id.begin(), id.end());
  }
  staged_.clear();
  Bytes encryptedHeader = encrypt(header, key_);
  pack.insert(pack.end(), encryptedHeader.begin(), encryptedHeader.end());
  // The length of the encrypted header, which is what a reader has to cut out before it can
  // decrypt anything.
  appendLE32(pack, static_cast<uint32_t>(encryptedHeader.size()));

  // The hash covers the header and its length too, so it can only be taken once the pack is
  // complete.
  const std::string packId = sha256Hex(pack);
  fs::create_directories(packFolder(path_, packId));
  writeBytes(packFilePath(path_, packId), pack);
  unindexed_.emplace_back(packId, std::move(entries));
  return packId;
}

std::string TestRepository::writeIndex(const nlohmann::json& extra) {
  nlohmann::json packs = nlohmann::json::array();
  for (const auto& [packId, entries] : unindexed_) {
    nlohmann::json blobs = nlohmann::json::array();
    for (const PackBlobEntry& e : entries) {
      nlohmann::json b = {{"id", e.id}, {"type", e.type}, {"offset", e.offset}, {"length", e.length}};
      if (e.uncompressedLength != 0) b["uncompressed_length"] = e.uncompressedLength;
      blobs.push_back(b);
    }
    packs.push_back({{"id", packId}, {"blobs", blobs}});
  }
  // Each flushed pack is described by one index only; a second call right away writes an empty
  // pack list.
  unindexed_.clear();
  nlohmann::json index = {{"packs", packs}};
  // Members of `extra` win over those built here, so an `extra` with "packs" replaces the whole
  // list.
  for (auto it = extra.begin(); it != extra.end(); ++it) index[it.key()] = it.value();
  return writeEncryptedJson(RepositoryFileKind::Index, index);
}

std::string TestRepository::writeSnapshot(const nlohmann::json& document) {
  return writeEncryptedJson(RepositoryFileKind::Snapshot, document);
}

std::string TestRepository::writeEncryptedJson(RepositoryFileKind kind,
                                               const nlohmann::json& document) {
  std::string text = document.dump();
  Bytes stored = encrypt(encodeRepositoryJson(Bytes(text.begin(), text.end()), 2), key_);
  // Hashes the encrypted bytes, unlike a blob id, which is taken from the plaintext.
  const std::string id = sha256Hex(stored);
  writeBytes(repositoryFilePath(path_, kind, id), stored);
  return id;
}

// The one way past the repository's index methods: a test damages the index itself.
struct IndexAccess {
  static VoidResult edit(ResticRepository& repo, const std::string& blobId,
                         const std::function<void(std::vector<BlobLocation>&)>& edit) {
    // Held from the copy to the assignment so no other change slips in between. `edit` runs under
    // this lock and must not call anything that takes it again.
    std::lock_guard<std::mutex> lock(*repo.indexMutex_);
    std::vector<BlobLocation> locations = repo.blobIndex_.at(blobId);
    edit(locations);
    return repo.blobIndex_.assign(blobId, locations);
  }
};

// IndexAccess is defined only in this source file, so tests come in through this function.
VoidResult editLocations(ResticRepository& repo, const std::string& blobId,
                         const std::function<void(std::vector<BlobLocation>&)>& edit) {
  return IndexAccess::edit(repo, blobId, edit);
}

}  // namespace brimlow::test
