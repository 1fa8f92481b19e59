/*
 * Checks how the list of blobs is read from the end of a pack file. The helpers lay out a pack by
 * hand: a data section of random bytes, an encrypted header with one row per blob, and a four-byte
 * trailer with the length of that encrypted header. The parser gets the pack either whole in
 * memory or as the tail and size that digestPackFile collects while hashing the file, and both
 * ways must agree. Header rows hold lengths but no offsets, so the row lengths have to add up
 * exactly to the data section.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/PackFile.h"
#include "tests/core/ZstdTestFrames.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

using test::randomBytes;
using test::zstdFrame;

// The same seed gives the same key, so a pack can be built and parsed with separate calls. Seed 1
// gives encryption bytes 1 to 32 and MAC bytes 3 to 34; seed 9 starts at 9 and 27, so both halves
// differ.
MasterKey testKey(uint8_t seed = 1) {
  MasterKey key;
  for (uint8_t i = 0; i < 32; ++i) {
    key.encryptionKey.push_back(static_cast<uint8_t>(seed + i));
    key.macKey.push_back(static_cast<uint8_t>(seed * 3 + i));
  }
  return key;
}

// One header entry, written out by hand the way the format lays it down.
struct HeaderEntry {
  uint8_t typeByte;
  uint32_t length;
  uint32_t uncompressedLength;  // written only for type bytes 2 and 3
  const char* content;          // the blob's id is the SHA-256 of this
};

// Least significant byte first: 300 is written as 2c 01 00 00.
void putUint32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes headerTable(const std::vector<HeaderEntry>& rows) {
  Bytes out;
  for (const HeaderEntry& e : rows) {
    out.push_back(e.typeByte);
    putUint32(&out, e.length);
    // A row is 1 type byte, 4 length bytes and 32 id bytes, 37 in all; type bytes 2 and 3 add 4
    // more for the uncompressed length, which makes 41.
    if (e.typeByte >= 2) putUint32(&out, e.uncompressedLength);
    const Bytes id = sha256Bytes(test::toBytes(e.content));
    out.insert(out.end(), id.begin(), id.end());
  }
  return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A data section of `dataSize` bytes (the reader never looks inside), the header plaintext
// encrypted under `key`, and the trailer holding the header's length.
Bytes buildPack(uint64_t dataSize, const Bytes& headerPlaintext, const MasterKey& key = testKey()) {
  Bytes pack = randomBytes(dataSize);
  ResticResult<Bytes> header = encryptResticBlob(headerPlaintext, key);
  // ASSERT cannot be used in a function that returns a value, so a failed encryption is recorded
  // and the building goes on.
  EXPECT_TRUE(header.ok);
  pack.insert(pack.end(), header.value.begin(), header.value.end());
  // The trailer counts the encrypted header, not its plaintext, and leaves out its own four bytes.
  putUint32(&pack, static_cast<uint32_t>(header.value.size()));
  return pack;
}

// The default of 0 for uncompressedLength is what the parser reports for a blob stored without
// compression.
PackBlobEntry entry(const char* content, const char* type, uint64_t offset, uint64_t length,
                    uint32_t uncompressedLength = 0) {
  return PackBlobEntry{sha256Hex(test::toBytes(content)), type, offset, length,
                       uncompressedLength};
}

// Two uncompressed blobs (37-byte entries) and two compressed ones (41 bytes), data and tree.
const std::vector<HeaderEntry> kMixed = {
    {0, 100, 0, "first"}, {1, 60, 0, "second"}, {2, 70, 300, "third"}, {3, 45, 90, "fourth"}};
// The sum is 275. The parser refuses a pack whose data section differs from the sum of its entry
// lengths.
const uint64_t kMixedDataSize = 100 + 60 + 70 + 45;

// Each offset is the sum of the lengths before it: 0, 100, 160 and 230, with the last entry ending
// at 275. Type bytes 0 and 2 are data, 1 and 3 are tree.
std::vector<PackBlobEntry> mixedEntries() {
  return {entry("first", "data", 0, 100), entry("second", "tree", 100, 60),
          entry("third", "data", 160, 70, 300), entry("fourth", "tree", 230, 45, 90)};
}

TEST(PackFile, ReadsMixedEntrySizesInOrder) {
  const Bytes table = headerTable(kMixed);
  ASSERT_EQ(table.size(), 37u + 37u + 41u + 41u);
  ResticResult<std::vector<PackBlobEntry>> parsed =
      parsePackHeader(buildPack(kMixedDataSize, table), testKey(), "pack1");
  ASSERT_TRUE(parsed.ok) << parsed.error.message << " " << parsed.error.detail;
  EXPECT_EQ(parsed.value, mixedEntries());
}

TEST(PackFile, AcceptsEveryHeaderForm) {
  const Bytes table = headerTable(kMixed);
  // The counted form puts the number of rows in four bytes before the table, here 04 00 00 00 and
  // then 156 bytes of rows.
  Bytes counted;
  putUint32(&counted, 4);
  counted = concat(counted, table);
  struct Case {
    const char* name;
    Bytes plaintext;
  };
  const std::vector<Case> cases = {
      {"bare table", table},
      {"counted table", counted},
      {"zstd frame of the table", zstdFrame(table)},
      {"zstd frame of the counted table", zstdFrame(counted, false)},
      {"0x02 and a zstd frame", concat(Bytes{0x02}, zstdFrame(table))},
      {"0x02 and a frame of the counted table", concat(Bytes{0x02}, zstdFrame(counted))},
      {"one leading byte before the table", concat(Bytes{0x01}, table)},
  };
  for (const Case& c : cases) {
    ResticResult<std::vector<PackBlobEntry>> parsed =
        parsePackHeader(buildPack(kMixedDataSize, c.plaintext), testKey(), "p");
    ASSERT_TRUE(parsed.ok) << c.name << ": " << parsed.error.message << " "
                           << parsed.error.detail;
    EXPECT_EQ(parsed.value, mixedEntries()) << c.name;
  }
}

TEST(PackFile, ReadsCountedHeadersWhateverTheCount) {
  // A count of 2 or 3 followed by an uncompressed entry also has the shape of one compressed
  // entry (41 bytes), so the bare-table reading sees a bogus first entry; the header must still
  // be read as the counted table it is.
  const std::vector<std::vector<HeaderEntry>> orders = {
      kMixed, {{1, 60, 0, "second"}, {0, 100, 0, "first"}, {3, 45, 90, "fourth"},
               {2, 70, 300, "third"}}};
  for (const std::vector<HeaderEntry>& order : orders) {
    // Taking the first n rows makes the leading count byte run from 1 to 4, so it also takes the
    // values of type bytes. The two orders put a data row and a tree row right behind the count.
    for (size_t n = 1; n <= order.size(); ++n) {
      const std::vector<HeaderEntry> rows(order.begin(), order.begin() + static_cast<ptrdiff_t>(n));
      std::vector<PackBlobEntry> expected;
      uint64_t dataSize = 0;
      for (const HeaderEntry& row : rows) {
        // The low bit of the type byte tells tree from data, whether or not the blob is
        // compressed.
        expected.push_back(entry(row.content, (row.typeByte & 1) ? "tree" : "data", dataSize,
                                 row.length, row.uncompressedLength));
        dataSize += row.length;
      }
      Bytes counted;
      putUint32(&counted, static_cast<uint32_t>(n));
      counted = concat(counted, headerTable(rows));
      ResticResult<std::vector<PackBlobEntry>> parsed =
          parsePackHeader(buildPack(dataSize, counted), testKey(), "p");
      ASSERT_TRUE(parsed.ok) << "first type " << int{rows[0].typeByte} << ", count " << n << ": "
                             << parsed.error.message << " " << parsed.error.detail;
      EXPECT_EQ(parsed.value, expected) << "count " << n;
    }
  }
}

// The data section fits the three rows exactly, so the count is the only thing wrong: 2 leaves a
// row over, 4 asks for one too many, and 0 must not pass for an empty pack.
TEST(PackFile, ACountMustMatchTheEntries) {
  const std::vector<HeaderEntry> three(kMixed.begin(), kMixed.begin() + 3);
  const uint64_t dataSize = 100 + 60 + 70;
  for (uint32_t count : {2u, 4u, 0u}) {
    Bytes counted;
    putUint32(&counted, count);
    counted = concat(counted, headerTable(three));
    ResticResult<std::vector<PackBlobEntry>> parsed =
        parsePackHeader(buildPack(dataSize, counted), testKey(), "p");
    ASSERT_FALSE(parsed.ok) << count;
    EXPECT_EQ(parsed.error.code, CorruptData) << count;
  }
}

TEST(PackFile, ReportsEachFaultWithItsDetail) {
  const std::string ctx = "0123abcd";
  // The file is 14 bytes long while its trailer claims a header of 100.
  Bytes trailerTooLarge = randomBytes(10);
  putUint32(&trailerTooLarge, 100);
  // These are 18 bytes, two more than the error detail shows, so the expected head16 ends at 0e
  // and leaves out ff fe.
  Bytes sixteenPlus = {0xab, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                       0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff, 0xfe};
  struct Case {
    const char* name;
    Bytes pack;
    const char* message;
    std::string detail;
  };
  // Each pack should reach one particular check. The zero-length row keeps the sum at 100, so the
  // size check alone would let it through; the row past the end runs from 60 to 110 in a section
  // of 100; the short pair adds up to 99. The frame of three bytes is expected whole in head16,
  // which works only while it is no longer than 16 bytes.
  const std::vector<Case> cases = {
      {"three bytes", Bytes{1, 2, 3}, "Pack file too small", ctx},
      {"trailer larger than the file", trailerTooLarge, "Pack header length invalid", ctx},
      {"header under another key", buildPack(100, headerTable({{0, 100, 0, "a"}}), testKey(9)),
       "Failed to decrypt pack header", ctx},
      {"header too short to decrypt", concat(randomBytes(20), Bytes{4, 0, 0, 0}),
       "Failed to decrypt pack header", ctx},
      {"single byte 7", buildPack(10, Bytes{7}), "Pack header plaintext invalid",
       ctx + " plainSize=1 prefix=0x7 rawZstd=false head16=07"},
      {"empty header", buildPack(10, Bytes{}), "Pack header plaintext invalid",
       ctx + " plainSize=0 prefix=0x0 rawZstd=false head16="},
      {"head16 shows sixteen bytes", buildPack(10, sixteenPlus), "Pack header plaintext invalid",
       ctx + " plainSize=18 prefix=0xab rawZstd=false head16=ab000102030405060708090a0b0c0d0e"},
      {"frame of no table", buildPack(10, zstdFrame(Bytes{7, 7, 7})),
       "Pack header plaintext invalid",
       ctx + " plainSize=" + std::to_string(zstdFrame(Bytes{7, 7, 7}).size()) +
           " prefix=0x28 rawZstd=true head16=" + toHex(zstdFrame(Bytes{7, 7, 7}))},
      {"zero-length entry", buildPack(100, headerTable({{0, 100, 0, "a"}, {1, 0, 0, "b"}})),
       "Pack contains zero-length entry", ctx},
      {"entry past the data section",
       buildPack(100, headerTable({{0, 60, 0, "a"}, {3, 50, 80, "b"}})),
       "Pack entry exceeds pack data section", ctx + " offset=60 len=50 dataSize=100"},
      {"entries one byte short", buildPack(100, headerTable({{0, 60, 0, "a"}, {1, 39, 0, "b"}})),
       "Pack data section size mismatch", ctx + " expectedDataSize=100 summedEntryLen=99"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    ResticResult<std::vector<PackBlobEntry>> parsed = parsePackHeader(c.pack, testKey(), ctx);
    ASSERT_FALSE(parsed.ok) << c.name;
    EXPECT_EQ(parsed.error.code, CorruptData) << c.name;
    EXPECT_EQ(parsed.error.message, c.message) << c.name;
    EXPECT_EQ(parsed.error.detail, c.detail) << c.name;
    EXPECT_TRUE(parsed.value.empty()) << c.name << ": no partial list";

    // Read from disk a buffer at a time, the pack fails the same way.
    const std::string path = (dir.path() / "pack").string();
    test::writeFile(path, c.pack);
    // Digesting succeeds even for a broken pack: it only hashes the file and keeps its tail, and
    // the faults come out when the tail is parsed.
    ResticResult<PackFileDigest> digest = digestPackFile(path);
    ASSERT_TRUE(digest.ok) << c.name;
    EXPECT_EQ(digest.value.sha256Hex, sha256Hex(c.pack)) << c.name;
    // The full size goes in beside the tail because the tail alone does not tell how long the data
    // section is, and the dataSize values in the details depend on it.
    ResticResult<std::vector<PackBlobEntry>> fromDisk =
        parsePackHeaderTail(digest.value.tail, digest.value.size, testKey(), ctx);
    ASSERT_FALSE(fromDisk.ok) << c.name;
    EXPECT_EQ(fromDisk.error.message, c.message) << c.name;
    EXPECT_EQ(fromDisk.error.detail, c.detail) << c.name;
  }
}

// A pack of several read buffers, digested from disk: its hash and its entries are those of
// the whole file in memory; a missing file is an I/O error.
TEST(PackFile, DigestFromDiskMatchesTheWholeFile) {
  // The extra 17 bytes keep the section from being a whole number of mebibytes. The two rows take
  // 3145738 and 7 bytes, which add up to all 3145745.
  const uint64_t dataSize = 3 * 1048576 + 17;
  const Bytes pack = buildPack(
      dataSize, headerTable({{0, static_cast<uint32_t>(dataSize - 7), 0, "a"}, {1, 7, 0, "b"}}));
  test::TempDir dir;
  const std::string path = (dir.path() / "pack").string();
  test::writeFile(path, pack);
  ResticResult<PackFileDigest> digest = digestPackFile(path);
  ASSERT_TRUE(digest.ok) << digest.error.message;
  EXPECT_EQ(digest.value.sha256Hex, sha256Hex(pack));
  EXPECT_EQ(digest.value.size, pack.size());
  // The tail has to stay small however large the pack is: two rows are only 74 bytes of plaintext,
  // against more than 3 MiB of data.
  EXPECT_LT(digest.value.tail.size(), 1024u);
  ResticResult<std::vector<PackBlobEntry>> whole = parsePackHeader(pack, testKey(), "p");
  ResticResult<std::vector<PackBlobEntry>> tail =
      parsePackHeaderTail(digest.value.tail, digest.value.size, testKey(), "p");
  ASSERT_TRUE(whole.ok && tail.ok) << tail.error.message;
  EXPECT_EQ(tail.value, whole.value);

  // A file that cannot be opened gives IoError, so a caller can tell it from the CorruptData of a
  // pack with bad contents.
  ResticResult<PackFileDigest> missing = digestPackFile((dir.path() / "absent").string());
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.code, IoError);
  EXPECT_EQ(missing.error.message, "Unable to open file");
}

}  // namespace
}  // namespace brimlow
