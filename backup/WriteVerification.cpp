/*
 * Checks a written pack or index file by reading it back and comparing it with what the writer
 * meant to store. Both paths go from the whole to the parts: read the bytes, compare their hash
 * with the expected id, decrypt and parse, then compare the blob entries, stopping at the first
 * difference. A pack is compared position by position, an index pack by looking blobs up by id.
 * The public functions wrap this work in one exception boundary, and the two index checks share a
 * single implementation.
 */
#include "backup/WriteVerification.h"

#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "core/EncryptedDocument.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"

namespace brimlow {
namespace {

using nlohmann::json;

// The boundary of both checks: nothing they call is expected to throw, but an allocation
// failure or a library error must still come back as a result, naming what was checked.
template <typename Fn>
VoidResult guarded(const char* what, const std::string& subject, Fn&& fn) {
  return guardedOperation<void>({what, std::string(what) + ": invalid JSON", subject},
                                std::forward<Fn>(fn));
}

// A member that is a JSON number, as an unsigned 64-bit value; nothing when it is absent, not
// a number, or a number no file position can have (negative, not finite, too large).
std::optional<uint64_t> readPosition(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  // Tested before the signed case because is_number_integer is also true for unsigned numbers: a
  // value above the int64 maximum would otherwise go through int64_t and could come out negative.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // The bound is 2^64, the first double that no longer fits. It is excluded because converting
    // such a value, a negative one or a NaN to uint64_t is undefined. A length written as 1e3
    // arrives here and gives 1000.
    if (!std::isfinite(d) || d < 0.0 || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

// A missing or non-string member reads as empty text, so a malformed entry ends in an ordinary
// mismatch instead of a type error thrown by get.
std::string stringMember(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

VoidResult compareIndexPack(const json& packs, const std::string& packId,
                            const std::vector<PackBlobEntry>& expected) {
  const json* blobs = nullptr;
  for (const json& pack : packs) {
    if (!pack.is_object() || stringMember(pack, "id") != packId) continue;
    auto it = pack.find("blobs");
    if (it != pack.end() && it->is_array()) blobs = &*it;
    // The search ends at the first entry with this id even if it has no blobs array; such an entry
    // is then treated like an absent pack.
    break;
  }
  if (blobs == nullptr) {
    if (expected.empty()) return VoidResult::success();
    return makeCorruptError("Written index missing expected pack entry", packId);
  }
  // Equal counts matter for the matching below: when every listed blob uses up a different
  // expected entry and the counts agree, no expected entry can be left over.
  if (blobs->size() != expected.size()) {
    return makeCorruptError("Written index blob count mismatch",
                            "pack=" + packId + " expected=" + std::to_string(expected.size()) +
                                " actual=" + std::to_string(blobs->size()));
  }

  // Each expected entry is used up by the blob entry that matches it, so a list that names one
  // blob twice and leaves another out cannot pass on its count alone. One id may stand for two
  // entries (the same bytes stored as data and as tree).
  std::unordered_map<std::string, std::vector<size_t>> byId;
  // The key is the id alone, so the data and tree entries of the same bytes share one list of
  // candidates, and type is told apart in the loop over them.
  for (size_t i = 0; i < expected.size(); ++i) byId[toLowerAscii(expected[i].id)].push_back(i);
  std::vector<bool> matched(expected.size(), false);

  for (const json& blob : *blobs) {
    if (!blob.is_object()) {
      return makeCorruptError("Written index contains non-object blob entry", packId);
    }
    const std::string id = toLowerAscii(stringMember(blob, "id"));
    auto candidates = byId.find(id);
    if (candidates == byId.end()) {
      return makeCorruptError("Written index contains unexpected blob id", id);
    }
    const std::optional<uint64_t> offset = readPosition(blob, "offset");
    const std::optional<uint64_t> length = readPosition(blob, "length");
    const std::string type = stringMember(blob, "type");

    const PackBlobEntry* firstOpen = nullptr;
    bool found = false;
    for (size_t i : candidates->second) {
      if (matched[i]) continue;
      const PackBlobEntry& want = expected[i];
      // Remembers the first candidate not yet used up. It serves as the expected side of the error
      // text, and if it stays null every entry with this id is already taken.
      if (firstOpen == nullptr) firstOpen = &want;
      if (offset && length && type == want.type && *offset == want.offset &&
          *length == want.length) {
        matched[i] = true;
        found = true;
        break;
      }
    }
    if (found) continue;
    // For expected blobs A and B and a listing of A twice, the counts agree at 2; the first A
    // takes index 0, the second finds no open candidate and is reported here.
    if (firstOpen == nullptr) {
      return makeCorruptError("Written index contains duplicate blob entry", "id=" + id);
    }
    // An offset or length that could not be read shows as 0 in this text, so "off:0" may also mean
    // an absent or invalid member.
    return makeCorruptError(
        "Written index blob entry mismatch",
        "id=" + id + " expected={type:" + firstOpen->type +
            " off:" + std::to_string(firstOpen->offset) +
            " len:" + std::to_string(firstOpen->length) + "} actual={type:" + type +
            " off:" + std::to_string(offset.value_or(0)) +
            " len:" + std::to_string(length.value_or(0)) + "}");
  }
  return VoidResult::success();
}

VoidResult verifyIndexPacks(
    const std::string& path, const std::string& expectedIndexId, const MasterKey& key,
    const std::vector<std::pair<std::string, std::vector<PackBlobEntry>>>& packs,
    platform::FileSystem* fs) {
  ResticResult<Bytes> stored = readFileBytes(path, fs);
  if (!stored.ok) return stored.error;
  const std::string actualId = sha256Hex(stored.value);
  // Compared before decrypting, so changed bytes are reported as a hash mismatch and not as a
  // decryption or JSON failure.
  if (actualId != expectedIndexId) {
    return makeCorruptError("Written index hash mismatch",
                            "expected=" + expectedIndexId + " actual=" + actualId);
  }
  ResticResult<json> doc = decodeEncryptedDocument(
      stored.value, key, expectedIndexId, expectedIndexId,
      {nullptr, "Written index decrypt failed", "Written index is not valid JSON",
       "Written index decode failed", "Written index is not a JSON object"});
  if (!doc.ok) return doc.error;
  auto packList = doc.value.find("packs");
  if (packList == doc.value.end() || !packList->is_array()) {
    return makeCorruptError("Written index missing packs array", expectedIndexId);
  }
  // Only the packs passed in are compared; other packs listed in the index do not affect the
  // result.
  for (const auto& [packId, expected] : packs) {
    VoidResult compared = compareIndexPack(*packList, packId, expected);
    if (!compared.ok) return compared;
  }
  return VoidResult::success();
}

}  // namespace

std::string describeEntryMismatch(size_t position, const PackBlobEntry& expected,
                                  const PackBlobEntry& actual) {
  auto describe = [](const PackBlobEntry& e) {
    return "{id:" + e.id + " type:" + e.type + " off:" + std::to_string(e.offset) +
           " len:" + std::to_string(e.length) + "}";
  };
  // The position is the zero-based loop index of verifyWrittenPack, so idx=3 is the fourth entry.
  return "idx=" + std::to_string(position) + " expected=" + describe(expected) +
         " actual=" + describe(actual);
}

VoidResult verifyWrittenPack(const std::string& path, const std::string& expectedPackId,
                             const MasterKey& key, const std::vector<PackBlobEntry>& expected,
                             platform::FileSystem* fs) {
  return guarded("verifyWrittenPack", expectedPackId, [&]() -> VoidResult {
    ResticResult<Bytes> stored = readFileBytes(path, fs);
    if (!stored.ok) return stored.error;
    const std::string actualId = sha256Hex(stored.value);
    if (actualId != expectedPackId) {
      return makeCorruptError("Written pack hash mismatch",
                              "expected=" + expectedPackId + " actual=" + actualId);
    }
    ResticResult<std::vector<PackBlobEntry>> parsed =
        parsePackHeader(stored.value, key, expectedPackId);
    if (!parsed.ok) {
      // The parser's message becomes the detail, while the error itself is always the corrupt-data
      // one, whatever code the parser gave.
      return makeCorruptError("Written pack header parse failed", parsed.error.message);
    }
    const std::vector<PackBlobEntry>& actual = parsed.value;
    // Must come before the loop, which indexes `actual` by positions of `expected`.
    if (actual.size() != expected.size()) {
      return makeCorruptError("Written pack entry count mismatch",
                              "expected=" + std::to_string(expected.size()) +
                                  " actual=" + std::to_string(actual.size()));
    }
    for (size_t i = 0; i < expected.size(); ++i) {
      const PackBlobEntry& e = expected[i];
      const PackBlobEntry& a = actual[i];
      // Ids are compared exactly as written here, without the lower-casing the index check
      // applies.
      if (e.id != a.id || e.type != a.type || e.offset != a.offset || e.length != a.length) {
        return makeCorruptError("Written pack entry mismatch", describeEntryMismatch(i, e, a));
      }
    }
    return VoidResult::success();
  });
}

VoidResult verifyWrittenIndex(const std::string& path, const std::string& expectedIndexId,
                              const std::string& packId, const MasterKey& key,
                              const std::vector<PackBlobEntry>& expected,
                              platform::FileSystem* fs) {
  return guarded("verifyWrittenIndex", expectedIndexId, [&]() -> VoidResult {
    // The pack id and its entries are copied into a one-element list, a temporary that lives until
    // the call returns.
    return verifyIndexPacks(path, expectedIndexId, key, {{packId, expected}}, fs);
  });
}

VoidResult verifyWrittenIndexPacks(
    const std::string& path, const std::string& expectedIndexId, const MasterKey& key,
    const std::vector<std::pair<std::string, std::vector<PackBlobEntry>>>& packs,
    platform::FileSystem* fs) {
  // Uses the same label as the single-pack check, so a failure caught at the boundary reads the
  // same for both.
  return guarded("verifyWrittenIndex", expectedIndexId,
                 [&]() { return verifyIndexPacks(path, expectedIndexId, key, packs, fs); });
}

}  // namespace brimlow
