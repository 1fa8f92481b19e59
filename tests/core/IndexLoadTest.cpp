/*
 * Checks what loading the repository's index folder yields: which files count, which blob
 * locations they contribute, what is logged and how a bad file is reported. The repository is
 * opened first; a test then puts files in the folder, through the fixture's index writer or by
 * hand, calls the load and inspects the resulting index. A load reflects the folder as it is at
 * that moment, so tests can clear it and load again with the same repository object. File names
 * decide the reading order, which in turn decides the order of locations and what remains after a
 * failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/JsonPayload.h"
#include "core/ResticRepository.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Index files are named by the hash of their bytes, but the loader takes the names as they are;
// the tests pick names to control the order the files sort in.
std::string name(char c) { return std::string(64, c); }

// Offset and length are taken as JSON values and not as integers, so that tests can pass texts,
// negative numbers and fractions.
json blob(const std::string& id, const json& offset, const json& length,
          const std::string& type = "data") {
  return json{{"id", id}, {"offset", offset}, {"length", length}, {"type", type}};
}

json pack(const std::string& id, const json& blobs) { return json{{"id", id}, {"blobs", blobs}}; }

json indexDoc(const json& packs) { return json{{"packs", packs}}; }

// An uncompressedLength of 0 is what a loaded entry holds when the index file gave no
// "uncompressed_length".
BlobLocation location(const std::string& packId, uint64_t offset, uint64_t length,
                      const std::string& type = "data", uint64_t uncompressedLength = 0) {
  return BlobLocation{packId, offset, length, type, uncompressedLength};
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

class IndexLoad : public ::testing::Test {
 protected:
  IndexLoad() : fixture_((tmp_ / "repo").string()) {}

  // Opened before a test has written any index file, so the locations seen later come from the
  // test's own load.
  void SetUp() override { ASSERT_TRUE(repo_.open(fixture_.path(), "secret").ok); }

  fs::path indexDir() const { return fs::path(fixture_.path()) / "index"; }

  // Stores the bytes unchanged. Tests use it directly for content that must not decrypt or must
  // not parse.
  void writeRaw(const std::string& fileName, const Bytes& stored) const {
    test::writeFile(indexDir() / fileName, test::toString(stored));
  }
  // Uses EXPECT because ASSERT returns without a value and so does not compile in a function that
  // returns one.
  Bytes sealed(const Bytes& plain) const {
    auto r = encryptResticBlob(plain, fixture_.key());
    EXPECT_TRUE(r.ok);
    return r.value;
  }
  // The JSON text is first put in its envelope and then encrypted, so the loader has to decrypt
  // before it can look at the envelope.
  void writeDoc(const std::string& fileName, const json& doc) const {
    writeRaw(fileName, sealed(encodeRepositoryJson(test::toBytes(doc.dump()), 2)));
  }

  // Runs the load and returns what it logged.
  std::string load(VoidResult* result) {
    testing::internal::CaptureStdout();
    *result = repo_.loadIndexFiles();
    // Ends the capture begun above. GoogleTest allows one capture of stdout at a time, so nothing
    // may return between the two calls.
    return testing::internal::GetCapturedStdout();
  }
  void loadOk() {
    VoidResult result;
    load(&result);
    EXPECT_TRUE(result.ok) << result.error.message << " " << result.error.detail;
  }

  std::vector<BlobLocation> locations(const std::string& blobId) const {
    return repo_.blobLocations(blobId);
  }
  // Turned into a set so that comparisons do not depend on the order in which the names are
  // returned.
  std::set<std::string> indexFiles() const {
    const std::vector<std::string> names = repo_.indexFileNames();
    return std::set<std::string>(names.begin(), names.end());
  }
  // The ids an index file contributed.
  std::set<std::string> idsOf(const std::string& indexFile) const {
    return repo_.viewIndex()->idsOfIndexFile(indexFile);
  }

  // fixture_ is constructed from a path below tmp_, so tmp_ has to be declared before it.
  test::TempDir tmp_;
  test::TestRepository fixture_;
  ResticRepository repo_;
};

TEST_F(IndexLoad, LoadsWhatTheIndexWritersProduce) {
  const Bytes text = test::toBytes("the same bytes, stored once as data and once as a tree");
  const std::string shared = fixture_.addBlob("data", text);
  const std::string compressed =
      fixture_.addBlob("data", test::toBytes(std::string(5000, 'z')), true);
  EXPECT_EQ(fixture_.addBlob("tree", text), shared);
  const std::string packId = fixture_.flushPack();
  // Read before writeIndex, while the pack still counts as unindexed. The entries are in the order
  // the blobs were added: 0 is the plain data blob, 1 the compressed one and 2 the tree.
  const auto entries = fixture_.unindexedPacks().at(0).second;
  const std::string indexId = fixture_.writeIndex();

  VoidResult result;
  const std::string log = load(&result);
  ASSERT_TRUE(result.ok) << result.error.message;

  // One id, two types: both are kept, they are different blobs.
  EXPECT_EQ(locations(shared),
            (std::vector<BlobLocation>{location(packId, entries[0].offset, entries[0].length),
                                       location(packId, entries[2].offset, entries[2].length,
                                                "tree")}));
  EXPECT_EQ(locations(compressed),
            (std::vector<BlobLocation>{location(packId, entries[1].offset, entries[1].length,
                                                "data", 5000)}));
  // The count is of distinct ids: three entries were written, but the data and the tree blob share
  // one id.
  EXPECT_EQ(repo_.indexedBlobCount(), 2u);
  EXPECT_EQ(idsOf(indexId), (std::set<std::string>{shared, compressed}));
  EXPECT_EQ(countOf(log, "loadIndexFiles: indexed 2 blobs from '" + indexId + "'"), 1u);
  EXPECT_EQ(countOf(log, "loadIndexFiles: completed with 1 index files and 2 blobs"), 1u);

  // Opening loads the same index.
  ResticRepository reopened;
  ASSERT_TRUE(reopened.open(fixture_.path(), "secret").ok);
  EXPECT_EQ(*reopened.viewIndex(), *repo_.viewIndex());
  EXPECT_EQ(reopened.viewIndex()->indexFileIds(), repo_.viewIndex()->indexFileIds());
}

// If a stray file were read, the test would notice: the partial and plain-text ones cannot be
// decrypted and would fail the load, and the complete temporary one would add a blob.
TEST_F(IndexLoad, OnlyFilesNamedByAnIdAreRead) {
  // What an interrupted atomic write leaves behind: a partial file, and a complete one that was
  // never renamed. Neither is an index file yet.
  writeRaw(name('a') + ".tmp.123.456.0", test::toBytes("partial"));
  writeDoc(name('b') + ".tmp.123.456.1", indexDoc(json::array({pack(name('c'), json::array(
                                                                    {blob(name('d'), 0, 10)}))})));
  writeRaw("README", test::toBytes("not an index"));
  writeRaw(std::string(64, 'A'), test::toBytes("upper-case hex is no object id"));
  // A directory may carry a valid index name; it is passed over and does not cause an error.
  fs::create_directory(indexDir() / name('e'));

  VoidResult result;
  const std::string log = load(&result);
  ASSERT_TRUE(result.ok) << result.error.message << " " << result.error.detail;
  EXPECT_EQ(repo_.indexedBlobCount(), 0u);
  EXPECT_EQ(repo_.viewIndex()->indexFileCount(), 0u);
  EXPECT_EQ(countOf(log, "loadIndexFiles: completed with 0 index files and 0 blobs"), 1u);
}

TEST_F(IndexLoad, LocationsAreStoredOnceInFileOrder) {
  const std::string x = name('d');
  // The second file sorts first, so its locations come first.
  writeDoc(name('2'), indexDoc(json::array({
                          pack(name('b'), json::array({blob(x, 0, 10), blob(x, 0, 10)})),
                          pack(name('c'), json::array({blob(x, 5, 10)})),
                      })));
  writeDoc(name('1'), indexDoc(json::array({pack(name('a'), json::array({blob(x, 0, 10)})),
                                            pack(name('b'), json::array({blob(x, 0, 10)}))})));
  loadOk();
  // File '1' gives the locations in packs a and b. Of the three in file '2', the two in pack b
  // equal one already held and are dropped, so only the one in pack c is added.
  EXPECT_EQ(locations(x), (std::vector<BlobLocation>{location(name('a'), 0, 10),
                                                      location(name('b'), 0, 10),
                                                      location(name('c'), 5, 10)}));
  EXPECT_EQ(idsOf(name('1')), std::set<std::string>{x});
  EXPECT_EQ(idsOf(name('2')), std::set<std::string>{x});
}

TEST_F(IndexLoad, SkipsMalformedEntriesAndLoadsTheRest) {
  const std::string p = name('a');
  // Entries '2' to '5' have an unusable offset or length and are each logged. The number 42 and
  // the entry with an empty id are skipped without that warning. Entry '6' is kept, with 12.0 and
  // 7.0 read as 12 and 7.
  const json blobs = json::array({
      blob(name('1'), 0, 10),
      blob(name('2'), 10, 0),              // length 0
      blob(name('3'), "10", 10),           // offset as text
      blob(name('4'), -1, 10),             // negative offset
      json{{"id", name('5')}, {"offset", 20}, {"type", "data"}},  // no length
      blob(name('6'), 12.0, 7.0, "tree"),  // floating-point numbers are accepted
      42,                                  // not an object
      blob("", 30, 10),                    // no id
  });
  // A "supersedes" value that is not a list supersedes nothing. The first three packs are passed
  // over for being a text, having no id and having no blob list, so blob '7' never reaches the
  // index.
  writeDoc(name('1'), json{{"supersedes", "not a list"},
                           {"packs", json::array({
                                         "not an object",
                                         pack("", json::array({blob(name('7'), 0, 10)})),
                                         json{{"id", name('b')}, {"blobs", "not a list"}},
                                         pack(p, blobs),
                                     })}});
  // A file without packs adds no ids but is still counted as loaded, which is why the last line of
  // the log speaks of 2 index files.
  writeDoc(name('2'), json{{"supersedes", json::array({5, nullptr})}});  // no "packs"

  VoidResult result;
  const std::string log = load(&result);
  ASSERT_TRUE(result.ok) << result.error.message << " " << result.error.detail;
  EXPECT_EQ(countOf(log, "loadIndexFiles: ignoring blob entry in pack '" + p +
                             "' due to invalid offset/length"),
            4u);
  // The same total without the reason shows that no entry was ignored with a different
  // explanation.
  EXPECT_EQ(countOf(log, "ignoring blob entry"), 4u);
  EXPECT_EQ(locations(name('1')), std::vector<BlobLocation>{location(p, 0, 10)});
  EXPECT_EQ(locations(name('6')), std::vector<BlobLocation>{location(p, 12, 7, "tree")});
  EXPECT_EQ(repo_.indexedBlobCount(), 2u);
  EXPECT_EQ(idsOf(name('1')), (std::set<std::string>{name('1'), name('6')}));
  EXPECT_TRUE(idsOf(name('2')).empty());
  EXPECT_EQ(countOf(log, "loadIndexFiles: completed with 2 index files and 2 blobs"), 1u);
}

// A pack's data stays far below 4 GiB, which is what the in-memory index holds per offset and
// length: an entry beyond it is left out with a warning that names it, never cut down to fit.
TEST_F(IndexLoad, EntriesBeyondWhatAPackHoldsAreLeftOut) {
  const std::string p = name('a');
  const uint64_t limit = uint64_t{1} << 32;
  // Each field is checked by itself: blob '1' is kept at the largest value for both, although
  // offset plus length goes beyond 4 GiB. Cut to 32 bits, the others would look valid or at least
  // harmless: offset 5 for '2', length 0 for '3' and an uncompressed length of 20 for '4'.
  const json blobs = json::array({
      blob(name('1'), limit - 1, limit - 1),
      blob(name('2'), limit + 5, 10),
      blob(name('3'), 0, limit),
      json{{"id", name('4')}, {"offset", 0}, {"length", 10}, {"type", "data"},
           {"uncompressed_length", limit + 20}},
  });
  writeDoc(name('1'), indexDoc(json::array({pack(p, blobs)})));

  VoidResult result;
  const std::string log = load(&result);
  ASSERT_TRUE(result.ok) << result.error.message << " " << result.error.detail;
  EXPECT_EQ(locations(name('1')), std::vector<BlobLocation>{location(p, limit - 1, limit - 1)});
  for (char c : {'2', '3', '4'}) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(locations(name(c)).empty());
    EXPECT_EQ(countOf(log, "[WARNING] loadIndexFiles: ignoring blob entry in index '" + name('1') +
                               "': Blob location does not fit the index, blob " + name(c) +
                               " in pack " + p),
              1u)
        << log;
  }
  // The warning has to print the offset as the file gave it, 4294967301, and not the 5 that would
  // be left after cutting it down.
  EXPECT_NE(log.find("(offset " + std::to_string(limit + 5) + ", length 10,"), std::string::npos);
  EXPECT_EQ(idsOf(name('1')), std::set<std::string>{name('1')});
  EXPECT_EQ(countOf(log, "loadIndexFiles: completed with 1 index files and 1 blobs"), 1u);
}

// Index files are read as a stream, not as a whole document: what counts must still be what the
// whole document says. A key given twice counts with its later value, a pack's id may follow
// its blobs, and a blob without an id is passed over before its other fields are looked at.
TEST_F(IndexLoad, ReadsTheDocumentAsAWholeWouldRead) {
  const std::string a = name('a'), b = name('b'), c = name('c');
  const std::string x = name('1'), y = name('2'), z = name('3');
  // The first "packs" list puts z in pack a and is replaced as a whole by the second. There, x has
  // offset 1 and then 7, so 7 counts, and the "id" and "blobs" inside "extra" must not be taken
  // for its own. The entry with an empty id has a number as its type, which would fail the load if
  // it were examined. In pack b, the list with y gives way to an empty one.
  const std::string text =
      R"({"packs":[{"id":")" + a + R"(","blobs":[{"id":")" + z + R"(","offset":0,"length":4}]}],)"
      R"("supersedes":[")" + c + R"("],"supersedes":5,)"
      R"("packs":[{"blobs":[{"id":")" + x + R"(","offset":1,"length":2,"offset":7,"type":"tree",)"
      R"("extra":{"id":"nested","blobs":[1]}},{"id":"","type":9}],"id":")" + a + R"("},)"
      R"({"id":")" + b + R"(","blobs":[{"id":")" + y + R"(","offset":0,"length":3}],"blobs":[]}]})";
  writeRaw(name('5'), sealed(encodeRepositoryJson(test::toBytes(text), 2)));
  // This file would be dropped if the first "supersedes" value of the other file still counted.
  // Its location for z must therefore be present, and must be the only one.
  writeDoc(c, indexDoc(json::array({pack(b, json::array({blob(z, 0, 1)}))})));

  VoidResult result;
  const std::string log = load(&result);
  ASSERT_TRUE(result.ok) << result.error.message << " " << result.error.detail;
  EXPECT_EQ(locations(x), std::vector<BlobLocation>{location(a, 7, 2, "tree")});
  EXPECT_TRUE(locations(y).empty()) << "the later, empty blob list counts";
  EXPECT_EQ(locations(z), std::vector<BlobLocation>{location(b, 0, 1)})
      << "the first packs list is replaced; the supersedes list was replaced by a number";
  EXPECT_EQ(indexFiles(), (std::set<std::string>{name('5'), c}));
}

// Writers lay the same index out in different ways (key order, white space); the common
// layouts are read by a fast path and everything else by the general reader, and every layout
// must load the same entries.
TEST_F(IndexLoad, EveryLayoutOfAnIndexLoadsTheSameEntries) {
  const std::string a = name('a'), c = name('c'), x = name('1'), y = name('2');
  const std::string sorted =
      R"({"packs":[{"blobs":[{"id":")" + x + R"(","length":10,"offset":5,"type":"data",)"
      R"("uncompressed_length":20},{"id":")" + y + R"(","length":3,"offset":15,"type":"tree"}],)"
      R"("id":")" + a + R"("}],"supersedes":[")" + c + R"("]})";
  // Holds the same entries as the text above with the keys in another order; the variants below
  // that break a single habit of the layout start from this one.
  const std::string writerOrder =
      R"({"supersedes":[")" + c + R"("],"packs":[{"id":")" + a + R"(","blobs":[{"id":")" + x +
      R"(","type":"data","offset":5,"length":10,"uncompressed_length":20},{"id":")" + y +
      R"(","type":"tree","offset":15,"length":3}]}]})";
  // The JSON library keeps object keys sorted, so this variant has the key order of the first text
  // and differs in white space only.
  const std::string indented = json::parse(sorted).dump(2);
  std::string spaced;
  for (char ch : writerOrder) {
    spaced += ch;
    // White space may be inserted after these characters without looking at the context, because
    // none of them occurs inside a quoted text here.
    if (ch == ',' || ch == ':' || ch == '[' || ch == '{') spaced += "\r\n\t ";
  }
  std::string escaped = writerOrder;
  escaped.replace(escaped.find("\"tree\""), 6, "\"tr\\u0065e\"");
  std::string fraction = writerOrder;
  // The first blob has offset 5, so this search finds the second one. The value 15.0 must load as
  // 15.
  fraction.replace(fraction.find("\"offset\":15"), 11, "\"offset\":15.0");
  std::string unknownKey = writerOrder;
  // Only the opening brace is replaced, which puts the new key in front of all others. Its value
  // holds a nested "id" that must be skipped along with it.
  unknownKey.replace(unknownKey.find("{\"supersedes\""), 1, "{\"note\":[1,{\"id\":2}],");
  const std::vector<std::pair<std::string, std::string>> layouts = {
      {"keys in byte order", sorted},  {"keys in the writer's order", writerOrder},
      {"indented", indented},          {"other white space", spaced},
      {"an escaped text", escaped},    {"a fraction", fraction},
      {"a key nobody reads", unknownKey},
  };
  for (const auto& [what, text] : layouts) {
    SCOPED_TRACE(what);
    // Emptied for every layout, so that entries from the previous round cannot make a layout pass
    // that loads nothing.
    fs::remove_all(indexDir());
    fs::create_directory(indexDir());
    writeDoc(c, indexDoc(json::array({pack(name('b'), json::array({blob(name('3'), 0, 1)}))})));
    writeRaw(name('5'), sealed(encodeRepositoryJson(test::toBytes(text), 2)));
    loadOk();
    EXPECT_EQ(locations(x), std::vector<BlobLocation>{location(a, 5, 10, "data", 20)});
    EXPECT_EQ(locations(y), std::vector<BlobLocation>{location(a, 15, 3, "tree")});
    EXPECT_TRUE(locations(name('3')).empty()) << "the superseded file is not loaded";
    EXPECT_EQ(indexFiles(), std::set<std::string>{name('5')});
  }
}

// An index repair writes a file that supersedes the old ones. Whichever way the names sort, the
// old file's locations are gone, and a third file's locations of the same blobs stay.
TEST_F(IndexLoad, SupersededFilesAreNotLoaded) {
  const std::string x = name('8');
  const std::string y = name('9');
  const std::string live = name('7');
  struct Case {
    char newer;
    char older;
    bool olderReadable;
  };
  // Covers both name orders with a readable and an unreadable old file. With 'e' superseding '1',
  // the old file sorts first, so its locations must not stay in the index once the later file
  // declares it replaced.
  for (const Case& c : {Case{'e', '1', true}, Case{'1', 'e', true}, Case{'e', '1', false},
                        Case{'1', 'e', false}}) {
    SCOPED_TRACE(std::string("newer ") + c.newer + ", older " + c.older +
                 (c.olderReadable ? "" : ", older unreadable"));
    fs::remove_all(indexDir());
    fs::create_directory(indexDir());
    const std::string newer = name(c.newer);
    const std::string older = name(c.older);
    if (c.olderReadable) {
      writeDoc(older, indexDoc(json::array(
                          {pack(name('a'), json::array({blob(x, 0, 10), blob(y, 10, 10)}))})));
    } else {
      // Decrypting this would fail the load, as it does for a file that still counts. Being
      // superseded must spare it from that, whichever name sorts first.
      writeRaw(older, test::toBytes("not encrypted under this key, not even close"));
    }
    writeDoc(live, indexDoc(json::array({pack(name('c'), json::array({blob(y, 0, 10)}))})));
    // The list also names '0', which is not in the folder; superseding an absent file has no
    // effect and is no error.
    writeDoc(newer, json{{"supersedes", json::array({older, name('0')})},
                         {"packs", json::array({pack(name('b'), json::array({blob(x, 0, 10)}))})}});

    VoidResult result;
    const std::string log = load(&result);
    ASSERT_TRUE(result.ok) << result.error.message << " " << result.error.detail;
    EXPECT_EQ(locations(x), std::vector<BlobLocation>{location(name('b'), 0, 10)});
    // The old file placed y in pack a as well. That location has to go while the one from the
    // third file stays.
    EXPECT_EQ(locations(y), std::vector<BlobLocation>{location(name('c'), 0, 10)});
    EXPECT_EQ(indexFiles(), (std::set<std::string>{newer, live}));
    EXPECT_EQ(countOf(log, "loadIndexFiles: completed with 2 index files and 2 blobs"), 1u);
    EXPECT_EQ(countOf(log, older), 0u) << "a superseded file is neither loaded nor reported";
    EXPECT_EQ(countOf(log, "loadIndexFiles: indexed 1 blobs from '" + live + "'"), 1u)
        << "each file that counts is reported once, also when the index is built twice";
  }
}

TEST_F(IndexLoad, OneBadFileFailsTheLoad) {
  const std::string bad = name('5');
  struct Case {
    std::string what;
    Bytes stored;
    std::string message;
    std::string detail;
    bool detailIsPrefix;
    std::string logLine;
  };
  // Takes the text as it is and adds a valid envelope and encryption, so that broken JSON gets as
  // far as the parser.
  auto envelope = [&](const std::string& text) {
    return sealed(encodeRepositoryJson(test::toBytes(text), 2));
  };
  // Wrong types are not all treated alike: an offset given as text only costs its own entry,
  // whereas a pack id or a blob type that is a number fails the whole file. An array is valid JSON
  // but no index, so its detail is the bare file name. Where the detail is marked as a prefix,
  // more text follows the file name and is not compared. For the unknown envelope, the first
  // decrypted byte, 0x07, is reported as version 7.
  const std::vector<Case> cases = {
      {"not encrypted under this key", test::toBytes(std::string(80, 'q')),
       "Failed to decrypt index file", bad, false,
       "loadIndexFiles: failed to decrypt index '" + bad + "'"},
      {"too short to be encrypted", {}, "Failed to decrypt index file", bad, false,
       "loadIndexFiles: failed to decrypt index '" + bad + "'"},
      {"unknown envelope", sealed(Bytes{0x07, '{', '}'}), "Unsupported JSON encoding version",
       bad + " (version=7)", false, ""},
      {"not JSON", envelope("{\"packs\": ["), "Index file is not valid JSON", bad + ": ", true,
       ""},
      {"JSON array", envelope("[]"), "Index file is not valid JSON", bad, false,
       "loadIndexFiles: index '" + bad + "' contains invalid JSON"},
      {"pack id not a text", envelope(R"({"packs":[{"id":5,"blobs":[]}]})"),
       "Index file is not valid JSON", bad + ": ", true, ""},
      {"number with a leading zero",
       envelope(R"({"packs":[{"id":")" + name('a') + R"(","blobs":[{"id":")" + name('b') +
                R"(","offset":01,"length":5}]}]})"),
       "Index file is not valid JSON", bad + ": ", true, ""},
      {"blob type not a text",
       envelope(json{{"packs", json::array({pack(name('a'), json::array({json{
                                                                 {"id", name('b')},
                                                                 {"offset", 0},
                                                                 {"length", 5},
                                                                 {"type", 1}}}))})}}
                    .dump()),
       "Index file is not valid JSON", bad + ": ", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(indexDir());
    fs::create_directory(indexDir());
    // The bad file is named '5', so this good one sorts before it and the one written last sorts
    // after it. That shows where the load stopped.
    writeDoc(name('1'), indexDoc(json::array({pack(name('a'), json::array({blob(name('c'), 0, 10)}))})));
    writeRaw(bad, c.stored);
    writeDoc(name('9'), indexDoc(json::array({pack(name('a'), json::array({blob(name('d'), 0, 10)}))})));

    VoidResult result;
    const std::string log = load(&result);
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.error.code, CorruptData);
    EXPECT_EQ(result.error.message, c.message);
    if (c.detailIsPrefix) {
      EXPECT_EQ(result.error.detail.rfind(c.detail, 0), 0u) << result.error.detail;
    } else {
      EXPECT_EQ(result.error.detail, c.detail);
    }
    if (!c.logLine.empty()) {
      EXPECT_EQ(countOf(log, c.logLine), 1u) << log;
    }
    // Files sorted after the bad one are not loaded.
    EXPECT_EQ(indexFiles(), std::set<std::string>{name('1')});
    EXPECT_TRUE(locations(name('d')).empty());
  }
}

// Ids and types are texts compared as written, whatever they hold: ids that are not lowercase
// hex are kept apart from the hex ones (an upper-case spelling is another id), and a type that
// is neither "data" nor "tree" stays what it is.
TEST_F(IndexLoad, IdsAndTypesAreKeptAsWritten) {
  const std::string lower = name('a');
  const std::string upper = std::string(64, 'A');
  const std::string odd = "not hex at all";
  const std::string p = name('b');
  // The lowercase id appears twice with the same location, which must be stored once. The
  // uppercase one differs from it only in case and must not be merged with it.
  writeDoc(name('1'), indexDoc(json::array({pack(
                          p, json::array({blob(lower, 0, 10), blob(upper, 10, 10, "tree"),
                                          blob(odd, 20, 10, "weird"), blob(lower, 0, 10)}))})));
  loadOk();
  EXPECT_EQ(locations(lower), std::vector<BlobLocation>{location(p, 0, 10)});
  EXPECT_EQ(locations(upper), std::vector<BlobLocation>{location(p, 10, 10, "tree")});
  EXPECT_EQ(locations(odd), std::vector<BlobLocation>{location(p, 20, 10, "weird")});
  EXPECT_EQ(locations(odd).at(0).type.str(), "weird");
  const std::set<std::string> ids = idsOf(name('1'));
  EXPECT_EQ(ids, (std::set<std::string>{lower, upper, odd}));
  EXPECT_EQ(ids.count(lower), 1u);
  EXPECT_EQ(ids.count(upper), 1u);
  EXPECT_EQ(ids.count(std::string(63, 'a')), 0u);
  EXPECT_EQ(ids.count(std::string(64, 'B')), 0u);
}

// Every location of a pack shares one copy of its id; a location copied out of the index keeps
// its pack id when the index is loaded again without that pack, and the reloaded index names
// its own packs, also where one pack's id is equal to the old one's in text.
TEST_F(IndexLoad, SharedPackIdsOutliveAReload) {
  const std::string x = name('1'), y = name('2');
  writeDoc(name('1'), indexDoc(json::array({pack(name('a'), json::array({blob(x, 0, 10)})),
                                            pack(name('b'), json::array({blob(y, 0, 10)}))})));
  loadOk();
  // A copy taken before the reload. It has to keep its pack id readable after the index it came
  // from has been replaced by one without that pack.
  const std::vector<BlobLocation> kept = locations(x);
  fs::remove(indexDir() / name('1'));
  // The first file has already been removed, so naming it here changes nothing. Pack b appears
  // again with y at offset 3 instead of 0, which reveals any location left over from the first
  // load.
  writeDoc(name('2'), json{{"supersedes", json::array({name('1')})},
                           {"packs", json::array({pack(name('c'), json::array({blob(x, 5, 10)})),
                                                  pack(name('b'), json::array({blob(y, 3, 10)}))})}});
  loadOk();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].packId, name('a'));
  EXPECT_EQ(locations(x), std::vector<BlobLocation>{location(name('c'), 5, 10)});
  EXPECT_EQ(locations(y), std::vector<BlobLocation>{location(name('b'), 3, 10)});
  EXPECT_EQ(indexFiles(), std::set<std::string>{name('2')});
}

TEST_F(IndexLoad, MissingFolderAndUnopenedRepository) {
  fs::remove_all(indexDir());
  VoidResult result;
  const std::string log = load(&result);
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(result.error.code, IoError);
  EXPECT_EQ(result.error.message, "Repository index directory missing");
  // The detail is the path of the missing folder, and the log names the same path once.
  EXPECT_EQ(result.error.detail, indexDir().string());
  EXPECT_EQ(countOf(log, "loadIndexFiles: index directory missing '" + indexDir().string() + "'"),
            1u);

  ResticRepository unopened;
  auto notOpen = unopened.loadIndexFiles();
  // This case shares IoError with the missing folder, so only the message tells a caller which of
  // the two happened.
  ASSERT_FALSE(notOpen.ok);
  EXPECT_EQ(notOpen.error.code, IoError);
  EXPECT_EQ(notOpen.error.message, "Repository is not open");
}

}  // namespace
}  // namespace brimlow
