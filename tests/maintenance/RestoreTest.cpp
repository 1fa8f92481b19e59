/*
 * Writes small snapshots into a temporary repository, restores them for real into a folder beside
 * it, and compares a scan of that folder with what went in. A test first adds its blobs and trees
 * and finishes the snapshot, and only then opens the repository for the restore. Failures and
 * pauses come from a FaultyFileRestore handed in through the options, which also counts the calls
 * of a step. Tests that loop over a table clear the target or use a new one where leftovers would
 * change the outcome. A restore that leaves entries out is expected to fail with the first such
 * path in the message and the cause in the detail, while a full disk or a cancel ends it with an
 * error of its own.
 */
#include "maintenance/Restore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <chrono>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "core/ResticRepository.h"
#include "core/BufferPool.h"
#include "maintenance/RestoreBlobReader.h"
#include "maintenance/RestoreFileContent.h"
#include "platform/System.h"
#include "tests/maintenance/FaultyFileRestore.h"
#include "tests/maintenance/RestoreTestSupport.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FaultyFileRestore;
using test::hasTempLeftovers;
using test::RestoredEntry;

// 1714557600 is 2024-05-01T10:00:00 UTC, the same moment as the 12:00:00+02:00 written out by hand
// for "mixed" below. The nanoseconds must survive too.
constexpr int64_t kFileMtimeNs = 1714557600LL * 1000000000 + 123456789;  // the builder's file time
// 2023-01-02T03:04:05.5 UTC. It differs from the file time, so a folder that was given a file's
// time, or the time of the restore, is noticed.
constexpr int64_t kDirMtimeNs = 1672628645LL * 1000000000 + 500000000;   // and folder time

// Keeps the paths alone, so that a test can compare which entries exist without spelling out their
// contents and metadata. Folders are entries of their own: a file "docs/a.txt" brings "docs" with
// it.
std::set<std::string> names(const std::map<std::string, RestoredEntry>& entries) {
  std::set<std::string> out;
  for (const auto& [path, entry] : entries) out.insert(path);
  return out;
}

// Holds one repository and one target per test. The target is only a path at first: a test that
// needs something in the way creates the folder itself, and otherwise the restore does.
class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest() : repo((dir / "repo").native()), build(repo), target(dir / "target") {}

  // Opens the repository anew on each call, after the test has finished its snapshot. A test can
  // therefore write another snapshot between two restores and have the next one find it.
  VoidResult restore(const RestoreRequest& request, RestoreOptions options = {}) {
    auto repository = test::openTestRepository(repo);
    return restoreSnapshot(*repository, request, options);
  }
  // Covers the tests that vary only the mode or the options. Those that set filters, a root
  // folder, progress or cancel build the request themselves and use the overload above.
  VoidResult restore(const std::string& snapshot, const std::string& mode = "overwrite",
                     RestoreOptions options = {}) {
    return restore(test::restoreRequest(snapshot, target, mode), options);
  }
  std::map<std::string, RestoredEntry> restored() const { return test::scanTree(target); }

  // Members are constructed in this order: the repository and the target lie inside `dir`, and the
  // builder writes into the repository, so `dir` has to stay first. Destruction runs the other
  // way, with the folder going last.
  test::TempDir dir;
  test::TestRepository repo;
  test::SnapshotBuilder build;
  fs::path target;
};

TEST_F(RestoreTest, FilesFoldersAndLinksComeBackWithTheirMetadata) {
  // The two blobs differ in the last argument of addBlob, and "mixed" lists both, so one file has
  // to be put together from blobs added in both ways.
  const std::string first = repo.addBlob("data", test::toBytes("first "), true);
  const std::string second = repo.addBlob("data", test::toBytes("second"), false);
  // The byte 0xe9 on its own is not valid UTF-8. The name has to come back byte for byte, not
  // replaced or refused.
  const std::string nonUtf8 = "caf\xe9";
  const std::string snapshot = build.finish(json::array({
      build.file("a.txt", {"hello ", "world"}),
      json{{"name", "mixed"},
           {"type", "file"},
           {"mode", 0640},
           {"mtime", "2024-05-01T12:00:00.123456789+02:00"},
           // Elements that are not blob ids are skipped.
           {"content", {first, 5, nullptr, second}}},
      build.file("empty", {}, {{"mode", 0600}}),
      build.file("run.sh", {"#!/bin/sh\n"}, {{"mode", 0755}}),
      build.file("ro.txt", {"read only"}, {{"mode", 0444}}),
      build.file("set\\uid:x", {"special"}, {{"mode", (1u << 23) | 0755}}),
      build.file(nonUtf8, {"latin-1 name"}),
      build.symlink("link", "a.txt"),
      build.symlink("dangling", "../nowhere/at all"),
      build.symlink("raw", "ignored", {{"linktarget_raw", base64Encode(test::toBytes("\xff/t"))}}),
      build.dir("locked", json::array({build.file("inside", {"x"})}),
                {{"mode", 0x80000000u | 0555}}),
      json{{"name", "pipe"}, {"type", "fifo"}, {"mode", 0644}},
      build.symlink("no target", ""),
  }));

  ASSERT_TRUE(restore(snapshot).ok);

  const auto entries = restored();
  // "no target" is absent although the restore succeeded: a symbolic link with an empty target is
  // skipped, and not counted among the entries that could not be restored.
  EXPECT_EQ(names(entries),
            (std::set<std::string>{"a.txt", "mixed", "empty", "run.sh", "ro.txt", "set\\uid:x",
                                   nonUtf8, "link", "dangling", "raw", "locked", "locked/inside",
                                   "pipe"}));
  EXPECT_EQ(entries.at("a.txt").content, "hello world");
  EXPECT_EQ(entries.at("mixed").content, "first second");
  EXPECT_EQ(entries.at("mixed").mode, 0640u);
  // The stored time carries an offset: 12:00 at +02:00 is 10:00 UTC, hence 1714557600 seconds.
  // Ignoring the offset would give a value 7200 seconds too high.
  EXPECT_EQ(entries.at("mixed").mtimeNs, 1714557600LL * 1000000000 + 123456789);
  EXPECT_EQ(entries.at("empty").content, "");
  EXPECT_EQ(entries.at("empty").mode, 0600u);
  EXPECT_EQ(entries.at("run.sh").mode, 0755u);
  EXPECT_EQ(entries.at("ro.txt").mode, 0444u);
  // Bit 23 of the stored mode stands for set-user-id, as in Go's file modes, while the system has
  // it at 04000. The stored value therefore has to be translated to 04755, not passed to chmod as
  // it is.
  EXPECT_EQ(entries.at("set\\uid:x").mode, static_cast<uint32_t>(S_ISUID | 0755));
  EXPECT_EQ(entries.at(nonUtf8).content, "latin-1 name");
  EXPECT_EQ(entries.at("a.txt").mtimeNs, kFileMtimeNs);
  EXPECT_EQ(entries.at("link").type, "symlink");
  EXPECT_EQ(entries.at("link").target, "a.txt");
  EXPECT_EQ(entries.at("dangling").target, "../nowhere/at all");
  // The raw form wins over the plain "ignored" target. It is base64 because JSON text cannot carry
  // the byte 0xff, which is not valid UTF-8.
  EXPECT_EQ(entries.at("raw").target, "\xff/t");
  EXPECT_EQ(entries.at("pipe").type, "other");  // a FIFO (FifoAndDeviceRestoreTest has the rest)
  EXPECT_EQ(entries.at("pipe").mode, 0644u);
  // A folder gets its times and permissions after its contents.
  EXPECT_EQ(entries.at("locked").mode, 0555u);
  // Creating "inside" changes the folder's own modification time, so a time set beforehand would
  // be lost. Mode 0555 set beforehand would also stop an ordinary user from creating the file at
  // all.
  EXPECT_EQ(entries.at("locked").mtimeNs, kDirMtimeNs);
  EXPECT_EQ(entries.at("locked/inside").content, "x");
  EXPECT_FALSE(hasTempLeftovers(target));
}

