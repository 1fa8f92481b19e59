// The repository object's read path against restic as the peer: a repository our
// initRepository creates must be one restic accepts, and a repository restic creates and backs
// up must list, resolve and read through ResticRepository exactly as restic itself reports it
// (snapshots, the file listing, file bytes and byte ranges across chunk boundaries).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/ResticRepository.h"
#include "tests/interop/ResticPeer.h"
#include "tests/support/TestSupport.h"

namespace brimlow::test {
namespace {

namespace fs = std::filesystem;

// Not ASCII and with spaces: both sides must derive the key from the same UTF-8 bytes.
const char* const kPassword = "read path \xE2\x80\x94 p\xC3\xA4ssw\xC3\xB6rd";

// For failure messages: the quotes make an empty message or detail visible. The overload further
// down prints whole listings.
std::string describe(const ResticError& e) {
  return "code=" + std::to_string(e.code) + " message='" + e.message + "' detail='" + e.detail +
         "'";
}

// Names as byte strings can hold anything; print them with the unprintable bytes spelled out.
std::string printable(const std::string& bytes) {
  std::string out;
  // The bytes are taken as unsigned because a plain char may be signed, and a negative value would
  // index outside kHex. Byte 0xE9 gives kHex[14] and kHex[9], printed as \xe9. A backslash in a
  // name is printed as it is, so the result is for reading only, not for converting back.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char* const kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Brings restic's arrays into the form in which SnapshotInfo holds paths and tags: ["interop",
// "two"] becomes "interop, two". Anything that is not an array, null included, becomes an empty
// string.
std::string joined(const nlohmann::json& array) {
  std::string out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    if (!out.empty()) out += ", ";
    out += element.get<std::string>();
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// A repository made by our initRepository, judged by restic.

class RepositoryReadOurInitInteropTest : public ::testing::Test {
 protected:
  // Built once for the suite, since its tests only read the repository. A failed setup is kept as
  // text in setupError, so that each test can report the cause instead of failing later on
  // something unrelated.
  struct Shared {
    TempDir dir;
    fs::path repo;
    ResticPeer peer{kPassword};
    std::string setupError;
  };

  static void SetUpTestSuite() {
    if (!ResticPeer::available()) return;  // each case then skips or fails in SetUp
    shared_ = new Shared();
    shared_->repo = shared_->dir / "our repo \xC3\xBC";
    // Nothing opens the repository or backs up to it during setup, so restic judges it just as
    // initRepository left it.
    VoidResult made = ResticRepository::initRepository(shared_->repo.string(), kPassword);
    if (!made.ok) shared_->setupError = "initRepository: " + describe(made.error);
  }

  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // The order matters: without restic shared_ is null, and the macro must end the test before the
  // pointer is looked at. The accessors below dereference it unchecked and rely on this.
  void SetUp() override {
    BRIMLOW_REQUIRE_RESTIC();
    ASSERT_NE(shared_, nullptr);
    ASSERT_TRUE(shared_->setupError.empty()) << shared_->setupError;
  }

  static const fs::path& repo() { return shared_->repo; }
  static const ResticPeer& peer() { return shared_->peer; }

  // gtest makes a new fixture object for each test, so what the tests share has to be static.
  static Shared* shared_;
};

RepositoryReadOurInitInteropTest::Shared* RepositoryReadOurInitInteropTest::shared_ = nullptr;

TEST_F(RepositoryReadOurInitInteropTest, ConfigIsEncryptedOnDiskAndResticReadsIt) {
  // Reads the raw file without decrypting it; the search for a key name below would find it if the
  // config lay there in the clear.
  auto raw = readFileBytes((repo() / "config").string());
  ASSERT_TRUE(raw.ok) << describe(raw.error);
  ASSERT_GT(raw.value.size(), 32u);  // nonce, ciphertext and tag
  EXPECT_NE(raw.value.front(), '{') << "the config is stored as plain JSON";
  EXPECT_EQ(toString(raw.value).find("chunker_polynomial"), std::string::npos);

  auto config = peer().catJson(repo(), {"config"});
  ASSERT_TRUE(config.ok) << describe(config.error);
  // The defaults turn a missing key into an ordinary mismatch, with the config printed, where at()
  // would throw.
  EXPECT_EQ(config.value.value("version", 0), 2) << config.value.dump();
  EXPECT_EQ(config.value.value("chunker_polynomial", ""), "3abfc7bafe3629") << config.value.dump();
  EXPECT_TRUE(isObjectId(config.value.value("id", ""))) << config.value.dump();

  // And our own reader agrees with what restic decoded.
  ResticRepository ours;
  VoidResult opened = ours.open(repo().string(), kPassword);
  ASSERT_TRUE(opened.ok) << describe(opened.error);
  EXPECT_EQ(ours.version, 2);
  // The same digits as above: restic gives the polynomial as hexadecimal text, our reader as a
  // number.
  EXPECT_EQ(ours.chunkerPolynomial, 0x3abfc7bafe3629u);
}

TEST_F(RepositoryReadOurInitInteropTest, ResticListsNoSnapshotsAndCheckPasses) {
  auto snapshots = peer().snapshotsJson(repo());
  ASSERT_TRUE(snapshots.ok) << describe(snapshots.error);
  // is_array is needed as well, because empty() is also true for a JSON null.
  EXPECT_TRUE(snapshots.value.is_array() && snapshots.value.empty()) << snapshots.value.dump();

  ResticRun check = peer().check(repo(), false);
  EXPECT_TRUE(check.ok()) << check.describe() << "\n" << check.out;
}

// ---------------------------------------------------------------------------------------------
// A repository made and backed up by restic, read through ResticRepository.

// Names the standard fixture lacks: a newline, and bytes that are not UTF-8 (in a folder name
// too, so a path below it has to be resolved through a non-UTF-8 component). restic's JSON
// output cannot carry such bytes and shows U+FFFD for each of them; `resticForm` is that form.
struct ExtraEntry {
  std::string path;        // relative to the fixture root, the real bytes
  std::string resticForm;  // the same path as restic's JSON prints it
  FixtureEntry::Kind kind;
  std::string content;
};

// The one source for these names: the setup writes them and the tests derive their expected
// listings and counts from them. A folder must stand before the entries inside it. Two entries
// must not share a `resticForm`, because the comparison with restic's listing uses it as the key
// to find the real name again.
const std::vector<ExtraEntry>& extraEntries() {
  static const std::vector<ExtraEntry> entries = {
      {"line\nbreak.txt", "line\nbreak.txt", FixtureEntry::Kind::File, "two\nlines\n"},
      {"caf\xE9 latin-1.txt", "caf\xEF\xBF\xBD latin-1.txt", FixtureEntry::Kind::File,
       "not UTF-8\n"},
      {"raw \xFF\xFE folder", "raw \xEF\xBF\xBD\xEF\xBF\xBD folder", FixtureEntry::Kind::Folder,
       ""},
      {"raw \xFF\xFE folder/inner \x80 name.bin",
       "raw \xEF\xBF\xBD\xEF\xBF\xBD folder/inner \xEF\xBF\xBD name.bin",
       FixtureEntry::Kind::File, toString(deterministicBytes(70000, 11))},
  };
  return entries;
}

// The folder that is backed up. It becomes the top folder of the snapshot, so paths there begin
// with "/source/".
const char* const kSourceName = "source";
// Written between the two backups, so only the second snapshot holds it; expectations built from
// the fixture alone are valid for the first snapshot only.
const char* const kLaterFile = "added later.txt";

// Gives the type names that both listings use. Having no default case lets the compiler warn when
// a new kind is not handled.
std::string kindName(FixtureEntry::Kind kind) {
  switch (kind) {
    case FixtureEntry::Kind::File:
      return "file";
    case FixtureEntry::Kind::Folder:
      return "dir";
    case FixtureEntry::Kind::Symlink:
      return "symlink";
  }
  return "?";
}

// (path, type, size): what both listings are compared by.
using ListedNode = std::tuple<std::string, std::string, uint64_t>;

// Sets are ordered, so two listings print in the same order and can be compared line by line in a
// failure message.
std::string describe(const std::set<ListedNode>& nodes) {
  std::string out;
  for (const auto& [path, type, size] : nodes) {
    out += "  " + type + " " + std::to_string(size) + " " + printable(path) + "\n";
  }
  return out;
}

class RepositoryReadInteropTest : public ::testing::Test {
 protected:
  struct Shared {
    TempDir dir;
    fs::path repo;
    ResticPeer peer{kPassword};
    FixtureTree tree;
    std::string firstId;   // the fixture tree with the extra names
    std::string secondId;  // the same plus one file, with another host name and two tags
    fs::path restored;     // restic's restore of the first snapshot
    std::string setupError;
  };

  // The steps build on each other: first backup, one more file, second backup, restore of the
  // first, and last our own open, which therefore finds both snapshots. The first failure ends the
  // setup with its cause in setupError. ours_ may then still be null, but SetUp stops each test
  // before it is used.
  static void SetUpTestSuite() {
    if (!ResticPeer::available()) return;  // each case then skips or fails in SetUp
    shared_ = new Shared();
    Shared& s = *shared_;
    s.repo = s.dir / "restic repo";
    s.tree = writeStandardFixture(s.dir / kSourceName);
    for (const ExtraEntry& e : extraEntries()) {
      if (e.kind == FixtureEntry::Kind::Folder) {
        fs::create_directories(s.tree.root / e.path);
      } else {
        writeFile(s.tree.root / e.path, e.content);
      }
    }

    if (auto r = s.peer.init(s.repo); !r.ok) {
      s.setupError = "restic init: " + describe(r.error);
      return;
    }
    auto first = s.peer.backup(s.repo, s.tree.root);
    if (!first.ok) {
      s.setupError = "restic backup: " + describe(first.error);
      return;
    }
    writeFile(s.tree.root / kLaterFile, "later\n");
    // Another host name and two tags give the snapshot listing differences to show; with equal
    // values a mix-up of the two would go unnoticed.
    auto second = s.peer.backup(s.repo, s.tree.root,
                                {"--host", "second-host", "--tag", "interop", "--tag", "two"});
    if (!second.ok) {
      s.setupError = "restic backup: " + describe(second.error);
      return;
    }
    s.firstId = first.value;
    s.secondId = second.value;

    s.restored = s.dir / "restored";
    if (auto r = s.peer.restore(s.repo, s.firstId, s.restored); !r.ok) {
      s.setupError = "restic restore: " + describe(r.error);
      return;
    }

    ours_ = std::make_unique<ResticRepository>();
    VoidResult opened = ours_->open(s.repo.string(), kPassword);
    if (!opened.ok) s.setupError = "open of restic's repository: " + describe(opened.error);
  }

  static void TearDownTestSuite() {
    // The repository object goes before Shared, whose TempDir holds the files it was opened on.
    ours_.reset();
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    BRIMLOW_REQUIRE_RESTIC();
    ASSERT_NE(shared_, nullptr);
    ASSERT_TRUE(shared_->setupError.empty()) << shared_->setupError;
  }

  static const fs::path& repo() { return shared_->repo; }
  static const ResticPeer& peer() { return shared_->peer; }
  // The reference is const because all tests share one object: none of them can call a method that
  // changes the repository for the next.
  static const ResticRepository& ours() { return *ours_; }
  static const std::string& firstId() { return shared_->firstId; }
  // Turns a path relative to the fixture into its path in the snapshot: "big.bin" becomes
  // "/source/big.bin".
  static std::string snapshotPath(const std::string& relative) {
    return std::string("/") + kSourceName + "/" + relative;
  }

  static Shared* shared_;
  static std::unique_ptr<ResticRepository> ours_;
};

RepositoryReadInteropTest::Shared* RepositoryReadInteropTest::shared_ = nullptr;
std::unique_ptr<ResticRepository> RepositoryReadInteropTest::ours_;

TEST_F(RepositoryReadInteropTest, SnapshotsMatchResticsListing) {
  auto theirs = peer().snapshotsJson(repo());
  ASSERT_TRUE(theirs.ok) << describe(theirs.error);
  std::map<std::string, nlohmann::json> byId;
  // Keyed by id, so a snapshot that restic listed twice would collapse into one entry; the size
  // check below counts distinct ids.
  for (const auto& doc : theirs.value) byId[doc.at("id").get<std::string>()] = doc;
  ASSERT_EQ(byId.size(), 2u);
  ASSERT_EQ(byId.count(shared_->firstId), 1u);
  ASSERT_EQ(byId.count(shared_->secondId), 1u);

  auto listed = ours().listSnapshots();
  ASSERT_TRUE(listed.ok) << describe(listed.error);
  std::set<std::string> ourIds;
  for (const SnapshotInfo& info : listed.value) ourIds.insert(info.id);
  ASSERT_EQ(ourIds.size(), listed.value.size()) << "a snapshot is listed twice";
  std::set<std::string> theirIds;
  for (const auto& [id, doc] : byId) theirIds.insert(id);
  // An ASSERT, because the loop below looks up each of our ids with at(), which would throw for
  // one that restic does not know.
  ASSERT_EQ(ourIds, theirIds);

  for (const SnapshotInfo& info : listed.value) {
    SCOPED_TRACE("snapshot " + info.id);
    const nlohmann::json& doc = byId.at(info.id);
    // Compared as text, so our side must keep the time exactly as stored, with its fraction and
    // zone.
    EXPECT_EQ(info.time, doc.at("time").get<std::string>());
    EXPECT_EQ(info.hostname, doc.at("hostname").get<std::string>());
    EXPECT_EQ(info.paths, joined(doc.at("paths")));
    // A snapshot without tags may lack the key altogether; the default then gives the empty string
    // expected of our side.
    EXPECT_EQ(info.tags, joined(doc.value("tags", nlohmann::json::array())));
    EXPECT_EQ(info.document.value("tree", ""), doc.at("tree").get<std::string>());

    // The document loaded by id is the one restic decrypts from the same file.
    auto loaded = ours().loadSnapshotObject(info.id);
    ASSERT_TRUE(loaded.ok) << describe(loaded.error);
    auto stored = peer().catJson(repo(), {"snapshot", info.id});
    ASSERT_TRUE(stored.ok) << describe(stored.error);
    // JSON objects compare by content, so the order of the keys in the two texts does not matter.
    EXPECT_EQ(loaded.value, stored.value);
  }
  // The two backups differ where the listing has something to show.
  const nlohmann::json& second = byId.at(shared_->secondId);
  // Guards the test data: if restic had ignored the options, the comparisons above would still
  // pass but show less.
  EXPECT_EQ(second.at("hostname").get<std::string>(), "second-host");
  EXPECT_EQ(joined(second.at("tags")), "interop, two");
}

// Our listing of a snapshot as a set, failing the test on a duplicate or an error.
std::set<ListedNode> ourListing(const ResticRepository& repository, const std::string& id,
                                std::vector<SnapshotFileInfo>* inOrder = nullptr) {
  std::set<ListedNode> nodes;
  int64_t lastCount = 0;
  // The first callback answers whether to cancel, here with no; the second reports progress, and
  // its last count is kept for the check below.
  auto files = repository.listSnapshotFiles(
      id, [] { return false; }, [&](int64_t count, uint64_t) { lastCount = count; });
  EXPECT_TRUE(files.ok) << describe(files.error);
  if (!files.ok) return nodes;
  for (const SnapshotFileInfo& f : files.value) {
    // The set holds whole triples, so a duplicate means the same path, type and size. The same
    // path with another size is caught later, when the callers compare the sets.
    EXPECT_TRUE(nodes.emplace(f.path, f.type, f.size).second) << "listed twice: "
                                                              << printable(f.path);
  }
  EXPECT_EQ(lastCount, static_cast<int64_t>(files.value.size()));
  // Moved out only at the end, since the loop and the count check above still need the entries.
  if (inOrder) *inOrder = std::move(files.value);
  return nodes;
}

TEST_F(RepositoryReadInteropTest, FileListingMatchesResticsLs) {
  // restic's JSON cannot carry the non-UTF-8 names; map its form of them back to their bytes.
  std::map<std::string, std::string> realPath;
  for (const ExtraEntry& e : extraEntries()) {
    // The lookup goes by full path, so a file below a folder with a non-UTF-8 name needs its own
    // entry, with the replaced bytes in both parts. A name that restic prints unchanged, such as
    // the one with a newline, maps to itself.
    realPath[snapshotPath(e.resticForm)] = snapshotPath(e.path);
  }

  for (const std::string& id : {shared_->firstId, shared_->secondId}) {
    SCOPED_TRACE("snapshot " + id);
    auto ls = peer().lsJson(repo(), id);
    ASSERT_TRUE(ls.ok) << describe(ls.error);
    std::set<ListedNode> theirs;
    for (const auto& node : ls.value) {
      std::string path = node.at("path").get<std::string>();
      if (auto it = realPath.find(path); it != realPath.end()) path = it->second;
      // Nodes without a size, such as folders, count as 0, which must agree with the size our
      // listing gives them.
      theirs.emplace(path, node.at("type").get<std::string>(), node.value("size", uint64_t{0}));
    }
    // Also catches two different names that ended up as one path after the mapping.
    ASSERT_EQ(theirs.size(), ls.value.size()) << "restic listed a path twice";

    const std::set<ListedNode> listed = ourListing(ours(), id);
    EXPECT_EQ(listed, theirs) << "ours:\n" << describe(listed) << "restic's:\n"
                              << describe(theirs);
  }
}

TEST_F(RepositoryReadInteropTest, FileListingHoldsTheNamesAsCreated) {
  // Built from what was written to disk, so every name is compared as the bytes we created.
  std::set<ListedNode> expected;
  // The top folder is listed itself, though the fixture's entries do not name it; the root "/" is
  // not listed.
  expected.emplace(std::string("/") + kSourceName, "dir", 0);
  for (const FixtureEntry& e : shared_->tree.entries) {
    expected.emplace(snapshotPath(e.path), kindName(e.kind), e.size);
  }
  for (const ExtraEntry& e : extraEntries()) {
    expected.emplace(snapshotPath(e.path), kindName(e.kind), e.content.size());
  }

  std::vector<SnapshotFileInfo> inOrder;
  const std::set<ListedNode> listed = ourListing(ours(), firstId(), &inOrder);
  EXPECT_EQ(listed, expected) << "ours:\n" << describe(listed) << "expected:\n"
                              << describe(expected);
  for (const ExtraEntry& e : extraEntries()) {
    EXPECT_EQ(listed.count({snapshotPath(e.path), kindName(e.kind), e.content.size()}), 1u)
        << printable(e.path);
  }

  // Depth first, pre-order: every entry's folder comes before it.
  std::set<std::string> seen = {"/"};
  for (const SnapshotFileInfo& f : inOrder) {
    // For "/source/nested/x" the last slash gives the parent "/source/nested". For "/source" it is
    // at 0, and the minimum of 1 keeps the "/" that `seen` starts with.
    const std::string parent = f.path.substr(0, std::max<size_t>(f.path.rfind('/'), 1));
    EXPECT_EQ(seen.count(parent), 1u) << printable(f.path) << " listed before its folder";
    seen.insert(f.path);
  }
}

TEST_F(RepositoryReadInteropTest, EveryFileReadsAsResticRestoresIt) {
  // Passes null for both callbacks, so this also covers a listing without cancellation or
  // progress.
  auto files = ours().listSnapshotFiles(firstId(), nullptr, nullptr);
  ASSERT_TRUE(files.ok) << describe(files.error);
  size_t read = 0;
  for (const SnapshotFileInfo& f : files.value) {
    if (f.type != "file") continue;
    SCOPED_TRACE(printable(f.path));
    // substr(1) drops the leading slash, because joining with an absolute path would discard the
    // left side: "/source/big.bin" must become "source/big.bin" below the restore folder.
    const std::string expected = readFile(shared_->restored / f.path.substr(1));
    ASSERT_EQ(expected.size(), f.size);

    auto exact = ours().readSnapshotFileRange(firstId(), f.path, 0, f.size);
    ASSERT_TRUE(exact.ok) << describe(exact.error);
    // A plain comparison keeps the bytes of a large binary file out of the failure message, which
    // gives only the length received.
    EXPECT_TRUE(toString(exact.value) == expected) << "got " << exact.value.size() << " bytes";
    // Asking for 4096 bytes more than the file has must give the whole file, not an error.
    auto beyond = ours().readSnapshotFileRange(firstId(), f.path, 0, f.size + 4096);
    ASSERT_TRUE(beyond.ok) << describe(beyond.error);
    EXPECT_TRUE(toString(beyond.value) == expected) << "got " << beyond.value.size() << " bytes";
    ++read;
  }
  // Every file written, backslashes in names included.
  size_t written = shared_->tree.ofKind(FixtureEntry::Kind::File).size();
  for (const ExtraEntry& e : extraEntries()) {
    if (e.kind == FixtureEntry::Kind::File) ++written;
  }
  // Without this count, a file missing from our listing would just be skipped and the test would
  // still pass.
  EXPECT_EQ(read, written);
}

TEST_F(RepositoryReadInteropTest, PathsThatAreNotFilesAreRefused) {
  // The first three names must match what the fixture creates: a misspelt one would be refused as
  // missing, and its case would pass without testing a folder or a link.
  const std::vector<std::string> paths = {
      std::string("/") + kSourceName,
      snapshotPath("nested/level two"),
      snapshotPath("link to small"),
      snapshotPath("no such file.txt"),
      snapshotPath("no such folder/small.txt"),
  };
  for (const std::string& path : paths) {
    auto r = ours().readSnapshotFileRange(firstId(), path, 0, 100);
    EXPECT_FALSE(r.ok) << path << " gave " << r.value.size() << " bytes";
  }
}

TEST_F(RepositoryReadInteropTest, BigFileRangesMatchResticDump) {
  const std::string path = snapshotPath("big.bin");
  auto dumped = peer().dump(repo(), firstId(), path);
  ASSERT_TRUE(dumped.ok) << describe(dumped.error);
  const Bytes& whole = dumped.value;
  const uint64_t size = whole.size();
  // restic's chunks are at most 8 MiB, so a file above that has at least two and thus a boundary
  // to read across.
  ASSERT_GT(size, 8u * 1024 * 1024);

  // The chunk map: contiguous from 0 to the end, each chunk's id the hash of its bytes.
  auto resolved = ours().resolveFileChunks(firstId(), path);
  ASSERT_TRUE(resolved.ok) << describe(resolved.error);
  const std::vector<FileChunk>& chunks = resolved.value;
  ASSERT_GE(chunks.size(), 2u);
  // `next` is where the coming chunk must begin. Requiring each offset to equal it rules out gaps,
  // overlaps and wrong order, and the check after the loop makes sure that the chunks reach the
  // end of the file.
  uint64_t next = 0;
  for (const FileChunk& c : chunks) {
    ASSERT_EQ(c.offset, next);
    ASSERT_GT(c.length, 0u);
    // Checked with an ASSERT before the hash, which would otherwise read past the end of `whole`.
    ASSERT_LE(c.offset + c.length, size);
    EXPECT_EQ(c.blobId, sha256Hex(whole.data() + c.offset, c.length)) << "chunk at " << c.offset;
    next += c.length;
  }
  ASSERT_EQ(next, size);

  struct Range {
    std::string what;
    uint64_t offset;
    uint64_t length;
  };
  // As an offset or a length it exposes arithmetic that overflows: a length of kMax must behave
  // like "to the end", and an offset near kMax like any other past the end.
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const FileChunk& last = chunks.back();
  std::vector<Range> ranges = {
      {"whole file", 0, size},
      {"whole file, length past the end", 0, size + 1},
      {"whole file, largest length", 0, kMax},
      {"inside the first chunk", 1000, 5000},
      {"from inside the last chunk past the end", last.offset + last.length / 2, last.length},
      {"last byte", size - 1, 1},
      {"last byte, long length", size - 1, 1u << 20},
      {"at the end", size, 100},
      {"past the end", size + 1, 100},
      {"far past the end", kMax - 10, 5},
      {"length 0 at the start", 0, 0},
      {"length 0 inside a chunk", chunks[0].length / 2, 0},
  };
  // Starts at 1 because chunk 0 begins at offset 0, which is no boundary between chunks, and
  // boundary - 1000 would wrap around there.
  for (size_t i = 1; i < chunks.size(); ++i) {
    const uint64_t boundary = chunks[i].offset;
    const std::string at = " " + std::to_string(i);
    ranges.push_back({"straddles boundary" + at, boundary - 1000, 2000});
    ranges.push_back({"one byte each side of boundary" + at, boundary - 1, 2});
    ranges.push_back({"ends at boundary" + at, boundary - 10, 10});
    ranges.push_back({"starts at boundary" + at, boundary, 10});
    ranges.push_back({"length 0 at boundary" + at, boundary, 0});
  }
  for (const FileChunk& c : chunks) {
    ranges.push_back({"exactly the chunk at " + std::to_string(c.offset), c.offset, c.length});
  }
  // This range needs a whole chunk in its middle. With lengths 1000, 600 and 400 it starts at 500
  // and takes 500 + 600 + 200 = 1300 bytes, ending at 1800, half-way through chunk 2.
  if (chunks.size() >= 3) {
    ranges.push_back({"middle of chunk 0 to middle of chunk 2", chunks[0].length / 2,
                      chunks[0].length / 2 + chunks[1].length + chunks[2].length / 2});
  }

  for (const Range& r : ranges) {
    SCOPED_TRACE(r.what + ": offset " + std::to_string(r.offset) + " length " +
                 std::to_string(r.length));
    // Works out the expected range by limiting it to the file without adding offset and length,
    // which could overflow. For a size of 10000000, offset 9999999 and length 1048576 leave 1
    // byte; an offset past the end gives begin = end = size, so success with no bytes is expected.
    const uint64_t begin = std::min(r.offset, size);
    const uint64_t end = begin + std::min(r.length, size - begin);
    auto got = ours().readSnapshotFileRange(firstId(), path, r.offset, r.length);
    ASSERT_TRUE(got.ok) << describe(got.error);
    // Must hold before the comparison below, which reads as many bytes from `whole` as were
    // returned.
    ASSERT_EQ(got.value.size(), end - begin);
    EXPECT_TRUE(std::equal(got.value.begin(), got.value.end(),
                           whole.begin() + static_cast<std::ptrdiff_t>(begin)))
        << "bytes differ from restic dump";
  }
}

TEST_F(RepositoryReadInteropTest, RepositoryStatsMatchResticsIndex) {
  auto indexIds = peer().list(repo(), "index");
  ASSERT_TRUE(indexIds.ok) << describe(indexIds.error);
  // Ids go into a set and lengths into a sum: a blob indexed in two packs counts once in blobCount
  // but twice in indexedBytes, and our statistics have to follow the same rule.
  std::set<std::string> blobIds;
  uint64_t indexedBytes = 0;
  for (const std::string& id : indexIds.value) {
    auto index = peer().catJson(repo(), {"index", id});
    ASSERT_TRUE(index.ok) << describe(index.error);
    for (const auto& pack : index.value.at("packs")) {
      for (const auto& blob : pack.at("blobs")) {
        blobIds.insert(blob.at("id").get<std::string>());
        indexedBytes += blob.at("length").get<uint64_t>();
      }
    }
  }
  auto packs = peer().list(repo(), "packs");
  ASSERT_TRUE(packs.ok) << describe(packs.error);
  uint64_t packBytes = 0;
  for (const std::string& id : packs.value) {
    // Packs lie in a subfolder named after the first two characters of their id. The file size
    // also covers the pack's header, so this sum differs from the indexed bytes.
    packBytes += fs::file_size(repo() / "data" / id.substr(0, 2) / id);
  }

  auto stats = ours().getRepositoryStats();
  ASSERT_TRUE(stats.ok) << describe(stats.error);
  EXPECT_EQ(stats.value.snapshotCount, 2u);
  EXPECT_EQ(stats.value.blobCount, blobIds.size());
  EXPECT_EQ(stats.value.indexedBytes, indexedBytes);
  EXPECT_EQ(stats.value.packBytes, packBytes);
}

}  // namespace
}  // namespace brimlow::test
