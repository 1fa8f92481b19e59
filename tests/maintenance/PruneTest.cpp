/*
 * These tests build small repositories on disk and check which pack files a prune selects, removes
 * or rewrites, and what it reports. Three table tests cover the size parser, the unused-space
 * allowance and the greedy pack selection without a repository. The fixture tests then write
 * blobs, flush them into packs, write an index and a snapshot, and open the result through the
 * class under test. That order matters: a pack flushed after the last index write counts as an
 * orphan, and a session is opened once the files it should see are in place. Applied prunes are
 * checked against the files on disk and often against a freshly opened session.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/WriteSession.h"
#include "core/ResticRepository.h"
#include "maintenance/MaintenanceOptions.h"
#include "maintenance/Prune.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The largest 64-bit value stands for an unlimited allowance, is the ceiling at which a huge
// allowance saturates, and serves as a repack bound that never limits the selection.
constexpr uint64_t kAllBits = std::numeric_limits<uint64_t>::max();

// Units are powers of 1024 in either case, so 4K is 4 * 1024 = 4096. The text must be digits and
// at most one unit letter, with no sign, space or fraction. The last accepted row is the largest
// whole number of t that fits: 16777215 * 2^40 is 2^64 - 2^40.
TEST(ParseSizeValue, ReadsDigitsWithBinaryUnitsAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  };
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"512", true, 512},
      {"4K", true, 4096},
      {"4k", true, 4096},
      {"16m", true, 16777216},
      {"1g", true, 1073741824},
      {"1G", true, 1073741824},
      {"2t", true, 2199023255552},
      {"18446744073709551615", true, kAllBits},
      {"16777215t", true, 16777215ull << 40},
      {"", false, 0},
      {"4 k", false, 0},
      {" 4k", false, 0},
      {"4mb", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"1.5", false, 0},
      {"k", false, 0},
      {"4p", false, 0},
      {"18446744073709551616", false, 0},  // one more than 64 bits hold
      {"16777216t", false, 0},             // 2^24 * 2^40 wraps to 0 in 64 bits
      {"17179869184g", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    ResticResult<uint64_t> parsed = parseSizeValue(c.text);
    // This assertion is fatal so that a wrong outcome ends the test before the value or the error
    // of the other outcome is read.
    ASSERT_EQ(parsed.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed.value, c.value);
    } else {
      EXPECT_EQ(parsed.error.code, InvalidArgument);
      EXPECT_EQ(parsed.error.message, "Invalid size value");
      // The detail is the text exactly as it was passed in, which lets a caller show the user what
      // was refused.
      EXPECT_EQ(parsed.error.detail, c.text);
    }
  }
}

// A percentage limits the unused share of everything that stays, not a share of the used bytes:
// allowed = used * p / (100 - p). For 5% of 950 that is 950 * 5 / 95 = 50, and 50 is 5% of the
// resulting 1000. At 100% the divisor would be zero and above it negative, so both are refused.
TEST(MaxUnusedAllowance, TableOfPercentagesSizesAndRefusals) {
  struct Case {
    std::string maxUnused;
    // This matters to percentages alone; the rows with a plain size or with unlimited give the
    // same allowance whatever is used.
    uint64_t usedBytes;
    bool ok;
    uint64_t allowed;
    std::string message;  // on refusal
    std::string detail;
  };
  const std::string badPercent = "Invalid --max-unused value";
  // Text that does not end in a percent sign, and is not unlimited, goes to the size parser and
  // fails with that parser's message. This is why "5 %x" yields a size error although it contains
  // a percent sign.
  const std::string badSize = "Invalid size value";
  const std::vector<Case> cases = {
      {"5%", 950, true, 50, "", ""},
      {"0%", 950, true, 0, "", ""},
      {"12.5%", 700, true, 100, "", ""},
      {"5x%", 950, true, 50, "", ""},      // what follows the number is ignored
      {" 5%", 950, true, 50, "", ""},      // leading white space is skipped
      {"+5%", 950, true, 50, "", ""},
      {"99.9%", 1, true, 999, "", ""},     // 999 / 1 truncated toward zero
      {"50%", kAllBits, true, kAllBits, "", ""},  // saturates instead of wrapping
      {"unlimited", 0, true, kAllBits, "", ""},
      {"UNLIMITED", 7, true, kAllBits, "", ""},
      {"1G", 0, true, 1073741824, "", ""},
      {"100m", 5, true, 104857600, "", ""},
      {"100%", 950, false, 0, badPercent, "100%"},
      {"150%", 950, false, 0, badPercent, "150%"},
      {"-1%", 950, false, 0, badPercent, "-1%"},
      {"nan%", 950, false, 0, badPercent, "nan%"},
      {"NaN%", 950, false, 0, badPercent, "NaN%"},
      {"inf%", 950, false, 0, badPercent, "inf%"},
      {"x%", 950, false, 0, badPercent, "x%"},
      {"%", 950, false, 0, badPercent, "%"},
      {"--5%", 950, false, 0, badPercent, "--5%"},
      {"1e400%", 950, false, 0, badPercent, "1e400%"},
      {"", 950, false, 0, badSize, ""},
      {"5 %x", 950, false, 0, badSize, "5 %x"},
      {"1.5G", 950, false, 0, badSize, "1.5g"},  // a size error names the lower-cased text
      {"99999999999999999999", 0, false, 0, badSize, "99999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("maxUnused '" + c.maxUnused + "'");
    ResticResult<uint64_t> allowed = allowedUnusedBytes(c.maxUnused, c.usedBytes);
    // On a mismatch the message of the refusal is printed, since the row alone does not show which
    // check turned the text down.
    ASSERT_EQ(allowed.ok, c.ok) << allowed.error.message;
    if (c.ok) {
      EXPECT_EQ(allowed.value, c.allowed);
    } else {
      EXPECT_EQ(allowed.error.code, InvalidArgument);
      EXPECT_EQ(allowed.error.message, c.message);
      EXPECT_EQ(allowed.error.detail, c.detail);
    }
  }
}

// The selection is greedy by unused bytes. After each pack taken, its unused bytes leave the
// staying total, and the walk ends once that total is no more than the allowance. A pack that
// would push the summed sizes over the bound is skipped, not treated as the end, so smaller packs
// behind it can still be chosen.
TEST(RepackSelection, TakesMostUnusedFirstUntilWhatStaysIsWithinTheAllowance) {
  constexpr uint64_t MiB = 1048576;
  // The three amounts add up to 600, the staying total in most rows. With 299 allowed, taking p8
  // leaves 300, one too many, so p4 goes too and leaves 100.
  const std::unordered_map<std::string, uint64_t> unused = {{"p8", 300}, {"p4", 200}, {"p2", 100}};
  const std::unordered_map<std::string, uint64_t> sizes = {
      {"p8", 8 * MiB}, {"p4", 4 * MiB}, {"p2", 2 * MiB}};
  struct Case {
    const char* name;
    // Upper limit for the summed pack sizes, reached inclusively: 8 + 2 MiB fits a bound of 10
    // MiB, and 8 + 4 + 2 MiB fits 14 MiB.
    uint64_t bound;
    // This may exceed what the candidates hold. With 700 staying and 50 allowed, even all three
    // packs leave 100, so the selection simply runs out of candidates.
    uint64_t staying;  // unused bytes before the selection
    uint64_t allowed;
    std::vector<std::string> selected;
  };
  const std::vector<Case> cases = {
      {"just over the allowance: the pack with most unused is enough", kAllBits, 600, 599,
       {"p8"}},
      {"one more is needed", kAllBits, 600, 299, {"p8", "p4"}},
      {"exactly within after two", kAllBits, 600, 100, {"p8", "p4"}},
      {"0%: every candidate", kAllBits, 600, 0, {"p8", "p4", "p2"}},
      {"unused bytes outside the candidates keep it going", kAllBits, 700, 50,
       {"p8", "p4", "p2"}},
      {"within the allowance already", kAllBits, 600, 600, {}},
      {"8 + 4 exceeds the bound, 8 + 2 does not", 10 * MiB, 600, 0, {"p8", "p2"}},
      {"the bound and the allowance together", 10 * MiB, 600, 250, {"p8", "p2"}},
      {"a bound that every pack fits", 14 * MiB, 600, 0, {"p8", "p4", "p2"}},
      {"only the smallest fits", 3 * MiB, 600, 0, {"p2"}},
      {"none fits", MiB, 600, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The candidates are passed with the least unused first, the reverse of the expected order, so
    // the rows pass only if the function orders them itself.
    EXPECT_EQ(selectPacksForRepack({"p2", "p4", "p8"}, unused, sizes, c.bound, c.staying,
                                   c.allowed),
              c.selected);
  }
}

// A hand-built repository with one snapshot. Its root tree (pack `treePack`) names one file
// whose content is `usedBlob`; `mixedPack` holds that blob and the unreferenced `unusedBlob`.
class Prune : public ::testing::Test {
 protected:
  // Each flush closes one pack, so flushing between the data blobs and the tree gives two packs:
  // one partly used and one holding just the tree. Neither is indexed here, which leaves a test
  // free to add more packs before it calls finish, or to write an index without a snapshot.
  void SetUp() override {
    usedBlob = repo.addBlob("data", test::noiseBytes(1000, 1));
    unusedBlob = repo.addBlob("data", test::noiseBytes(3000, 2));
    mixedPack = repo.flushPack();
    rootTree = repo.addTree({{"nodes", json::array({fileNode("a", {usedBlob})})}});
    treePack = repo.flushPack();
  }

  static json fileNode(const std::string& name, const std::vector<std::string>& content) {
    return {{"name", name}, {"type", "file"}, {"mode", 420}, {"content", content}};
  }

  // Indexes everything flushed so far and stores the snapshot of `tree`.
  void finish(const std::string& tree) {
    // The index is written before the snapshot, so the blobs that the snapshot leads to are
    // already listed when it appears.
    repo.writeIndex();
    repo.writeSnapshot({{"time", "2024-05-01T10:00:00Z"}, {"tree", tree}, {"paths", {"/src"}}});
  }
  void finish() { finish(rootTree); }

  // A pack that no index lists; call after the last writeIndex.
  std::string writeOrphanPack(uint64_t seed) {
    // The seed should differ from those of the other blobs in the test, so that the orphan holds
    // content of its own and not a second copy of an indexed blob.
    repo.addBlob("data", test::noiseBytes(500, seed));
    return repo.flushPack();
  }

  // Each call gives an independent session that reads the repository from disk. Tests use this to
  // compare the state a prune left in memory with what was stored, or to let two sessions compete
  // for the lock. The check is non-fatal because a fatal assertion cannot be used in a function
  // that returns a value.
  std::unique_ptr<ResticRepository> open() {
    auto repository = std::make_unique<ResticRepository>();
    VoidResult opened = repository->open(dir.str(), "secret");
    EXPECT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;
    return repository;
  }

  // Expected unused bytes are taken from the index, because the length stored in a pack need not
  // equal the length of the plain content. The blob must be indexed: for an empty location list,
  // at(0) throws.
  static uint64_t storedLength(const ResticRepository& repository, const std::string& blob) {
    return repository.blobLocations(blob).at(0).length;
  }

  // A pack lives in a folder named after the first two characters of its id. The tests work this
  // path out themselves, also for files that have since been removed.
  fs::path packFile(const std::string& id) const { return dir.path() / "data" / id.substr(0, 2) / id; }

  // Every file of the repository with its content.
  std::map<std::string, std::string> repositoryFiles() const {
    // Keys are paths relative to the repository root, so comparing two of these maps detects
    // added, removed, renamed and altered files. Empty folders do not show up.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), dir.path()).string()] = test::readFile(entry.path());
      }
    }
    return files;
  }

  bool locksFolderEmpty() const { return fs::is_empty(dir.path() / "locks"); }

  // Leaves the repack bound at its default; tests that need a bound fill in the options
  // themselves.
  static ResticResult<json> prune(ResticRepository& repository, bool apply,
                                  const std::string& maxUnused) {
    DirectPruneOptions options;
    options.apply = apply;
    options.maxUnused = maxUnused;
    return repository.pruneOrphanPacks(options);
  }

  // The directory must be declared before the repository, because members are initialized in
  // declaration order and the repository is built from its path. Destruction runs in reverse, so
  // the directory outlives its user.
  test::TempDir dir;
  test::TestRepository repo{dir.str()};
  std::string usedBlob, unusedBlob, rootTree, mixedPack, treePack;
};

TEST_F(Prune, DryRunReportsOrphansAndSelectionAndChangesNothing) {
  // This blob is indexed but no tree names it, so its pack is entirely unused. That differs from
  // an orphan, which the index does not list at all.
  const std::string unreferencedBlob = repo.addBlob("data", test::noiseBytes(700, 3));
  const std::string unreferencedPack = repo.flushPack();
  finish();
  const std::string orphan = writeOrphanPack(4);
  auto repository = open();
  const auto before = repositoryFiles();

  ResticResult<json> report = prune(*repository, false, "0%");
  ASSERT_TRUE(report.ok) << report.error.message << " " << report.error.detail;
  const json& r = report.value;
  EXPECT_EQ(r["apply"], false);
  EXPECT_EQ(r["totalPacks"], 4);
  // Referenced here means listed in the index, not reachable from a snapshot. The mixed, tree and
  // unreferenced packs make three, and the orphan is the fourth file in the total.
  EXPECT_EQ(r["referencedPacks"], 3);
  EXPECT_EQ(r["orphanPacks"], 1);
  EXPECT_EQ(r["wouldRemovePackIds"], json::array({orphan}));
  EXPECT_EQ(r["removed"], 0);
  // A dry run puts its candidates under wouldRemovePackIds and leaves the lists of actual outcomes
  // null, not empty.
  EXPECT_TRUE(r["removedPackIds"].is_null());
  EXPECT_EQ(r["failed"], 0);
  EXPECT_TRUE(r["failedPackIds"].is_null());
  EXPECT_EQ(r["maxUnused"], "0%");
  // The orphan's bytes are not part of this sum, as unused bytes are counted over indexed blobs.
  EXPECT_EQ(r["totalUnusedBytes"], storedLength(*repository, unusedBlob) +
                                       storedLength(*repository, unreferencedBlob));
  EXPECT_EQ(r["allowedUnusedBytes"], 0);
  // The pack that nothing references comes first, then the packs that are partly used.
  EXPECT_EQ(r["selectedRepackPacks"], json::array({unreferencedPack, mixedPack}));
  // The selected bytes are whole file sizes, including the used blobs that a repack would have to
  // copy.
  EXPECT_EQ(r["selectedRepackBytes"],
            fs::file_size(packFile(unreferencedPack)) + fs::file_size(packFile(mixedPack)));
  EXPECT_TRUE(r["repack"].is_null());
  EXPECT_EQ(r["ok"], true);

  EXPECT_EQ(repositoryFiles(), before);  // no lock, no marker, nothing removed
}

TEST_F(Prune, MixedPackIsSelectedOnlyWhenUnusedBytesExceedTheAllowance) {
  finish();
  auto repository = open();
  // The mixed pack's unreferenced blob is the only unused one here, so its stored length is the
  // exact threshold between keeping and selecting the pack.
  const uint64_t unused = storedLength(*repository, unusedBlob);
  struct Case {
    std::string maxUnused;
    bool selected;
  };
  const std::vector<Case> cases = {
      {std::to_string(unused), false},  // equal is still allowed
      {std::to_string(unused - 1), true},
      {"unlimited", false},
      {"0%", true},
      {"99%", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("maxUnused " + c.maxUnused);
    ResticResult<json> report = prune(*repository, false, c.maxUnused);
    ASSERT_TRUE(report.ok) << report.error.message;
    EXPECT_EQ(report.value["totalUnusedBytes"], unused);
    EXPECT_EQ(report.value["selectedRepackPacks"],
              c.selected ? json::array({mixedPack}) : json::array());
  }
  ResticResult<json> unlimited = prune(*repository, false, "unlimited");
  // An unlimited allowance is reported as -1, although the function that computes it returns the
  // largest unsigned value.
  EXPECT_EQ(unlimited.value["allowedUnusedBytes"], -1);
}

// Three packs that each hold a used blob and an unused one of 3000, 2000 and 1000 bytes: the
// allowance bounds what stays unused, so only as many packs are rewritten as bring it there.
TEST_F(Prune, OnlyEnoughPacksToMeetTheAllowanceAreRepacked) {
  const std::string used2 = repo.addBlob("data", test::noiseBytes(1000, 5));
  const std::string unused2 = repo.addBlob("data", test::noiseBytes(2000, 6));
  const std::string pack2 = repo.flushPack();
  const std::string used3 = repo.addBlob("data", test::noiseBytes(1000, 7));
  const std::string unused3 = repo.addBlob("data", test::noiseBytes(1000, 8));
  const std::string pack3 = repo.flushPack();
  const std::string root = repo.addTree({{"nodes", json::array({fileNode("a", {usedBlob}),
                                                                fileNode("b", {used2}),
                                                                fileNode("c", {used3})})}});
  repo.flushPack();
  finish(root);
  // Without this second snapshot the fixture's tree would be unreferenced: its bytes would join
  // the unused total and its pack would become a further candidate.
  finish(rootTree);  // the fixture's tree stays referenced too
  auto repository = open();
  const uint64_t unused1 = storedLength(*repository, unusedBlob);
  const uint64_t total = unused1 + storedLength(*repository, unused2) +
                         storedLength(*repository, unused3);
  struct Case {
    std::string maxUnused;
    std::string maxRepackSize;
    std::vector<std::string> selected;
  };
  // With roughly 3000, 2000 and 1000 unused bytes, the total is near 6000. An allowance one below
  // the total is met by dropping the first pack. One below what remains after that, near 3000,
  // also takes the second.
  const std::vector<Case> cases = {
      {std::to_string(total - 1), "", {mixedPack}},  // just over: the most unused is enough
      {std::to_string(total - unused1 - 1), "", {mixedPack, pack2}},
      {std::to_string(total), "", {}},
      {"0%", "", {mixedPack, pack2, pack3}},
      // The largest pack does not fit the bound; the next does, and then nothing else.
      {"0%", std::to_string(fs::file_size(packFile(mixedPack)) - 1), {pack2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("maxUnused " + c.maxUnused + " maxRepackSize '" + c.maxRepackSize + "'");
    DirectPruneOptions options;
    options.maxUnused = c.maxUnused;
    options.maxRepackSize = c.maxRepackSize;
    ResticResult<json> report = repository->pruneOrphanPacks(options);
    ASSERT_TRUE(report.ok) << report.error.message;
    EXPECT_EQ(report.value["totalUnusedBytes"], total);
    EXPECT_EQ(report.value["selectedRepackPacks"], json(c.selected));
  }

  // The tightest single-pack allowance from the table is now applied, so the other two packs must
  // survive along with their unused blobs.
  ResticResult<json> applied = prune(*repository, true, std::to_string(total - 1));
  ASSERT_TRUE(applied.ok) << applied.error.message << " " << applied.error.detail;
  EXPECT_FALSE(fs::exists(packFile(mixedPack)));
  EXPECT_TRUE(fs::exists(packFile(pack2)));
  EXPECT_TRUE(fs::exists(packFile(pack3)));
  auto reopened = open();
  EXPECT_TRUE(reopened->blobLocations(unusedBlob).empty());
  for (const std::string& id : {usedBlob, used2, used3}) EXPECT_TRUE(reopened->loadBlob(id).ok);
}

TEST_F(Prune, RefusedOptionsChangeNothingEvenWhenApplying) {
  finish();
  // The orphan gives the prune something it could delete, so an unchanged repository shows that
  // the options are checked before any removal.
  writeOrphanPack(4);
  auto repository = open();
  const auto before = repositoryFiles();
  // The loop variable is a string, not the literal's pointer, so that it can be joined into the
  // trace text.
  for (const std::string maxUnused : {"nan%", "-1%", "100%", ""}) {
    SCOPED_TRACE("maxUnused '" + maxUnused + "'");
    ResticResult<json> report = prune(*repository, true, maxUnused);
    ASSERT_FALSE(report.ok);
    EXPECT_EQ(report.error.code, InvalidArgument);
  }
  // The unused allowance keeps its default here, so the refusal comes from the repack bound, whose
  // text contains a space.
  DirectPruneOptions badBound;
  badBound.apply = true;
  badBound.maxRepackSize = "10 m";
  EXPECT_EQ(repository->pruneOrphanPacks(badBound).error.message, "Invalid size value");
  EXPECT_EQ(repositoryFiles(), before);  // no marker was left behind either
}

TEST_F(Prune, ApplyRemovesOrphanFilesThatItsPathNames) {
  finish();
  const std::string orphan = writeOrphanPack(4);
  // An interrupted atomic write beside it: not in any index, and named after its pack.
  const std::string leftover = orphan + ".tmp.1234.1.0";
  test::writeFile(packFile(orphan).parent_path() / leftover, "partial");
  // An orphan in a folder other than its name's: its pack path points elsewhere.
  const std::string misplaced = (orphan[0] == 'f' ? "0" : "f") + std::string(63, 'a');
  const fs::path misplacedFile = dir.path() / "data" / orphan.substr(0, 2) / misplaced;
  test::writeFile(misplacedFile, "stray");
  auto repository = open();

  // With an unlimited allowance nothing is selected for repacking, which leaves orphan removal as
  // the only work and the repack entry null.
  ResticResult<json> report = prune(*repository, true, "unlimited");
  ASSERT_TRUE(report.ok) << report.error.message << " " << report.error.detail;
  const json& r = report.value;
  EXPECT_EQ(r["orphanPacks"], 3);
  EXPECT_EQ(r["removed"], 2);
  EXPECT_EQ(r["removedPackIds"], json::array({orphan, leftover}));
  EXPECT_EQ(r["failed"], 1);
  EXPECT_EQ(r["failedPackIds"], json::array({misplaced}));
  // A file that could not be removed clears the report's own ok flag, while the call itself still
  // succeeds and returns the full report.
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["repack"].is_null());

  EXPECT_FALSE(fs::exists(packFile(orphan)));
  EXPECT_FALSE(fs::exists(packFile(orphan).parent_path() / leftover));
  EXPECT_TRUE(fs::exists(misplacedFile));
  EXPECT_TRUE(fs::exists(packFile(mixedPack)));
  EXPECT_TRUE(fs::exists(packFile(treePack)));
  // The marker and the lock are gone even though one removal failed, so a partial result does not
  // leave the repository marked or locked.
  EXPECT_FALSE(fs::exists(recoveryMarkerPath(dir.str())));
  EXPECT_TRUE(locksFolderEmpty());
  EXPECT_TRUE(open()->loadBlob(usedBlob).ok);
}

// Reachability cannot be worked out when a snapshot leads to a blob the index lacks, so the prune
// refuses as a whole, dry run included. Each row needs its own damaged tree, hence a fresh
// repository per case instead of the fixture.
TEST(PruneRefusal, ReferencedBlobMissingFromIndexRefusesEverything) {
  const std::string lostData = std::string(64, 'd');
  const std::string lostTree = std::string(64, 'e');
  struct Case {
    const char* name;
    bool lostIsData;
    // The detail gives the kind of blob as well as its id, so a lost file content and a lost
    // subtree can be told apart.
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"data", true, "data blob " + lostData},
      {"subtree", false, "tree blob " + lostTree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::TestRepository repo(dir.str());
    const std::string used = repo.addBlob("data", test::noiseBytes(1000, 1));
    const json lostNode =
        c.lostIsData ? json{{"name", "b"}, {"type", "file"}, {"content", {lostData}}}
                     : json{{"name", "d"}, {"type", "dir"}, {"subtree", lostTree}};
    const json usedNode = {{"name", "a"}, {"type", "file"}, {"content", {used}}};
    const std::string root = repo.addTree({{"nodes", json::array({usedNode, lostNode})}});
    const std::string pack = repo.flushPack();
    repo.writeIndex();
    repo.writeSnapshot({{"time", "2024-05-01T10:00:00Z"}, {"tree", root}});
    repo.addBlob("data", test::noiseBytes(500, 4));
    const std::string orphan = repo.flushPack();

    ResticRepository repository;
    ASSERT_TRUE(repository.open(dir.str(), "secret").ok);
    // The dry run goes first, and the applying run then meets the same untouched repository. With
    // 0% allowed and an orphan present, it would have had files to delete.
    for (bool apply : {false, true}) {
      DirectPruneOptions options;
      options.apply = apply;
      options.maxUnused = "0%";
      ResticResult<json> report = repository.pruneOrphanPacks(options);
      ASSERT_FALSE(report.ok);
      EXPECT_EQ(report.error.code, CorruptData);
      EXPECT_EQ(report.error.message, "Referenced blob missing from index");
      EXPECT_EQ(report.error.detail, c.detail);
    }
    EXPECT_TRUE(fs::exists(dir.path() / "data" / orphan.substr(0, 2) / orphan));
    EXPECT_TRUE(fs::exists(dir.path() / "data" / pack.substr(0, 2) / pack));
  }
}

TEST_F(Prune, ApplyingPruneWaitsForNoOneWhileAnotherWriterHoldsTheLock) {
  finish();
  const std::string orphan = writeOrphanPack(4);
  auto repository = open();
  // Two separate sessions on one repository stand in for two programs; the lock taken through the
  // first must be seen by the other.
  auto writer = open();
  ResticResult<std::string> held = writer->acquireExclusiveRepoLock();
  ASSERT_TRUE(held.ok);

  ResticResult<json> report = prune(*repository, true, "5%");
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.error.code, Locked);
  EXPECT_TRUE(fs::exists(packFile(orphan)));
  // Losing the lock must stop the prune before it writes its marker; otherwise the repository
  // would look as if a prune had been interrupted.
  EXPECT_FALSE(fs::exists(recoveryMarkerPath(dir.str())));

  // A dry run takes no lock and still reports.
  EXPECT_TRUE(prune(*repository, false, "5%").ok);
  // The value returned when the lock was taken is what identifies it on release.
  EXPECT_TRUE(writer->releaseRepoLock(held.value).ok);
}

TEST_F(Prune, RepositoryWithoutSnapshotsHasEveryIndexedPackUnused) {
  repo.writeIndex();  // no snapshot
  const std::string orphan = writeOrphanPack(4);
  auto repository = open();

  ResticResult<json> report = prune(*repository, false, "5%");
  ASSERT_TRUE(report.ok) << report.error.message;
  const json& r = report.value;
  EXPECT_EQ(r["referencedPacks"], 2);
  EXPECT_EQ(r["wouldRemovePackIds"], json::array({orphan}));
  EXPECT_EQ(r["totalUnusedBytes"], storedLength(*repository, usedBlob) +
                                       storedLength(*repository, unusedBlob) +
                                       storedLength(*repository, rootTree));
  // Nothing is used, so a percentage allows nothing: 0 * 5 / 95 = 0. Both indexed packs must
  // therefore be selected.
  EXPECT_EQ(r["allowedUnusedBytes"], 0);
  const std::vector<std::string> selected = r["selectedRepackPacks"];
  // Compared as sets, because both packs are wholly unused and their order is not what this test
  // is about.
  EXPECT_EQ(std::set<std::string>(selected.begin(), selected.end()),
            (std::set<std::string>{mixedPack, treePack}));
}

// --- with the repack ------------------------------------------------------------------------

// After an applying prune: every blob the index names lies in a pack file that exists.
void expectIndexNamesOnlyExistingPacks(const ResticRepository& repository) {
  for (const auto& [blob, locations] : repository.viewIndex()) {
    for (const BlobLocation& location : locations) {
      // The check is non-fatal, so one run lists each blob that points to a missing pack.
      EXPECT_TRUE(fs::exists(repository.packPath(location.packId)))
          << "blob " << blob << " in missing pack " << location.packId;
    }
  }
}

TEST_F(Prune, ApplyDropsUnreferencedPacksAndRewritesMixedOnes) {
  const std::string unreferencedBlob = repo.addBlob("data", test::noiseBytes(700, 3));
  const std::string unreferencedPack = repo.flushPack();
  finish();
  auto repository = open();
  // Counts the files below the data folder only, so the new index written by the repack does not
  // distort the comparison of pack bytes.
  const auto packBytes = [&] {
    uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "data"))
      if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
  };
  const uint64_t before = packBytes();

  ResticResult<json> report = prune(*repository, true, "0%");
  ASSERT_TRUE(report.ok) << report.error.message << " " << report.error.detail;
  EXPECT_FALSE(report.value["repack"].is_null());
  EXPECT_EQ(report.value["ok"], true);
  // Freed: the packs the repack removed, less the pack it wrote in their place.
  EXPECT_EQ(report.value["freedBytes"], before - packBytes());
  EXPECT_GT(before, packBytes());
  EXPECT_FALSE(fs::exists(packFile(unreferencedPack)));
  EXPECT_FALSE(fs::exists(packFile(mixedPack)));
  EXPECT_FALSE(fs::exists(recoveryMarkerPath(dir.str())));
  EXPECT_TRUE(locksFolderEmpty());

  auto reopened = open();
  EXPECT_TRUE(reopened->blobLocations(unusedBlob).empty());
  EXPECT_TRUE(reopened->blobLocations(unreferencedBlob).empty());
  // The used blob was copied out of the mixed pack before that pack was deleted, so its content
  // must come back unchanged through the new location.
  ResticResult<Bytes> used = reopened->loadBlob(usedBlob);
  ASSERT_TRUE(used.ok) << used.error.message;
  EXPECT_EQ(used.value, test::noiseBytes(1000, 1));
  EXPECT_TRUE(reopened->loadTreeObject(rootTree).ok);
  expectIndexNamesOnlyExistingPacks(*reopened);
  // The pruning session must end with the same index in memory that a fresh open reads from disk,
  // or its later lookups would go to removed packs.
  EXPECT_EQ(*repository->viewIndex(), *reopened->viewIndex());

  // Nothing is left to prune.
  ResticResult<json> again = prune(*reopened, false, "0%");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value["totalUnusedBytes"], 0);
  EXPECT_EQ(again.value["orphanPacks"], 0);
}

// The repack's index is the old one less the packs it replaced, plus its copies (it is not
// rebuilt from the files on disk): a valid pack that no index named is an orphan before and
// after it, and goes as it would without a repack.
TEST_F(Prune, OrphansGoWithTheRepackAsWithout) {
  finish();
  const std::string orphan = writeOrphanPack(4);
  const std::string leftover = orphan + ".tmp.1234.1.0";
  test::writeFile(packFile(orphan).parent_path() / leftover, "partial");
  auto repository = open();

  ResticResult<json> report = prune(*repository, true, "0%");
  ASSERT_TRUE(report.ok) << report.error.message << " " << report.error.detail;
  EXPECT_FALSE(report.value["repack"].is_null());
  // This list holds orphans only: the mixed pack was also replaced in this run, but it belongs to
  // the repack's result.
  EXPECT_EQ(report.value["removedPackIds"], json::array({orphan, leftover}));
  EXPECT_FALSE(fs::exists(packFile(orphan)));
  expectIndexNamesOnlyExistingPacks(*repository);
  EXPECT_TRUE(open()->loadBlob(usedBlob).ok);
}

TEST_F(Prune, ApplyOnRepositoryWithoutSnapshotsLeavesNoIndexEntryForARemovedPack) {
  repo.writeIndex();
  auto repository = open();
  // No blob is in use, so there is nothing to copy and both packs simply go. Their entries must
  // leave the index as well, which is checked in the running session and again after reopening.
  ResticResult<json> report = prune(*repository, true, "5%");
  ASSERT_TRUE(report.ok) << report.error.message << " " << report.error.detail;
  EXPECT_FALSE(fs::exists(packFile(mixedPack)));
  EXPECT_FALSE(fs::exists(packFile(treePack)));
  expectIndexNamesOnlyExistingPacks(*repository);
  expectIndexNamesOnlyExistingPacks(*open());
}

}  // namespace
}  // namespace brimlow
