#include "backup/ParentTreeReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/DirectBackup.h"
#include "backup/DirectBackupOptions.h"
#include "core/Encoding.h"
#include "core/ResticRepository.h"
#include "platform/FileSystem.h"
#include "tests/support/ForwardingFileSystem.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The real file system, counting the opens of each path and the reads of each opened file.
class CountingFiles final : public test::ForwardingFileSystem {
 public:
  int openForReading(const std::string& path, platform::ReadAccess access,
                     std::unique_ptr<platform::ReadableFile>* file) override {
    std::unique_ptr<platform::ReadableFile> opened;
    const int err = real().openForReading(path, access, &opened);
    std::lock_guard<std::mutex> lock(mutex_);
    ++opens_[path];
    if (err == 0) *file = std::make_unique<CountedFile>(std::move(opened), *this, path);
    return err;
  }

  // Opens and reads of the pack files (data/), by pack id.
  std::map<std::string, int> packOpens() const { return ofPacks(opens_); }
  std::map<std::string, int> packReads() const { return ofPacks(reads_); }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    opens_.clear();
    reads_.clear();
  }

 private:
  class CountedFile final : public platform::ReadableFile {
   public:
    CountedFile(std::unique_ptr<platform::ReadableFile> file, CountingFiles& files,
                std::string path)
        : file_(std::move(file)), files_(files), path_(std::move(path)) {}
    int status(platform::FileStatus* status) override { return file_->status(status); }
    int read(uint8_t* data, size_t size, size_t* got) override {
      return file_->read(data, size, got);
    }
    int readAt(uint64_t offset, uint8_t* data, size_t size) override {
      {
        std::lock_guard<std::mutex> lock(files_.mutex_);
        ++files_.reads_[path_];
      }
      return file_->readAt(offset, data, size);
    }

   private:
    std::unique_ptr<platform::ReadableFile> file_;
    CountingFiles& files_;
    std::string path_;
  };

  std::map<std::string, int> ofPacks(const std::map<std::string, int>& counts) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, int> packs;
    for (const auto& [path, count] : counts) {
      if (path.find("/data/") != std::string::npos) packs[fs::path(path).filename()] = count;
    }
    return packs;
  }

  mutable std::mutex mutex_;
  std::map<std::string, int> opens_;
  std::map<std::string, int> reads_;
};

// A tree document of its own for each number, of about 400 bytes (half that compressed).
json treeDocument(int n) {
  const std::string hex = toHex(test::noiseBytes(160, static_cast<uint64_t>(n)));
  return {{"nodes", json::array({{{"name", "entry-" + std::to_string(n)},
                                   {"linktarget", hex},
                                   {"type", "symlink"}}})}};
}