TEST_F(RestoreTest, WorkersGiveTheResultOfASingleThreadAndReportInTreeOrder) {
  json top = json::array();
  std::vector<std::string> expectedProgress;
  for (int d = 0; d < 4; ++d) {
    json files = json::array();
    for (int f = 0; f < 25; ++f) {
      const std::string name = "f" + std::to_string(10 + f);
      // Size, mode and second blob differ from file to file within a folder, and the fill letter
      // differs between folders, so data or metadata that ended up at the wrong file shows in the
      // comparison. The last file of a folder has 1000 + 37 * 24 = 1888 letters and mode 0630.
      files.push_back(build.file(name, {std::string(1000 + 37 * f, char('a' + d)), name},
                                 {{"mode", 0600 + f}}));
      // Progress is expected for files only, in the order of the tree, however the workers happen
      // to finish. The folders themselves are not reported.
      expectedProgress.push_back("/d" + std::to_string(d) + "/" + name);
    }
    top.push_back(build.dir("d" + std::to_string(d), files, {{"mode", 0x80000000u | (0700 + d)}}));
  }
  const std::string snapshot = build.finish(top);

  // The last run keeps one tree read ahead at a time: the walk reads the others again itself.
  const struct {
    // The first two runs differ in the number of workers alone and the last two in the look-ahead
    // alone, so a mismatch points to one of them.
    unsigned workers;
    uint64_t lookAheadBytes;
  } runs[] = {{1, 0}, {8, 0}, {8, 1}};
  std::map<std::string, RestoredEntry> results[3];
  for (int run = 0; run < 3; ++run) {
    // Each run has to create everything itself, otherwise files left by the run before could hide
    // something that this one failed to write.
    fs::remove_all(target);
    std::vector<std::string> progress;
    RestoreRequest request = test::restoreRequest(snapshot, target);
    request.progress = [&](const std::string& path) { progress.push_back(path); };
    RestoreOptions options;
    options.workerCount = runs[run].workers;
    options.lookAheadBytes = runs[run].lookAheadBytes;
    ASSERT_TRUE(restore(request, options).ok);
    EXPECT_EQ(progress, expectedProgress) << runs[run].workers << " workers";
    results[run] = restored();
    // Inode numbers belong to the files of one run and may differ between equal results, so they
    // are cleared before the comparison.
    for (auto& [path, entry] : results[run]) entry.inode = 0;
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
  // 4 folders and 4 * 25 files make 104 entries. Without this check three equally incomplete
  // results would pass.
  EXPECT_EQ(results[1].size(), 104u);
}

// Runs `work` on a thread of its own and waits for it: a restore that never ends is a fault of
// its own, reported as such, not a test run that hangs until something kills it.
VoidResult endsOrAborts(const std::function<VoidResult()>& work) {
  // Shared with the thread, because the waiting side may wake and return while set_value is still
  // finishing. The promise has to outlive whichever of the two ends last.
  auto outcome = std::make_shared<std::promise<VoidResult>>();
  std::future<VoidResult> ended = outcome->get_future();
  // Detached, since joining a restore that hangs would hang the test with it. `work` is copied
  // into the thread, but what it refers to belongs to the caller and stays valid only because this
  // function does not return before the result is there.
  std::thread([work, outcome] { outcome->set_value(work()); }).detach();
  if (ended.wait_for(std::chrono::minutes(10)) != std::future_status::ready) {
    std::fprintf(stderr, "the restore did not end: it waits for something that never comes\n");
    // Returning a failure is no option here: the caller would destroy the repository and paths
    // that the stuck thread still uses through its references.
    std::abort();
  }
  return ended.get();
}

// A folder of many entries has one tree document of many megabytes. Its stored form takes one
// of the large read buffers and its plaintext one of the largest size or larger than any the
// pool holds: the restore ends and brings back every entry, just below that size and just above.
TEST_F(RestoreTest, AFolderWhoseTreeOutgrowsTheLargestReadBufferIsRestored) {
  // The sizes are asked for with the default number of workers, which is also what the restore
  // below runs with, so the test follows when the budget changes.
  const std::vector<BufferPool::SizeClass> budget =
      readBufferBudget(platform::availableProcessors(), defaultRestoreWorkerCount());
  std::vector<uint64_t> capacities;
  for (const BufferPool::SizeClass& size : budget) capacities.push_back(size.capacity);
  // Sorting through reverse iterators puts the largest capacity first.
  std::sort(capacities.rbegin(), capacities.rend());
  // The third largest capacity is read below.
  ASSERT_GE(capacities.size(), 3u);
  const uint64_t largest = capacities[0];
  // Below the two largest sizes: those of the chunks most files are cut into.
  const uint64_t common = capacities[2];

  const struct {
    const char* what;
    int64_t offset;  // the tree document's size less the largest buffer's
  } cases[] = {{"just below the largest buffer", -40}, {"just above it", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir here;
    test::TestRepository repository((here.path() / "repo").native());
    test::SnapshotBuilder builder(repository);
    // Names of hex digits from a fixed sequence: they compress as little as real names and
    // hashes do, so the stored tree is megabytes too.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    // Each round adds 16 digits, so a name of 150 takes ten rounds and is cut from 160. `state`
    // lives outside the lambda: successive calls carry on in the sequence and give different
    // names, and each case starts it again, which makes a failure repeatable.
    auto name = [&](size_t length) {
      std::string out;
      while (out.size() < length) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        out += toHex(reinterpret_cast<const uint8_t*>(&state), sizeof state);
      }
      out.resize(length);
      return out;
    };
    // The sum is taken in signed numbers because the offset of the first case is negative.
    const uint64_t wanted = static_cast<uint64_t>(static_cast<int64_t>(largest) + c.offset);
    json nodes = json::array();
    // Serializes all the nodes on each call, so it is used once before the loop and once after it.
    // In between the size is counted node by node. The start is {"nodes":[]}, which is 12 bytes.
    auto documentSize = [&] { return json::object({{"nodes", nodes}}).dump().size(); };
    uint64_t size = documentSize();
    std::set<std::string> expected;
    // Every name but the last has 150 characters; the last one (of 1 to 150) makes up the rest
    // exactly.
    json last = builder.file("", {});
    // What the last node costs before its name has any characters: its JSON with an empty name,
    // plus the comma in front of it.
    const uint64_t without = last.dump().size() + 1;
    for (;;) {
      json node = builder.file(name(150), {});
      // A comma goes in front of each node but the first. The digits of a name need no escaping,
      // so each character adds exactly one byte to the JSON.
      const uint64_t grows = node.dump().size() + (nodes.empty() ? 0 : 1);
      // Stops while there is still room for the last node with a name of at least one character.
      // Without the extra 1 the last name could come out empty.
      if (size + grows + without + 1 > wanted) break;
      size += grows;
      // Has to come before the move, which takes the name out of `node`.
      expected.insert("big/" + node["name"].get<std::string>());
      nodes.push_back(std::move(node));
    }
    const uint64_t rest = wanted - size;
    ASSERT_GT(rest, without);
    // Up to the size of one whole further node can be left for this name. If an empty-named node
    // and its comma took 100 bytes, a full one would take 250, and so could the rest. 255 bytes is
    // the longest name that common Linux file systems accept.
    ASSERT_LE(rest - without, 255u);
    last["name"] = name(static_cast<size_t>(rest - without));
    expected.insert("big/" + last["name"].get<std::string>());
    nodes.push_back(std::move(last));
    // Holds the counted size against the real one: an error of a few bytes above could put both
    // cases on the same side of the buffer size.
    ASSERT_EQ(documentSize(), wanted);
    const json folder = builder.dir("big", nodes);
    const std::string snapshot = builder.finish(json::array({folder}));

    const fs::path into = here.path() / "target";
    auto opened = test::openTestRepository(repository);
    // The stored tree itself takes one of the few large buffers: the one its reader holds while
    // it asks for the plaintext's.
    ASSERT_GT(opened->blobLocations(folder["subtree"].get<std::string>()).at(0).length, common);
    ASSERT_TRUE(endsOrAborts([&] {
                  return restoreSnapshot(*opened, test::restoreRequest(snapshot, into));
                }).ok);
    // The scan lists the folder "big" itself as well, which is not one of the nodes.
    std::set<std::string> got = names(test::scanTree(into));
    got.erase("big");
    // Checked apart from the names, since it says at once how many are missing where the sets are
    // very long. It also shows that no two generated names were the same.
    EXPECT_EQ(got.size(), nodes.size());
    EXPECT_EQ(got, expected);
  }
}

// The walk decides every node ahead of the workers but waits once enough file work is queued:
// while the only worker is held on the first file, the walk (which makes the symbolic links
// itself) stops long before the end of the folder, and goes on once the worker does.
TEST_F(RestoreTest, TheWalkRunsOnlyABoundedWayAheadOfTheWorkers) {
  // Links and files alternate, so the number of links made tells how far the walk has come: 50
  // links mean that about 50 files have been passed and queued.
  constexpr int kPairs = 1000;
  json nodes = json::array({build.file("a", {"first"})});
  for (int i = 0; i < kPairs; ++i) {
    nodes.push_back(build.symlink("l" + std::to_string(i), "a"));
    nodes.push_back(build.file("f" + std::to_string(i), {"x"}));
  }
  const std::string snapshot = build.finish(nodes);

  FaultyFileRestore files(FaultyFileRestore::Step::None, 0);
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<bool> first{true};
  files.beforeWrite = [&] {
    // The exchange returns true to the first caller alone, so only the first write is held. Later
    // writes, which come after the release, go straight through.
    if (!first.exchange(false)) return;
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before sleeping and after each wake-up, so neither an early release
    // nor a spurious wake-up does harm.
    released.wait(lock, [&] { return release; });
  };
  RestoreOptions options;
  options.files = &files;
  options.workerCount = 1;
  VoidResult result;
  // The restore blocks while its worker is held, so it needs a thread of its own and leaves this
  // one free to watch and then release it. `result` may be read only after the join.
  std::thread restoring([&] { result = restore(snapshot, "overwrite", options); });

  // Waits until the walk has made its first links and then stopped making them (or has made far
  // too many). A slow start (the key unlock in a sanitizer build) is waited for, not taken for
  // the walk stopping.
  int made = 0;
  // Bounds the watching only. Once it has passed the worker is released all the same, so the join
  // below does not wait for a held write.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int stable = 0;
       stable < 20 && made < kPairs && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const int now = files.calls(FaultyFileRestore::Step::Symlink);
    // Counts the readings in a row that show the same number above zero; 20 of them, 25 ms apart,
    // are about half a second without a new link. The readings 0, 0, 40, 40 give 0, 0, 0, 1: the
    // first 40 is a change, and zeros mean that the walk has not begun.
    stable = now == made && now > 0 ? stable + 1 : 0;
    made = now;
  }
  {
    // Changed under the lock, so that the worker cannot test the old value and then go to sleep
    // after the notification has already been sent.
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  // Comes before the checks, because a failing ASSERT leaves the function, and destroying a thread
  // that has not been joined ends the whole process.
  restoring.join();

  // If the deadline passed before the walk had made a link, the upper bound below would hold
  // without proving anything.
  EXPECT_GT(made, 0);
  EXPECT_LT(made, 200) << "links made while the first file was held";
  ASSERT_TRUE(result.ok) << result.error.message;
  EXPECT_EQ(files.calls(FaultyFileRestore::Step::Symlink), kPairs);
  // 1000 links, 1000 files and "a" itself: what had to wait is still restored in full.
  EXPECT_EQ(restored().size(), 2u * kPairs + 1);
}

// Filters are whole paths from the snapshot's root, compared with regard to case and tidied first,
// so "/docs/./a.txt/" means "/docs/a.txt". An empty filter stands for the root: as an include it
// takes everything, as an exclude it leaves nothing. Folders on the way to an include are created
// without their other contents. A filter that matches nothing is no error.
TEST_F(RestoreTest, FiltersChooseWhatIsRestored) {
  const std::string snapshot = build.finish(json::array({
      build.dir("docs", json::array({build.file("a.txt", {"a"}), build.file("b.txt", {"b"}),
                                     build.dir("tmp", json::array({build.file("x", {"x"})}))})),
      build.dir("other", json::array({build.file("y", {"y"})})),
  }));
  using List = std::vector<std::string>;
  const struct {
    List includes;
    List excludes;
    std::set<std::string> restored;
  } cases[] = {
      {{"/docs/a.txt"}, {}, {"docs", "docs/a.txt"}},
      {{"/docs"}, {"/docs/tmp"}, {"docs", "docs/a.txt", "docs/b.txt"}},
      // Excludes win; the folder is still created for the include below it.
      {{"/docs/a.txt"}, {"/docs/a.txt"}, {"docs"}},
      {{}, {""}, {}},
      {{""},
       {},
       {"docs", "docs/a.txt", "docs/b.txt", "docs/tmp", "docs/tmp/x", "other", "other/y"}},
      // "\\" is a name character: no entry is named "docs\\a.txt".
      {{"docs\\a.txt"}, {}, {}},
      {{"/docs/./a.txt/"}, {}, {"docs", "docs/a.txt"}},
      {{"/DOCS/a.txt"}, {}, {}},
      {{"/docs/tmp/x"}, {}, {"docs", "docs/tmp", "docs/tmp/x"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(target);
    RestoreRequest request = test::restoreRequest(snapshot, target);
    request.includeFilters = c.includes;
    request.excludeFilters = c.excludes;
    ASSERT_TRUE(restore(request).ok);
    const auto entries = restored();
    EXPECT_EQ(names(entries), c.restored)
        << "includes " << json(c.includes).dump() << " excludes " << json(c.excludes).dump();
    // A folder kept for an include below it still gets its own metadata.
    if (entries.count("docs")) {
      // Checked for the folders created merely as a way to an include too, such as "docs" in the
      // "/docs/tmp/x" case. Where nothing matched there is no folder to look at.
      EXPECT_EQ(entries.at("docs").mtimeNs, kDirMtimeNs);
    }
  }
}

// The top folder is dropped from the local paths only if it has the given name, is a folder and is
// the sole node of the root tree. Otherwise the restore goes on as if no root folder had been
// named. Filters and progress keep using the snapshot's paths: "/Data/sub/f.txt" is reported
// although the file is written to "sub/f.txt".
TEST_F(RestoreTest, RootFolderPutsTheContentsOfTheOnlyTopFolderIntoTheTarget) {
  const json data =
      build.dir("Data", json::array({build.dir("sub", json::array({build.file("f.txt", {"f"})})),
                                     build.file("top.txt", {"t"})}));
  const std::string single = build.tree(json::array({data}));
  const std::string twoNodes = build.tree(json::array({data, build.file("extra", {"e"})}));
  const std::string dataIsFile = build.tree(json::array({build.file("Data", {"file"})}));
  // These snapshots are written by hand and not through the builder's finish, so the blobs of all
  // three trees have to be stored and indexed here before a repository is opened on them.
  repo.flushPack();
  repo.writeIndex();
  auto snapshotOf = [&](const std::string& tree) {
    return repo.writeSnapshot({{"time", "2024-05-01T10:00:00Z"}, {"tree", tree}});
  };

  const struct {
    std::string tree;
    std::string rootFolder;
    std::vector<std::string> includes;
    std::set<std::string> restored;
    std::vector<std::string> progress;
  } cases[] = {
      {single, "Data", {}, {"sub", "sub/f.txt", "top.txt"}, {"/Data/sub/f.txt", "/Data/top.txt"}},
      {single, "/Data/", {}, {"sub", "sub/f.txt", "top.txt"}, {"/Data/sub/f.txt", "/Data/top.txt"}},
      {single, "Data", {"/Data/sub"}, {"sub", "sub/f.txt"}, {"/Data/sub/f.txt"}},
      {single,
       "Other",
       {},
       {"Data", "Data/sub", "Data/sub/f.txt", "Data/top.txt"},
       {"/Data/sub/f.txt", "/Data/top.txt"}},
      {twoNodes,
       "Data",
       {},
       {"Data", "Data/sub", "Data/sub/f.txt", "Data/top.txt", "extra"},
       {"/Data/sub/f.txt", "/Data/top.txt", "/extra"}},
      {dataIsFile, "Data", {}, {"Data"}, {"/Data"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(target);
    std::vector<std::string> progress;
    RestoreRequest request = test::restoreRequest(snapshotOf(c.tree), target);
    request.rootFolder = c.rootFolder;
    request.includeFilters = c.includes;
    request.progress = [&](const std::string& path) { progress.push_back(path); };
    ASSERT_TRUE(restore(request).ok) << c.rootFolder;
    EXPECT_EQ(names(restored()), c.restored) << c.rootFolder;
    EXPECT_EQ(progress, c.progress) << c.rootFolder;
  }
}

// The key is "device:inode" in unsigned decimal, and an empty key means that the file is restored
// on its own. One link, an inode of 0, a missing device or a node that is not a file each lead to
// the empty key. The second case uses the largest 64-bit values: read as signed,
// 18446744073709551615 would come out as -1.
TEST(HardLinkKeyTest, OnlyFilesWithSeveralLinksAndAnIdentityFormGroups) {
  const struct {
    json node;
    std::string key;
  } cases[] = {
      {{{"type", "file"}, {"links", 3}, {"inode", 77}, {"device_id", 5}}, "5:77"},
      {{{"type", "file"}, {"links", 2}, {"inode", 18446744073709551615ull},
        {"device_id", 18446744073709551614ull}},
       "18446744073709551614:18446744073709551615"},
      {{{"type", "file"}, {"links", 1}, {"inode", 77}, {"device_id", 5}}, ""},
      {{{"type", "file"}, {"links", 3}, {"inode", 0}, {"device_id", 5}}, ""},
      {{{"type", "file"}, {"links", 3}, {"inode", 77}}, ""},
      {{{"type", "dir"}, {"links", 3}, {"inode", 77}, {"device_id", 5}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hardLinkKey(c.node), c.key) << c.node.dump();
  // A count of the wrong JSON type is an error to the caller and is not taken for "no group".
  EXPECT_THROW(hardLinkKey({{"type", "file"}, {"links", "3"}, {"inode", 7}, {"device_id", 5}}),
               json::type_error);
}

// Adds a snapshot with a hard-link group that spans folders, so the first member has to be
// remembered across trees. The walk meets "a/h1" first, then "b/h2", then "h3", and the tests rely
// on that order.
class RestoreHardLinkTest : public RestoreTest {
 protected:
  // Three members of one group in three folders, stored before the folder "z".
  std::string groupSnapshot() {
    const json link = {{"inode", 77}, {"device_id", 5}, {"links", 3}};
    return build.finish(json::array({
        build.dir("a", json::array({build.file("h1", {"shared"}, link)})),
        build.dir("b", json::array({build.file("h2", {"shared"}, link)})),
        build.file("h3", {"shared"}, link),
    }));
  }
};

TEST_F(RestoreHardLinkTest, AGroupOfThreeIsOneInode) {
  ASSERT_TRUE(restore(groupSnapshot()).ok);
  const auto entries = restored();
  EXPECT_EQ(entries.at("a/h1").inode, entries.at("b/h2").inode);
  EXPECT_EQ(entries.at("a/h1").inode, entries.at("h3").inode);
  // Exactly 3 also means that no further name, such as a temporary one, is left on the inode.
  EXPECT_EQ(fs::hard_link_count(target / "h3"), 3u);
  EXPECT_EQ(entries.at("h3").content, "shared");
  EXPECT_EQ(entries.at("h3").mode, 0644u);
  EXPECT_EQ(entries.at("h3").mtimeNs, kFileMtimeNs);
  EXPECT_FALSE(hasTempLeftovers(target));
}

// The member that gets written is the first one restored, not the first one stored: "b/h2"
// receives the data and "h3" links to it. The stored count of 3 does not matter, and 2 links are
// right here.
TEST_F(RestoreHardLinkTest, TheFirstRestoredMemberIsWrittenWhenTheFirstIsFilteredOut) {
  RestoreRequest request = test::restoreRequest(groupSnapshot(), target);
  request.excludeFilters = {"/a"};
  ASSERT_TRUE(restore(request).ok);
  const auto entries = restored();
  EXPECT_EQ(entries.count("a"), 0u);
  EXPECT_EQ(entries.at("b/h2").inode, entries.at("h3").inode);
  EXPECT_EQ(fs::hard_link_count(target / "h3"), 2u);
}

// Linking the others to the kept file would give them its old content. "b/h2" is therefore written
// anew and takes over as the file that "h3" links to.
TEST_F(RestoreHardLinkTest, AFileKeptUnderNeverIsNotLinkedTo) {
  fs::create_directories(target / "a");
  test::writeFile(target / "a" / "h1", "kept");
  const uint64_t keptInode = test::scanTree(target).at("a/h1").inode;
  ASSERT_TRUE(restore(groupSnapshot(), "never").ok);
  const auto entries = restored();
  EXPECT_EQ(entries.at("a/h1").content, "kept");
  EXPECT_EQ(entries.at("a/h1").inode, keptInode);
  EXPECT_EQ(entries.at("b/h2").content, "shared");
  EXPECT_NE(entries.at("b/h2").inode, keptInode);
  EXPECT_EQ(entries.at("b/h2").inode, entries.at("h3").inode);
}

TEST_F(RestoreHardLinkTest, MembersAreWrittenOneByOneWhenNoLinkCanBeMade) {
  FaultyFileRestore files(FaultyFileRestore::Step::HardLink, EXDEV);
  RestoreOptions options;
  options.files = &files;
  ASSERT_TRUE(restore(groupSnapshot(), "overwrite", options).ok);
  const auto entries = restored();
  // "a/h1" is written and needs no link. "b/h2" and "h3" each try one, are refused with EXDEV, and
  // are written from the repository instead.
  EXPECT_EQ(files.calls(FaultyFileRestore::Step::HardLink), 2);
  std::set<uint64_t> inodes;
  for (const char* member : {"a/h1", "b/h2", "h3"}) {
    EXPECT_EQ(entries.at(member).content, "shared") << member;
    inodes.insert(entries.at(member).inode);
  }
  EXPECT_EQ(inodes.size(), 3u);
  EXPECT_FALSE(hasTempLeftovers(target));
}

// Mode names are matched exactly: "", "Never" and "anything" all behave like "overwrite". For
// "if-newer" both times are cut to 100 ns. A local fraction of 123456799 and the stored 123456789
// both become 123456700, so the file stays; 123456689 becomes 123456600, which is older, and the
// file is replaced.
TEST_F(RestoreTest, OverwriteModesKeepOrReplaceExistingFiles) {
  const std::string snapshot =
      build.finish(json::array({build.file("f", {"new"}, {{"mode", 0640}})}));
  constexpr int64_t kDay = 86400LL * 1000000000;
  const struct {
    std::string mode;
    int64_t localMtimeNs;  // the last-write time of the file already on disk
    bool keeps;
  } cases[] = {
      {"never", kFileMtimeNs + kDay, true},
      {"never", kFileMtimeNs - kDay, true},
      {"overwrite", kFileMtimeNs + kDay, false},
      {"if-newer", kFileMtimeNs + kDay, true},
      // Equal at the 100 ns the snapshot keeps: not older, so it stays.
      {"if-newer", kFileMtimeNs + 10, true},
      {"if-newer", kFileMtimeNs - 100, false},
      {"if-newer", kFileMtimeNs - kDay, false},
      {"", kFileMtimeNs + kDay, false},
      {"Never", kFileMtimeNs + kDay, false},
      {"anything", kFileMtimeNs + kDay, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.mode + "' local " + std::to_string(c.localMtimeNs));
    fs::remove_all(target);
    fs::create_directories(target);
    test::writeFile(target / "f", "old");
    ::chmod((target / "f").c_str(), 0600);
    // Leaves the access time as it is and sets the modification time, split into seconds and
    // nanoseconds. It has to come after the file is written, since writing sets the time to now.
    const timespec times[2] = {{0, UTIME_OMIT},
                               {c.localMtimeNs / 1000000000, c.localMtimeNs % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (target / "f").c_str(), times, 0), 0);
    ASSERT_TRUE(restore(snapshot, c.mode).ok);
    // A copy, because the map returned by restored() is gone at the end of this statement.
    const RestoredEntry f = restored().at("f");
    EXPECT_EQ(f.content, c.keeps ? "old" : "new");
    // "if-newer" leaves a file it keeps wholly alone; otherwise the snapshot's metadata is
    // applied, to a kept file too.
    const bool untouched = c.keeps && c.mode == "if-newer";
    EXPECT_EQ(f.mtimeNs, untouched ? c.localMtimeNs : kFileMtimeNs);
    EXPECT_EQ(f.mode, untouched ? 0600u : 0640u);
  }
}

// A link never takes the place of a folder with contents: that link is left out, named.
TEST_F(RestoreTest, SymbolicLinksReplaceFilesAndGiveWayToFullFolders) {
  const std::string snapshot = build.finish(json::array({
      build.symlink("was file", "target"),
      build.symlink("was folder", "target"),
      build.symlink("was empty folder", "target"),
      build.file("after", {"restored"}),
  }));
  fs::create_directories(target / "was folder");
  test::writeFile(target / "was folder" / "content", "stays");
  fs::create_directories(target / "was empty folder");
  test::writeFile(target / "was file", "old");

  // "never" protects files from being overwritten by files. A symbolic link still replaces a file
  // or an empty folder under it.
  const VoidResult result = restore(snapshot, "never");
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(result.error.message,
            "Restore incomplete: 1 entries could not be restored, first: /was folder");
  // rfind with position 0 can match at the start only, so this tests for a prefix. The rest of the
  // detail is left open.
  EXPECT_EQ(result.error.detail.rfind("Failed to remove existing file", 0), 0u)
      << result.error.detail;
  const auto entries = restored();
  EXPECT_EQ(entries.at("was file").type, "symlink");
  EXPECT_EQ(entries.at("was empty folder").type, "symlink");
  EXPECT_EQ(entries.at("was folder").type, "dir");
  EXPECT_EQ(entries.at("was folder/content").content, "stays");
  // Stored after the link that fails, so it shows that the restore went on.
  EXPECT_EQ(entries.at("after").content, "restored");
  EXPECT_FALSE(hasTempLeftovers(target));
}

TEST_F(RestoreTest, EntriesInTheWayOfFilesAndFolders) {
  const std::string snapshot = build.finish(json::array({
      build.file("empty dir", {"file now"}),
      build.dir("was link", json::array({build.file("x", {"x"})})),
  }));
  fs::create_directories(target / "empty dir");
  // The link points to a folder that does not exist. If the restore followed the link and created
  // "x" through it, "elsewhere" would appear, which the check below looks for.
  fs::create_directory_symlink(dir / "elsewhere", target / "was link");
  ASSERT_TRUE(restore(snapshot).ok);
  const auto entries = restored();
  EXPECT_EQ(entries.at("empty dir").content, "file now");
  EXPECT_EQ(entries.at("was link").type, "dir");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // What is in the way stays, and the entry is left out.
  const struct {
    json node;
    // The file that must survive: inside the folder for "full dir", and the entry's own path for
    // "file here". Creating its parent therefore makes the full folder in the first case and just
    // the target in the second.
    fs::path blocker;
    std::string reason;
  } failures[] = {
      {build.file("full dir", {"f"}), target / "full dir" / "inside",
       "Failed to remove existing file"},
      {build.dir("file here", json::array()), target / "file here", "Failed to create directory"},
  };
  for (const auto& c : failures) {
    fs::remove_all(target);
    fs::create_directories(c.blocker.parent_path());
    test::writeFile(c.blocker, "blocker");
    VoidResult result = restore(build.finish(json::array({c.node})));
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.error.code, IoError);
    EXPECT_EQ(result.error.message, "Restore incomplete: 1 entries could not be restored, first: /" +
                                        c.node["name"].get<std::string>());
    EXPECT_EQ(result.error.detail.rfind(c.reason, 0), 0u) << result.error.detail;
    EXPECT_EQ(test::readFile(c.blocker), "blocker");
    EXPECT_FALSE(hasTempLeftovers(target));
  }
}

// The first node with a name wins, whatever the type of the later ones. The repeats are passed
// over without counting as left out, so the restore succeeds.
TEST_F(RestoreTest, ANameSeenTwiceInOneTreeIsRestoredOnce) {
  const std::string snapshot = build.finish(json::array({
      build.file("twice", {"first"}),
      build.file("twice", {"second"}),
      build.dir("twice", json::array({build.file("x", {"x"})})),
  }));
  ASSERT_TRUE(restore(snapshot).ok);
  const auto entries = restored();
  EXPECT_EQ(names(entries), std::set<std::string>{"twice"});
  EXPECT_EQ(entries.at("twice").content, "first");
}

TEST_F(RestoreTest, CancelBeforeTheStartNamesTheSnapshot) {
  const std::string snapshot = build.finish(json::array({build.file("f", {"f"})}));
  RestoreRequest request = test::restoreRequest(snapshot, target);
  request.cancel = [] { return true; };
  VoidResult result = restore(request);
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(result.error.code, Cancelled);
  EXPECT_EQ(result.error.message, "Restore cancelled");
  EXPECT_EQ(result.error.detail, snapshot);
  // A cancel that is already set is noticed before anything is created, so not even the target
  // folder appears. No file has been reached yet, which is why the detail holds the snapshot id
  // and not a path.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(RestoreTest, CancelDuringAFileRemovesOnlyItsTemporaryFile) {
  const std::string snapshot =
      build.finish(json::array({build.file("f", {"one", "two", "three"})}));
  fs::create_directories(target);
  test::writeFile(target / "f", "old");

  FaultyFileRestore files(FaultyFileRestore::Step::None, 0);
  // Atomic, because the flag is set where a file is written and read in the cancel callback, which
  // may be on different threads.
  std::atomic<bool> cancelNow{false};
  files.beforeWrite = [&] { cancelNow = true; };  // the first blob is being written
  RestoreRequest request = test::restoreRequest(snapshot, target);
  request.cancel = [&] { return cancelNow.load(); };
  RestoreOptions options;
  options.files = &files;
  VoidResult result = restore(request, options);

  ASSERT_FALSE(result.ok);
  EXPECT_EQ(result.error.code, Cancelled);
  EXPECT_EQ(result.error.detail, (target / "f").native());
  // The cancel is noticed between two blobs: "one" is still written, "two" and "three" are not.
  EXPECT_EQ(files.calls(FaultyFileRestore::Step::Write), 1);
  // New content goes to a temporary file that takes the final name at the end, so stopping halfway
  // leaves the old file as it was.
  EXPECT_EQ(test::readFile(target / "f"), "old");
  EXPECT_FALSE(hasTempLeftovers(target));
}

// The file is left out (or, on a full disk, the restore ends), and what was there stays.
TEST_F(RestoreTest, AFileThatCannotBeWrittenLeavesTheExistingFileAsItWas) {
  const std::string snapshot = build.finish(json::array({build.file("f", {"new", "content"})}));
  const struct {
    // The step that fails with `err`. Rename comes last, when all the data has already been
    // written, and even then the old file has to stay.
    FaultyFileRestore::Step step;
    int err;
    bool existing;  // a file is in the way (else the name is free)
    std::string message;
  } cases[] = {
      {FaultyFileRestore::Step::CreateFile, EACCES, true, "Failed to open file for writing"},
      {FaultyFileRestore::Step::Write, ENOSPC, true, "Failed to write blob to file"},
      {FaultyFileRestore::Step::Write, EFBIG, true, "Failed to write blob to file"},
      {FaultyFileRestore::Step::Sync, EIO, true, "Failed to flush restored file"},
      {FaultyFileRestore::Step::Close, EIO, true, "Failed to close restored file"},
      {FaultyFileRestore::Step::Rename, EACCES, true, "Failed to move restored file into place"},
      {FaultyFileRestore::Step::CreateFile, EACCES, false, "Failed to open file for writing"},
      {FaultyFileRestore::Step::CreateFile, ENAMETOOLONG, false, "Failed to open file for writing"},
      {FaultyFileRestore::Step::Write, ENOSPC, false, "Failed to write blob to file"},
      {FaultyFileRestore::Step::Write, EFBIG, false, "Failed to write blob to file"},
      {FaultyFileRestore::Step::Close, EIO, false, "Failed to close restored file"},
  };
  for (const auto& c : cases) {
    const std::string label = c.message + " " + std::to_string(c.err) +
                              (c.existing ? " (existing)" : " (new)");
    fs::remove_all(target);
    fs::create_directories(target);
    if (c.existing) test::writeFile(target / "f", "old");
    FaultyFileRestore files(c.step, c.err);
    RestoreOptions options;
    options.files = &files;
    VoidResult result = restore(snapshot, "overwrite", options);
    ASSERT_FALSE(result.ok) << label;
    EXPECT_EQ(result.error.code, IoError) << label;
    // A full disk ends the restore with the plain error as its message. The other errors, EFBIG
    // included, concern this one file: the message then counts what was left out, and the plain
    // error moves to the detail as "message: path: reason".
    if (c.err == ENOSPC) {
      EXPECT_EQ(result.error.message, c.message) << label;
    } else {
      EXPECT_EQ(result.error.message,
                "Restore incomplete: 1 entries could not be restored, first: /f")
          << label;
      EXPECT_EQ(result.error.detail.rfind(c.message + ": " + (target / "f").native() + ": ", 0),
                0u)
          << label << ": " << result.error.detail;
    }
    if (c.existing) {
      EXPECT_EQ(test::readFile(target / "f"), "old") << label;
    } else {
      // symlink_status does not follow links, so even a dangling link left under this name would
      // be found.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target / "f"))) << label;
    }
    EXPECT_FALSE(hasTempLeftovers(target)) << label;
  }
}

TEST_F(RestoreTest, ABlobThatCannotBeLoadedLeavesTheExistingFileAsItWas) {
  const std::string missing(64, 'e');
  // "a" comes before the broken file to show that finished files stay. The broken one lies two
  // folders down to show that the message gives the full snapshot path, "/deep/er/f", and not just
  // the name.
  const std::string snapshot = build.finish(json::array({
      build.file("a", {"before"}),
      build.dir("deep", json::array({build.dir(
                            "er", json::array({
                                      json{{"name", "f"}, {"type", "file"}, {"content", {missing}}},
                                  }))})),
  }));
  fs::create_directories(target / "deep" / "er");
  test::writeFile(target / "deep" / "er" / "f", "old");

  VoidResult result = restore(snapshot);
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(result.error.code, CorruptData);
  EXPECT_EQ(result.error.message,
            "Restore incomplete: 1 entries could not be restored, first: /deep/er/f");
  EXPECT_EQ(result.error.detail, "Blob id not present in repository index: " + missing);
  EXPECT_EQ(test::readFile(target / "a"), "before");
  EXPECT_EQ(test::readFile(target / "deep" / "er" / "f"), "old");
  EXPECT_FALSE(hasTempLeftovers(target));
}

// Separates what ends a restore from what is merely left out. A malformed id, a missing snapshot,
// an unusable root tree or an unusable target is reported as itself. A malformed node inside a
// readable tree gives "Restore incomplete" instead.
TEST_F(RestoreTest, SnapshotsTreesAndTargetsThatCannotBeUsed) {
  const std::string good = build.finish(json::array({build.file("f", {"f"})}));
  const std::string badNode = build.finish(json::array({json{{"name", 5}, {"type", "file"}}}));
  const std::string missingTree = build.finishWithTree(std::string(64, 'd'));
  const std::string badNodes = build.finishWithTree(repo.addTree({{"nodes", 5}}));
  const std::string noTree = repo.writeSnapshot({{"time", "2024-05-01T10:00:00Z"}});
  // A file where a folder is needed: as the target itself it cannot be opened, and as a parent of
  // the target nothing can be created below it.
  test::writeFile(dir / "a file", "not a folder");

  const struct {
    std::string snapshot;
    fs::path target;
    int code;
    // Empty where only the code is compared. Ids have to be lower-case hex: 64 times "A" is
    // refused as malformed, while 64 times "a" is well formed and fails only when the snapshot is
    // looked up.
    std::string message;
  } cases[] = {
      {"../../etc", target, InvalidArgument, "Invalid snapshot id"},
      {std::string(64, 'A'), target, InvalidArgument, "Invalid snapshot id"},
      {std::string(64, 'a'), target, IoError, ""},  // no such snapshot: the loader's error
      {noTree, target, CorruptData, "Snapshot missing root tree"},
      // A node of the wrong shape leaves out the rest of its folder, here the whole snapshot.
      {badNode, target, CorruptData,
       "Restore incomplete: 1 entries could not be restored, first: /"},
      {missingTree, target, CorruptData, "Blob id not present in repository index"},
      {badNodes, target, CorruptData, "Tree nodes field invalid"},
      {good, dir / "a file", IoError, "Unable to open restore directory"},
      {good, dir / "a file" / "below", IoError, "Unable to create restore directory"},
  };
  for (const auto& c : cases) {
    VoidResult result = restore(test::restoreRequest(c.snapshot, c.target));
    ASSERT_FALSE(result.ok) << c.snapshot;
    EXPECT_EQ(result.error.code, c.code) << c.snapshot << " " << result.error.message;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error.message, c.message);
    }
  }
  // A missing target is created with its parents.
  ASSERT_TRUE(restore(test::restoreRequest(good, dir / "new" / "target")).ok);
  EXPECT_EQ(test::readFile(dir / "new" / "target" / "f"), "f");
}

}  // namespace
}  // namespace brimlow