// Two packs of trees, read through a reader as the walk reads them: every text must be the one
// the repository reads, whatever the reader was told to expect, whatever its limits and however
// many threads read at once; each pack is opened once, and the trees expected together come in
// as few reads as the limits allow, with no more kept than the budget.
TEST(ParentTreeReader, ReadsEveryTreeAsTheRepositoryWithFewFileOperations) {
  test::TempDir dir;
  test::TestRepository fixture(dir.str());
  std::vector<std::string> first;
  std::vector<std::string> second;
  for (int i = 0; i < 10; ++i) {
    const Bytes text = test::toBytes(treeDocument(i).dump());
    first.push_back(fixture.addBlob("tree", text, i % 3 == 0));
    // Something the walk does not read, between two trees: a gap a stretch may read through.
    if (i == 4) fixture.addBlob("data", test::noiseBytes(5000, 1));
  }
  const std::string firstPack = fixture.flushPack();
  for (int i = 10; i < 15; ++i) second.push_back(fixture.addTree(treeDocument(i)));
  const std::string secondPack = fixture.flushPack();
  fixture.writeIndex();

  CountingFiles files;
  ResticRepository repo(files);
  ASSERT_TRUE(repo.open(dir.str(), "secret").ok);
  std::vector<std::string> all = first;
  all.insert(all.end(), second.begin(), second.end());
  // Read in an order of their own, so that stretches are left half read and must make room.
  std::vector<std::string> order;
  for (size_t i = 0; i < all.size(); ++i) order.push_back(all[i * 7 % all.size()]);
  std::map<std::string, Bytes> expected;
  for (const std::string& id : all) {
    ResticResult<Bytes> text = repo.readTreeText(id);
    ASSERT_TRUE(text.ok) << text.error.message;
    expected[id] = text.value;
  }

  ParentTreeReader::Limits tight;
  tight.readAheadBudget = 1200;  // about three trees
  ParentTreeReader::Limits noGaps;
  noGaps.gapMax = 0;
  ParentTreeReader::Limits onePack;
  onePack.openPacks = 1;
  struct Case {
    const char* label;
    bool expectAll;
    ParentTreeReader::Limits limits;
    unsigned threads;
    int firstPackReads;  // -1: any number up to one per tree (threads race for the stretches)
    int secondPackReads;
  };
  const Case cases[] = {
      {"nothing expected: each tree on its own", false, {}, 1, 10, 5},
      {"all expected: one read per pack", true, {}, 1, 1, 1},
      {"all expected, a gap larger than allowed", true, noGaps, 1, 2, 1},
      {"all expected, one pack open at a time", true, onePack, 1, 1, 1},
      {"all expected, a budget of a few trees", true, tight, 1, -1, -1},
      {"all expected, four threads", true, {}, 4, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    files.reset();
    ParentTreeReader reader(repo, c.limits);
    if (c.expectAll) reader.expect(all);
    std::mutex mutex;
    uint64_t mostKept = 0;
    auto readSome = [&](size_t from) {
      for (size_t i = from; i < all.size(); i += c.threads) {
        ResticResult<Bytes> text = reader.readText(order[i]);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(text.ok && text.value == expected[order[i]]) << i << ": " << text.error.message;
        mostKept = std::max(mostKept, reader.readAheadBytes());
      }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < c.threads; ++t) threads.emplace_back(readSome, t);
    for (std::thread& thread : threads) thread.join();

    EXPECT_LE(mostKept, c.limits.readAheadBudget);
    const std::map<std::string, int> opens = files.packOpens();
    EXPECT_EQ(opens, (std::map<std::string, int>{{firstPack, 1}, {secondPack, 1}}));
    std::map<std::string, int> reads = files.packReads();
    EXPECT_GE(reads[firstPack], 1);
    EXPECT_LE(reads[firstPack], c.firstPackReads < 0 ? 10 : c.firstPackReads);
    EXPECT_LE(reads[secondPack], c.secondPackReads < 0 ? 5 : c.secondPackReads);
    if (c.firstPackReads >= 0) {
      EXPECT_EQ(reads[firstPack], c.firstPackReads);
    }
    if (c.secondPackReads >= 0) {
      EXPECT_EQ(reads[secondPack], c.secondPackReads);
    }
    reader.close();
    EXPECT_EQ(reader.readAheadBytes(), 0u);
  }
}

// What is read ahead is held only while the walk may still want it: a stretch whose every
// tree was handed out is dropped at once, a tree forgotten is no longer taken along, and a
// tree read after close() is read again from a freshly opened pack.
TEST(ParentTreeReader, HoldsWhatIsReadAheadOnlyWhileTheWalkWantsIt) {
  test::TempDir dir;
  test::TestRepository fixture(dir.str());
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(fixture.addTree(treeDocument(i)));
  const std::string pack = fixture.flushPack();
  fixture.writeIndex();
  CountingFiles files;
  ResticRepository repo(files);
  ASSERT_TRUE(repo.open(dir.str(), "secret").ok);

  ParentTreeReader reader(repo);
  reader.expect(ids);
  reader.forget({ids[5]});
  ASSERT_TRUE(reader.readText(ids[0]).ok);
  EXPECT_GT(reader.readAheadBytes(), 0u);
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(reader.readText(ids[i]).ok);
  EXPECT_EQ(reader.readAheadBytes(), 0u);
  // The forgotten tree was not in the stretch: it takes a read of its own.
  ASSERT_TRUE(reader.readText(ids[5]).ok);
  EXPECT_EQ(files.packReads()[pack], 2);

  reader.close();
  ASSERT_TRUE(reader.readText(ids[0]).ok);
  EXPECT_EQ(files.packOpens()[pack], 2);
}

// A tree whose bytes the reader cannot use is the repository's to answer: a damaged tree fails
// with the repository's own error while the other trees of its stretch read as stored, and a
// tree of a pack file that is gone fails as the repository fails it.
TEST(ParentTreeReader, LeavesWhatItCannotReadToTheRepository) {
  test::TempDir dir;
  test::TestRepository fixture(dir.str());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(fixture.addTree(treeDocument(i)));
  const std::string pack = fixture.flushPack();
  const std::string lost = fixture.addTree(treeDocument(9));
  const std::string lostPack = fixture.flushPack();
  fixture.writeIndex();
  ResticRepository repo;
  ASSERT_TRUE(repo.open(dir.str(), "secret").ok);
  repo.cacheWholePacks = false;  // as in a backup: every read goes to the pack file
  const Bytes intact = repo.readTreeText(ids[2]).value;

  // The middle tree's ciphertext changes; its neighbours stay as they were.
  const fs::path packFile = fs::path(repo.packPath(pack));
  Bytes bytes = test::toBytes(test::readFile(packFile));
  const uint64_t middle = repo.blobLocations(ids[1]).at(0).offset;
  bytes[middle + 20] ^= 0x40;
  fs::permissions(packFile, fs::perms::owner_write, fs::perm_options::add);
  test::writeFile(packFile, bytes);
  fs::remove(repo.packPath(lostPack));

  ParentTreeReader reader(repo);
  reader.expect({ids[0], ids[1], ids[2], lost});
  for (const std::string& id : {ids[1], lost}) {
    SCOPED_TRACE(id);
    const ResticResult<Bytes> direct = repo.readTreeText(id);
    const ResticResult<Bytes> read = reader.readText(id);
    ASSERT_FALSE(direct.ok);
    ASSERT_FALSE(read.ok);
    EXPECT_EQ(read.error.code, direct.error.code);
    EXPECT_EQ(read.error.message, direct.error.message);
    EXPECT_EQ(read.error.detail, direct.error.detail);
  }
  EXPECT_TRUE(reader.readText(ids[0]).ok);
  const ResticResult<Bytes> last = reader.readText(ids[2]);
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(last.value, intact);
}

// An unchanged re-backup of a tree of many folders reads the parent's trees from their packs:
// each tree pack is opened once for the whole walk, not once per folder, on one thread and on
// several, and every folder and file still counts as unchanged.
TEST(ParentTreeReads, UnchangedRebackupOpensEachTreePackOnce) {
  test::TempDir dir;
  test::TestRepository fixture(dir.str());
  test::TempDir source;
  int folders = 1;
  int regularFiles = 0;
  for (int i = 0; i < 12; ++i) {
    const fs::path top = source / ("top-" + std::to_string(i));
    for (int j = 0; j < 4; ++j) {
      const fs::path below = top / ("below-" + std::to_string(j));
      fs::create_directories(below / "leaf");
      test::writeFile(below / "leaf" / "file.txt", "content " + std::to_string(i * 10 + j));
      folders += 2;
      ++regularFiles;
    }
    ++folders;
  }

  CountingFiles files;
  ResticRepository repo(files);
  ASSERT_TRUE(repo.open(dir.str(), "secret").ok);
  DirectBackupOptions options;
  options.useParent = true;
  options.treePackSize = 4096;  // the trees spread over several packs
  testing::internal::CaptureStdout();
  ResticResult<DirectBackupResult> initial = repo.backupDirect(source.str(), "/", options);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(initial.ok) << initial.error.message;

  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads=" + std::to_string(threads));
    DirectBackupEnvironment environment;
    environment.workerThreads = threads;
    setDirectBackupEnvironmentForTesting(environment);
    struct ResetEnvironment {
      ~ResetEnvironment() { setDirectBackupEnvironmentForTesting({}); }
    } resetEnvironment;
    files.reset();
    testing::internal::CaptureStdout();
    ResticResult<DirectBackupResult> again = repo.backupDirect(source.str(), "/", options);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again.ok) << again.error.message;
    EXPECT_EQ(again.value.treeId, initial.value.treeId);
    EXPECT_EQ(again.value.dirsUnmodified, static_cast<uint64_t>(folders));
    EXPECT_EQ(again.value.filesUnmodified, static_cast<uint64_t>(regularFiles));

    const std::map<std::string, int> opens = files.packOpens();
    EXPECT_GE(opens.size(), 3u);  // several tree packs, and no data pack, were read
    for (const auto& [pack, count] : opens) EXPECT_EQ(count, 1) << pack;
  }
}

}  // namespace
}  // namespace brimlow
