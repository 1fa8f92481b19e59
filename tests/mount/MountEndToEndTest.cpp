// Snapshots mounted through the real kernel file system (FUSE) with the real runtime library,
// as the program mounts them. Without a usable /dev/fuse these skip, except in CI.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "backup/DirectBackupOptions.h"
#include "core/ResticCredentialVault.h"
#include "core/ResticRepository.h"
#include "maintenance/MaintenanceOptions.h"
#include "maintenance/Restore.h"
#include "mount/MountTrace.h"
#include "mount/SnapshotMount.h"
#include "platform/Time.h"
#include "tests/interop/ResticPeer.h"
#include "tests/mount/MountTestSupport.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

// Mounts backed-up snapshots through the kernel and compares what ordinary file calls show with
// the source bytes, a restore or the expected errno. A typical test builds a source tree, backs it
// up into the fixture's repository, mounts that snapshot at the fixture's one folder and reads it
// with plain system calls, from several threads where handles or caching matter. The fixture holds
// the temporary folders, the credential vault and the mount controller, which is created at the
// first mount and then reused. A repository must exist before a backup, and a snapshot must be
// unmounted before the next one takes the same folder.
extern char** environ;

namespace brimlow {
namespace {

namespace fs = std::filesystem;

// Every repository here is created and opened with this password. SetUp stores the same text as a
// UTF-16 literal for the mount, so both must change together.
constexpr const char* kPassword = "mount end to end";

// FAIL and GTEST_SKIP both return from the enclosing function, so this belongs directly in a test
// body and before any setup. Inside a helper it would end only the helper, and the test would go
// on without a mount.
#define BRIMLOW_REQUIRE_FUSE()                                                   \
  do {                                                                           \
    if (!test::fuseUsable()) {                                                   \
      if (test::runningInCiEnvironment()) {                                      \
        FAIL() << "/dev/fuse must open in CI (CI=true)";                         \
      } else {                                                                   \
        GTEST_SKIP() << "/dev/fuse cannot be opened; the kernel mount is not tested"; \
      }                                                                          \
    }                                                                            \
  } while (0)

// Runs a program with its arguments (no shell); its exit status, -1 when it did not exit.
int runProgram(const std::vector<std::string>& args, std::string* output = nullptr) {
  // The output goes to a file rather than a pipe, so the child cannot block on a full pipe while
  // the parent sits in waitpid. The folder lives until this function returns, after the text has
  // been read.
  test::TempDir outputDir;
  const std::string outputPath = outputDir.str() + "/out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT, 0600);
  // Standard error joins standard output in the same file. This must follow the open above,
  // because the actions run in the order they were added.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  // The pointers refer into `args`, which therefore has to outlive the spawn. The array must end
  // in a null pointer, and argv[0] is looked up in PATH by posix_spawnp.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child has ended; only then is it repeated, so that
  // the status below is really the child's.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = test::readText(outputPath);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads up to `length` bytes at `offset`, going on after short reads until the end of the file;
// the bytes read, or nullopt on an error (errno kept).
std::optional<Bytes> readAt(int fd, uint64_t offset, size_t length) {
  // The buffer starts at the full length and is cut to the bytes that arrived, so a result shorter
  // than `length` means that the end of the file was met. An offset at or past the end gives an
  // empty result, not nullopt. An error after some bytes drops them and gives nullopt.
  Bytes out(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

// The part [offset, offset + length) of `content`, cut at its end.
Bytes partOf(const Bytes& content, uint64_t offset, size_t length) {
  // This check comes first because the sizes are unsigned: the subtraction below would wrap for an
  // offset past the end. With 10 bytes of content, offset 8 and length 5 give min(5, 2) = 2 bytes,
  // and offset 10 gives none, just as readAt does on a file.
  if (offset >= content.size()) return {};
  const size_t n = std::min<size_t>(length, content.size() - offset);
  return Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
               content.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

// Runs `read(reader, fail)` for readers 0 to count - 1, each on its own thread, all at once;
// the failures they reported through `fail`.
std::vector<std::string> readAtOnce(
    int count, const std::function<void(int, const std::function<void(const std::string&)>&)>& read) {
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  // Readers share this one function, so the mutex guards the list. After the joins no reader is
  // left, and the list is returned without the lock.
  const std::function<void(const std::string&)> fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(failuresMutex);
    failures.push_back(what);
  };
  std::vector<std::thread> readers;
  // Each thread gets its own copy of `read` but a reference to `fail`; that holds because all
  // threads are joined before `fail` goes out of scope. What `read` captured by reference is still
  // shared between the threads.
  for (int reader = 0; reader < count; ++reader) readers.emplace_back(read, reader, std::cref(fail));
  for (std::thread& reader : readers) reader.join();
  return failures;
}

// The spaces on both sides make the whole field match, so a mount at ".../S2" does not count as
// one at ".../S". The kernel writes a blank inside a path as an escape, so `folder` must not
// contain one.
bool listedAsMount(const std::string& folder) {
  return test::readText("/proc/self/mountinfo").find(" " + folder + " ") != std::string::npos;
}

// Gives each test its own repository, source, trace and mount folders, and one controller for all
// its mounts. Members are destroyed in reverse order, so `controller`, declared last, would go
// before the vault and the folders even without TearDown.
class MountEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    mount::setMountTraceFolderForTesting(traceDir.str());
    // Stored under the same path string that mountSnapshot puts into its RepositoryConfig, since
    // the mount is given the vault and not the password.
    vault->storePassword(repoDir.str(), u"mount end to end");
  }

  void TearDown() override {
    // The controller goes first, while its trace folder is still set and the temporary folders
    // still exist; the fixture's members are destroyed only after this.
    controller.reset();
    mount::setMountTraceFolderForTesting("");
  }

  std::string folder() const { return mountBase.str() + "/S"; }

  // Takes the real system environment and replaces only the choice of the mount folder, so
  // everything else runs as in the program. The lambda ignores the letter it is given and holds
  // its own copy of the path, so it does not depend on the fixture object.
  std::unique_ptr<SnapshotMount> makeController() {
    MountEnvironment environment = MountEnvironment::system();
    const std::string base = mountBase.str();
    environment.mountFolder = [base](char16_t) { return base + "/S"; };
    return std::make_unique<SnapshotMount>(std::move(environment));
  }

  // Creates the controller on first use and keeps it, so a second call in a test also checks that
  // a controller can mount again after its volume has ended. Tests that mount twice must end the
  // first volume in between.
  MountResult mountSnapshot(const std::string& id) {
    if (!controller) controller = makeController();
    return controller->mount(RepositoryConfig{repoDir.str(), ""}, vault, id, u'S', "/", u"");
  }

  // One backup of `source` by our engine into the repository.
  std::string backUpOurselves(const fs::path& source) {
    ResticRepository repository;
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. A failure is
    // therefore recorded and the function still returns the id it has; some callers check that it
    // is not empty before going on.
    EXPECT_TRUE(repository.open(repoDir.str(), kPassword).ok);
    ResticResult<DirectBackupResult> backedUp =
        repository.backupDirect(source.string(), source.string(), DirectBackupOptions{});
    EXPECT_TRUE(backedUp.ok) << backedUp.error.message << " " << backedUp.error.detail;
    return backedUp.value.snapshotId;
  }

  // Writes a file, its folders first.
  static void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    test::writeFile(path, content);
  }
  static void put(const fs::path& path, const Bytes& content) {
    fs::create_directories(path.parent_path());
    test::writeFile(path, content);
  }

  void initOurs() { ASSERT_TRUE(ResticRepository::initRepository(repoDir.str(), kPassword).ok); }

  // Separate folders keep the roles apart: nothing from the repository, the traces or the restores
  // in `work` can end up in a backup of `sourceDir`.
  test::TempDir repoDir, sourceDir, traceDir, mountBase, work;
  std::shared_ptr<ResticCredentialVault> vault = std::make_shared<ResticCredentialVault>();
  std::unique_ptr<SnapshotMount> controller;
};

// Restores each snapshot with the reference client and compares that tree with the mounted one,
// for a snapshot written by either program. The names added to the standard fixture are the
// awkward ones: two that differ only in case, one that sorts before a leading dot, and ones whose
// bytes are not valid UTF-8.
TEST_F(MountEndToEnd, ShowsTheSameTreeAsTheReferenceClientsRestore) {
  BRIMLOW_REQUIRE_FUSE();
  BRIMLOW_REQUIRE_RESTIC();
  test::ResticPeer peer(kPassword);
  ASSERT_TRUE(peer.init(repoDir.path()).ok);
  const fs::path source = sourceDir / "src";
  test::writeStandardFixture(source);
  test::writeFile(source / "Makefile", "upper\n");
  test::writeFile(source / "makefile", "lower\n");
  test::writeFile(source / "-dash first", "sorts before dots\n");
  test::writeFile(source / "not utf8 \xFF\xFE", "bytes\n");
  fs::create_symlink("target \xFF", source / "raw link");

  ResticResult<std::string> theirs = peer.backup(repoDir.path(), source);
  ASSERT_TRUE(theirs.ok) << theirs.error.message << " " << theirs.error.detail;
  const std::string ours = backUpOurselves(source);
  ASSERT_FALSE(ours.empty());

  for (const std::string& id : {theirs.value, ours}) {
    SCOPED_TRACE(id == ours ? "written by us" : "written by the reference client");
    // The start of the id gives each snapshot its own restore folder, so the second restore does
    // not land on top of the first.
    const fs::path restored = work / id.substr(0, 8);
    ASSERT_TRUE(peer.restore(repoDir.path(), id, restored).ok);
    const MountResult mounted = mountSnapshot(id);
    ASSERT_TRUE(mounted.ok) << mounted.errorText;
    EXPECT_EQ(mounted.mountFolder, folder());
    // A link target that is not UTF-8 is kept exactly only by us (the reference client of this
    // release stores it as text with U+FFFD), so that one link is compared on its own.
    std::string differences;
    // diff exits with 0 only when both trees are the same, with 1 on differences and 2 on trouble
    // such as an unreadable file; runProgram adds -1 when diff could not run. Links are compared
    // by their targets instead of being followed. The exclusion goes by base name, at whatever
    // depth the link lies.
    EXPECT_EQ(runProgram({"diff", "-r", "--no-dereference", "--exclude=raw link",
                          restored.string(), folder()},
                         &differences),
              0)
        << differences;
    if (id == ours) {
      fs::path link;
      // The link is searched for by name, so the check does not depend on how deep in the mount
      // the source folder lies.
      for (const auto& entry : fs::recursive_directory_iterator(folder())) {
        if (entry.path().filename() == "raw link") link = entry.path();
      }
      ASSERT_FALSE(link.empty());
      EXPECT_EQ(fs::read_symlink(link).string(), "target \xFF");
    }
    // Files and folders are the user's own and read-only.
    struct stat info {};
    ASSERT_EQ(::lstat(folder().c_str(), &info), 0);
    // 0555 is read and enter for everyone and write for no one, which is how a read-only volume's
    // top folder should look.
    EXPECT_EQ(info.st_mode & 07777, 0555u);
    EXPECT_EQ(info.st_uid, ::getuid());
    // Both snapshots use the same folder, so it has to be free before the next round mounts there.
    controller->unmount();
    EXPECT_FALSE(listedAsMount(folder()));
  }
}

// The extended attributes of an entry (not following a link): name -> value.
std::map<std::string, std::string> attributesOf(const fs::path& path) {
  std::map<std::string, std::string> out;
  // 64 KiB is the most Linux returns for a list of names and also for one value, so neither call
  // can fail because the buffer is too small.
  std::string names(65536, '\0');
  const ssize_t listed = ::llistxattr(path.c_str(), names.data(), names.size());
  if (listed <= 0) return out;
  names.resize(static_cast<size_t>(listed));
  // The kernel returns the names back to back, each ended by a zero byte. For "user.bin" and
  // "user.note" that is 19 bytes: the first name is found at 0 with its end at 8, the next begins
  // at 9 and ends at 18, and 19 stops the loop.
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.substr(at, names.find('\0', at) - at);
    std::string value(65536, '\0');
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    // An unreadable value is entered as its error text instead of being left out, so a comparison
    // fails and shows the reason. Values are cut by size and not at a zero byte, since they may
    // contain one.
    out[name] = size < 0 ? "<" + std::string(std::strerror(errno)) + ">"
                         : value.substr(0, static_cast<size_t>(size));
  }
  return out;
}

// Gives each entry its own mode, times and, as root, owner, so that metadata taken from the wrong
// entry shows up as a difference. Both the mount and our restore of the same snapshot are then
// examined with lstat, which looks at a link itself.
TEST_F(MountEndToEnd, ShowsEveryEntrysModeOwnerTimesAndAttributesAsItsRestore) {
  BRIMLOW_REQUIRE_FUSE();
  BRIMLOW_REQUIRE_RESTIC();
  test::ResticPeer peer(kPassword);
  ASSERT_TRUE(peer.init(repoDir.path()).ok);
  const fs::path source = sourceDir / "src";
  fs::create_directories(source);
  const bool attributes = test::userAttributesSupported(source);
  if (!attributes) std::cout << "user extended attributes unsupported here: not compared\n";
  // Only root may give files to other users. Otherwise the entries keep the running user's ids,
  // and the owner comparison still runs on those.
  const bool root = ::geteuid() == 0;
  struct Entry {
    const char* name;
    char type;  // 'f' file, 'd' folder, 'l' link
    mode_t mode;
    std::map<std::string, std::string> attributes;
  };
  // A folder must stand before what lies in it, because the loop below creates one level at a
  // time. The times are set in the reverse order.
  const std::vector<Entry> entries = {
      {"script.sh", 'f', 0755, {}},
      {"private", 'f', 0600, {}},
      {"setuid-tool", 'f', 04750, {}},
      {"folder", 'd', 0750, {{"user.folder", "kept"}}},
      {"folder/inner", 'f', 0640, {}},
      {"sticky", 'd', 01777, {}},
      {"tagged", 'f', 0644, {{"user.note", "hello"}, {"user.bin", std::string("\0\x01\xFF", 3)}}},
      {"link", 'l', 0777, {}},
  };
  // One counter serves both loops: it runs from 1 to 8 while the entries are created and from 9 to
  // 16 while their times are set. The first entry thus gets uid 1001 and gid 2001 when run as
  // root.
  int nanoseconds = 1;
  for (const Entry& entry : entries) {
    const fs::path path = source / entry.name;
    if (entry.type == 'd') fs::create_directory(path);
    if (entry.type == 'f') test::writeFile(path, std::string("content of ") + entry.name + "\n");
    if (entry.type == 'l') fs::create_symlink("script.sh", path);
    // The owner first: a change of owner clears setuid.
    if (root) ASSERT_EQ(::lchown(path.c_str(), 1000 + nanoseconds, 2000 + nanoseconds), 0);
    if (entry.type != 'l') ASSERT_EQ(::chmod(path.c_str(), entry.mode), 0);
    for (const auto& [name, value] : entry.attributes) {
      if (attributes) ASSERT_TRUE(test::setAttribute(path, name, value)) << name;
    }
    ++nanoseconds;
  }
  // Times last, innermost first, each its own to the nanosecond.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry, ++nanoseconds) {
    const struct timespec times[2] = {{1600000000 + nanoseconds, 100000000 + nanoseconds * 7},
                                      {1620000000 + nanoseconds, 123456700 + nanoseconds * 11}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (source / entry->name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  ResticResult<std::string> theirs = peer.backup(repoDir.path(), source);
  ASSERT_TRUE(theirs.ok) << theirs.error.message << " " << theirs.error.detail;
  const std::string ours = backUpOurselves(source);
  ASSERT_FALSE(ours.empty());
  ResticRepository repository;
  ASSERT_TRUE(repository.open(repoDir.str(), kPassword).ok);
  for (const std::string& id : {ours, theirs.value}) {
    SCOPED_TRACE(id == ours ? "written by us" : "written by the reference client");
    const fs::path restored = work / id.substr(0, 8);
    RestoreRequest request;
    request.snapshotId = id;
    request.target = restored.string();
    const VoidResult done = restoreSnapshot(repository, request);
    ASSERT_TRUE(done.ok) << done.error.message << " " << done.error.detail;
    const MountResult mounted = mountSnapshot(id);
    ASSERT_TRUE(mounted.ok) << mounted.errorText;

    // The reference client is given the source by its name alone.
    const fs::path inside = id == ours ? source.relative_path() : source.filename();
    for (const Entry& entry : entries) {
      SCOPED_TRACE(entry.name);
      const fs::path shown = fs::path(folder()) / inside / entry.name;
      const fs::path given = restored / inside / entry.name;
      struct stat shownInfo {}, restoredInfo {};
      ASSERT_EQ(::lstat(shown.c_str(), &shownInfo), 0) << std::strerror(errno);
      ASSERT_EQ(::lstat(given.c_str(), &restoredInfo), 0) << std::strerror(errno);
      EXPECT_EQ(shownInfo.st_mode & S_IFMT, restoredInfo.st_mode & S_IFMT);
      // Read-only: the restore's bits without their write bits (a link's are every link's).
      const mode_t expected = entry.type == 'l' ? 0777 : (restoredInfo.st_mode & 07777 & ~0222);
      EXPECT_EQ(shownInfo.st_mode & 07777, expected) << std::oct << (shownInfo.st_mode & 07777);
      if (entry.type != 'l') EXPECT_EQ(restoredInfo.st_mode & 07777, entry.mode);
      EXPECT_EQ(shownInfo.st_uid, restoredInfo.st_uid);
      EXPECT_EQ(shownInfo.st_gid, restoredInfo.st_gid);
      // A folder's size is up to each file system and says nothing about the snapshot, so it is
      // left out.
      if (entry.type != 'd') EXPECT_EQ(shownInfo.st_size, restoredInfo.st_size);
      EXPECT_EQ(shownInfo.st_mtim.tv_sec, restoredInfo.st_mtim.tv_sec);
      EXPECT_EQ(shownInfo.st_mtim.tv_nsec, restoredInfo.st_mtim.tv_nsec);
      // Our backup records the last write as the access and change time too.
      if (id == ours) {
        EXPECT_EQ(shownInfo.st_atim.tv_nsec, shownInfo.st_mtim.tv_nsec);
        EXPECT_EQ(shownInfo.st_ctim.tv_sec, shownInfo.st_mtim.tv_sec);
      }
      if (attributes && entry.type != 'l') {
        EXPECT_EQ(attributesOf(shown), attributesOf(given));
        EXPECT_EQ(attributesOf(shown), entry.attributes);
      }
    }
    const fs::path tagged = fs::path(folder()) / inside / "tagged";
    char value[16];
    // errno is cleared first so that the value checked afterwards comes from this call and not
    // from an earlier one.
    errno = 0;
    EXPECT_EQ(::getxattr(tagged.c_str(), "user.none", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA) << std::strerror(errno);
    errno = 0;
    // The attribute may not even exist here if the source file system takes none; the expected
    // answer is still the read-only error, ahead of any look at the name.
    EXPECT_EQ(::removexattr(tagged.c_str(), "user.note"), -1);
    EXPECT_EQ(errno, EROFS) << std::strerror(errno);

    // The root has no node: the volume's own folder, dated when the snapshot was taken.
    ResticResult<nlohmann::json> snapshot = repository.loadSnapshotObject(id);
    ASSERT_TRUE(snapshot.ok);
    const std::optional<struct timespec> taken =
        platform::parseRfc3339(snapshot.value["time"].get<std::string>());
    ASSERT_TRUE(taken.has_value());
    struct stat top {};
    ASSERT_EQ(::stat(folder().c_str(), &top), 0);
    EXPECT_EQ(top.st_mode & 07777, 0555u);
    EXPECT_EQ(top.st_uid, ::getuid());
    EXPECT_EQ(top.st_mtim.tv_sec, taken->tv_sec);
    EXPECT_EQ(top.st_mtim.tv_nsec, taken->tv_nsec);
    controller->unmount();
  }
}

// Compares reads of the mount with the bytes a restore wrote, with eight threads sharing one
// mount. Chunk boundaries are taken from the repository itself, so the odd ranges fall on the
// places where pieces of a file are joined.
TEST_F(MountEndToEnd, EveryFileReadsAsItsRestoreWithEightReadersAtOddRanges) {
  BRIMLOW_REQUIRE_FUSE();
  initOurs();
  const fs::path source = sourceDir / "src";
  // Files of many chunks (noise, stored as it is, and text, stored compressed), one whose chunks
  // are all another's, small files of one chunk and an empty one.
  const Bytes noise = test::noiseBytes(6 * 1024 * 1024 + 123, 21);
  put(source / "noise-a.bin", noise);
  put(source / "copy-of-a.bin", noise);
  put(source / "noise-b.bin", test::noiseBytes(3 * 1024 * 1024 + 7, 22));
  std::string text;
  // The numbers vary from line to line, so a piece of text from the wrong place does not match.
  // Some 180,000 lines of about 23 bytes fill the 4 MiB; line * 7919 is then about 1.4 billion and
  // fits an int, which it would no longer do beyond about 271,000 lines.
  for (int line = 0; text.size() < 4 * 1024 * 1024; ++line) {
    text += "line " + std::to_string(line) + " value " + std::to_string(line * 7919 % 100003) + "\n";
  }
  put(source / "text.log", text);
  for (int i = 0; i < 24; ++i) {
    // Sizes run from 1 to at most 20000 bytes: i = 0 gives 1 and i = 3 gives 23757 % 20000 + 1 =
    // 3758. Each file has its own seed and so its own content.
    put(source / "small" / ("file-" + std::to_string(i)),
        test::noiseBytes(static_cast<size_t>(i * 7919 % 20000 + 1), 100 + i));
  }
  put(source / "empty", std::string());
  const std::string id = backUpOurselves(source);
  ASSERT_FALSE(id.empty());

  // What a restore gives, and where each file's chunks begin.
  struct Expected {
    std::string name;
    Bytes content;
    std::vector<uint64_t> boundaries;
  };
  std::vector<Expected> files;
  {
    ResticRepository repository;
    ASSERT_TRUE(repository.open(repoDir.str(), kPassword).ok);
    const fs::path restored = work / "restored";
    RestoreRequest request;
    request.snapshotId = id;
    request.target = restored.string();
    const VoidResult done = restoreSnapshot(repository, request);
    ASSERT_TRUE(done.ok) << done.error.message << " " << done.error.detail;
    const fs::path restoredRoot = restored / source.relative_path();
    for (const auto& entry : fs::recursive_directory_iterator(restoredRoot)) {
      if (!entry.is_regular_file()) continue;
      Expected file;
      file.name = fs::relative(entry.path(), restoredRoot).string();
      file.content = test::toBytes(test::readFile(entry.path()));
      ResticResult<std::vector<FileChunk>> chunks =
          repository.resolveFileChunks(id, (source / file.name).string());
      ASSERT_TRUE(chunks.ok) << file.name << ": " << chunks.error.message;
      for (const FileChunk& chunk : chunks.value) file.boundaries.push_back(chunk.offset);
      // The end of the file counts as a boundary too. It gives the empty file a place to be read
      // at, and it makes ranges run across the end and start past it.
      file.boundaries.push_back(file.content.size());
      files.push_back(std::move(file));
    }
  }
  // Four large files, 24 small ones and the empty one. Without this check, files missing from the
  // restore would simply not be compared.
  ASSERT_EQ(files.size(), 29u);
  for (const Expected& file : files) {
    if (file.name == "noise-a.bin" || file.name == "text.log") {
      ASSERT_GT(file.boundaries.size(), 4u) << file.name << " should span several chunks";
    }
  }

  ASSERT_TRUE(mountSnapshot(id).ok);
  const fs::path mountedRoot = fs::path(folder()) / source.relative_path();

  // Eight readers at once, each through the files in its own order. Even ones read each file
  // whole, twice, with their own buffer size (the second time much of it comes from what the
  // kernel kept); odd ones read odd ranges around every chunk boundary with O_DIRECT, so each
  // range reaches the file system exactly as asked.
  const size_t bufferSizes[] = {4096, 131072, 1048583, 65537};
  const std::vector<std::string> failures = readAtOnce(8, [&](int reader, const auto& fail) {
    for (size_t k = 0; k < files.size(); ++k) {
      // Each reader starts three files after the one before it, reader 7 at index 21, so different
      // files are in use at the same time while every reader still visits them all.
      const Expected& file = files[(k + static_cast<size_t>(reader) * 3) % files.size()];
      const std::string path = (mountedRoot / file.name).string();
      const std::string where = "reader " + std::to_string(reader) + " " + file.name;
      const bool whole = reader % 2 == 0;
      const int fd = ::open(path.c_str(), O_RDONLY | (whole ? 0 : O_DIRECT));
      if (fd < 0) {
        fail(where + ": open: " + std::strerror(errno));
        continue;
      }
      if (whole) {
        for (int pass = 0; pass < 2; ++pass) {
          Bytes all;
          // Readers 0, 2, 4 and 6 take the four sizes in turn. Two of them are not multiples of a
          // page, so their requests drift across page and chunk borders.
          const size_t step = bufferSizes[reader / 2];
          for (;;) {
            std::optional<Bytes> piece = readAt(fd, all.size(), step);
            if (!piece) {
              fail(where + ": read: " + std::strerror(errno));
              break;
            }
            all.insert(all.end(), piece->begin(), piece->end());
            // readAt returns less than asked only at the end of the file, so a short piece is the
            // last. When the size is a multiple of the step, one more, empty, piece ends the loop.
            if (piece->size() < step) break;
          }
          if (all != file.content) fail(where + ": pass " + std::to_string(pass) + " differs");
        }
      } else {
        // The seed depends only on the reader and the file size, so a failing range comes back on
        // the next run.
        uint64_t seed = 977 * static_cast<uint64_t>(reader) + file.content.size();
        for (const uint64_t boundary : file.boundaries) {
          seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
          // Around a boundary: 3 bytes before and 5 after it, one byte on each side, a varying
          // length from it on, a long stretch from 4097 bytes before it, and one byte just behind
          // it. The shift by 45 leaves 19 bits, so the varying length is 1 to 524288. Offsets are
          // unsigned, hence the 0 near the start of the file.
          const std::pair<uint64_t, size_t> ranges[] = {
              {boundary >= 3 ? boundary - 3 : 0, 8},
              {boundary >= 1 ? boundary - 1 : 0, 2},
              {boundary, static_cast<size_t>(seed >> 45) + 1},
              {boundary >= 4097 ? boundary - 4097 : 0, 3 * 131072 + 5},
              {boundary + 10, 1},
          };
          for (const auto& [offset, length] : ranges) {
            std::optional<Bytes> got = readAt(fd, offset, length);
            if (!got) {
              fail(where + " at " + std::to_string(offset) + ": " + std::strerror(errno));
            } else if (*got != partOf(file.content, offset, length)) {
              fail(where + ": " + std::to_string(length) + " bytes at " +
                   std::to_string(offset) + " differ");
            }
          }
        }
      }
      ::close(fd);
    }
  });
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
}

TEST_F(MountEndToEnd, ReadersOfFarMoreFilesThanTheMountKeepsHandlesForEachReadTheirOwnFile) {
  BRIMLOW_REQUIRE_FUSE();
  initOurs();
  // Files are read by node, through the handles of the files read most recently: with many
  // more files than it keeps, read at once, handles are dropped while other threads read.
  const fs::path source = sourceDir / "src";
  std::vector<std::pair<std::string, Bytes>> files;
  for (int i = 0; i < 90; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Sizes lie between 4097 and 13096 bytes. The readers start at offset k % 4096, which is below
    // the smallest size, so no read begins past the end and passes with nothing to compare.
    files.emplace_back(name, test::noiseBytes(static_cast<size_t>(i * 977 % 9000 + 4097), 300 + i));
    put(source / name, files.back().second);
  }
  ASSERT_TRUE(mountSnapshot(backUpOurselves(source)).ok);
  const fs::path mountedRoot = fs::path(folder()) / source.relative_path();

  const std::vector<std::string> failures = readAtOnce(6, [&](int reader, const auto& fail) {
    // O_DIRECT, so every read reaches the file system rather than the kernel's cache.
    for (size_t k = 0; k < 3 * files.size(); ++k) {
      // Reader r steps by 2r + 1, so the readers soon drift apart. Steps 1, 7 and 11 share no
      // factor with 90 and go through all files three times; steps 3, 5 and 9 circle over 30, 18
      // and 10 files and come back to them more often.
      const auto& [name, content] = files[(k * (2 * static_cast<size_t>(reader) + 1)) % files.size()];
      const int fd = ::open((mountedRoot / name).c_str(), O_RDONLY | O_DIRECT);
      std::optional<Bytes> got;
      if (fd >= 0) got = readAt(fd, k % 4096, content.size());
      if (fd >= 0) ::close(fd);
      // Each file has its own noise, so bytes delivered through another file's handle differ and
      // are reported as wrong.
      if (!got || *got != partOf(content, k % 4096, content.size())) {
        fail("reader " + std::to_string(reader) + " " + name + ": " +
             (got ? "wrong bytes" : std::strerror(errno)));
      }
    }
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
}

// Counts the reads that reached the file system by their lines in the mount's trace. The trace is
// switched on only after mounting, and the file is then read whole four times, each time through a
// new open.
TEST_F(MountEndToEnd, AFileReadWholeComesFromTheKernelsCacheWhenOpenedAgain) {
  BRIMLOW_REQUIRE_FUSE();
  initOurs();
  const fs::path source = sourceDir / "src";
  const Bytes content = test::noiseBytes(3 * 1024 * 1024 + 11, 31);
  put(source / "cached.bin", content);
  ASSERT_TRUE(mountSnapshot(backUpOurselves(source)).ok);
  mount::setMountTraceEnabledForTesting(true);
  const fs::path path = fs::path(folder()) / source.relative_path() / "cached.bin";
  // Reads the whole file through a new open; how many reads of it reached the file system.
  const std::string traced = "Read path=" + (source / "cached.bin").string() + " ";
  const auto readWhole = [&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    // One byte more than the file holds is asked for, so a file that is too long would be noticed
    // as well.
    std::optional<Bytes> got = readAt(fd, 0, content.size() + 1);
    ::close(fd);
    EXPECT_TRUE(got && *got == content);
    const std::string log = test::readText(traceDir.str() + "/" + mount::kMountTraceFileName);
    size_t reads = 0;
    for (size_t at = log.find(traced); at != std::string::npos; at = log.find(traced, at + 1)) {
      ++reads;
    }
    return reads;
  };
  const size_t first = readWhole();
  EXPECT_GT(first, 0u);
  for (int again = 0; again < 3; ++again) {
    // The trace is never emptied between opens, so readWhole returns the total so far. If the
    // first open left 24 lines, a later count of 24 means that it added none, and 25 that one read
    // got past the kernel's cache.
    EXPECT_EQ(readWhole(), first) << "open " << again + 2 << " read the file system again";
  }
  // TearDown resets only the trace folder, so the switch is turned off here.
  mount::setMountTraceEnabledForTesting(false);
}

TEST_F(MountEndToEnd, AReadOverMoreChunksThanOneReplyWriteTakesStillReadsWhole) {
  BRIMLOW_REQUIRE_FUSE();
  // Another writer may cut files into far smaller chunks than ours: here 3000 chunks of 1 to
  // 300 bytes, so one large read spans thousands of them.
  test::TestRepository repo(repoDir.str(), kPassword);
  Bytes whole;
  std::vector<std::string> content;
  for (int i = 0; i < 3000; ++i) {
    // 7919 shares no factor with 300, so every 300 rounds use each size from 1 to 300 once. The
    // 3000 chunks add up to 10 * 45150 = 451500 bytes.
    const Bytes chunk = test::noiseBytes(static_cast<size_t>(i * 7919 % 300 + 1), 500 + i);
    content.push_back(repo.addBlob("data", chunk));
    whole.insert(whole.end(), chunk.begin(), chunk.end());
  }
  repo.flushPack();
  // The node is written by hand, so its size must equal the sum of the chunks and `content` must
  // list them in file order. Mode 420 is decimal for 0644.
  const nlohmann::json node = {{"name", "tiny.bin"}, {"type", "file"}, {"mode", 420},
                               {"mtime", "2024-01-01T00:00:00Z"}, {"size", whole.size()},
                               {"content", content}};
  // Built from the bottom up, since each level names the one below by its id: the node lists the
  // chunks, the tree holds the node and the snapshot names the tree. The index comes after both
  // packs have been flushed.
  const std::string root = repo.addTree({{"nodes", {node}}});
  repo.flushPack();
  repo.writeIndex();
  const std::string id =
      repo.writeSnapshot({{"time", "2024-01-01T00:00:00Z"}, {"tree", root}, {"paths", {"/t"}}});
  ASSERT_TRUE(mountSnapshot(id).ok);

  const std::string path = folder() + "/tiny.bin";
  // The direct read goes first, while the kernel has nothing of the file cached; the second goes
  // through the cache and its read-ahead.
  for (const int flags : {O_RDONLY | O_DIRECT, O_RDONLY}) {
    const int fd = ::open(path.c_str(), flags);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::optional<Bytes> read = readAt(fd, 0, whole.size() + 10);
    ASSERT_TRUE(read.has_value()) << std::strerror(errno);
    EXPECT_TRUE(*read == whole) << "read " << read->size() << " of " << whole.size() << " bytes";
    ::close(fd);
  }
}

TEST_F(MountEndToEnd, RefusesEveryChangeWithReadOnlyFileSystem) {
  BRIMLOW_REQUIRE_FUSE();
  initOurs();
  const fs::path source = sourceDir / "src";
  put(source / "file.txt", "content\n");
  fs::create_directories(source / "folder");
  ASSERT_TRUE(mountSnapshot(backUpOurselves(source)).ok);
  fs::path root = folder();
  // The snapshot holds the whole source path, each folder on the way having one child. The loop
  // goes down until it finds the file, and the check inside stops it at an empty folder.
  while (!fs::exists(root / "file.txt")) {
    auto it = fs::directory_iterator(root);
    ASSERT_NE(it, fs::directory_iterator()) << "source not found in the mount";
    root = it->path();
  }
  const std::string file = (root / "file.txt").string();
  const std::string dir = (root / "folder").string();
  // Each change would be valid on a writable folder: sources exist, new names are free and
  // "folder" is empty. The refusal can then only come from the volume being read-only and not from
  // a bad argument.
  const std::vector<std::pair<const char*, std::function<int()>>> changes = {
      {"open for writing", [&] { return ::open(file.c_str(), O_WRONLY); }},
      {"truncate on open", [&] { return ::open(file.c_str(), O_RDONLY | O_TRUNC); }},
      {"create", [&] { return ::open((root / "new").c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"mkdir", [&] { return ::mkdir((root / "newdir").c_str(), 0755); }},
      {"rename", [&] { return ::rename(file.c_str(), (root / "moved").c_str()); }},
      {"unlink", [&] { return ::unlink(file.c_str()); }},
      {"rmdir", [&] { return ::rmdir(dir.c_str()); }},
      {"symlink", [&] { return ::symlink("x", (root / "link").c_str()); }},
      {"link", [&] { return ::link(file.c_str(), (root / "hard").c_str()); }},
      {"chmod", [&] { return ::chmod(file.c_str(), 0777); }},
      {"truncate", [&] { return ::truncate(file.c_str(), 0); }},
      {"utimes", [&] { return ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0); }},
      {"setxattr", [&] { return ::setxattr(file.c_str(), "user.x", "1", 1, 0); }},
  };
  for (const auto& [name, change] : changes) {
    errno = 0;
    const int result = change();
    EXPECT_EQ(result, -1) << name;
    EXPECT_EQ(errno, EROFS) << name << ": " << std::strerror(errno);
    if (result >= 0 && std::string(name).find("open") != std::string::npos) ::close(result);
  }
  // Reading the file last shows that none of the refused calls changed it.
  EXPECT_EQ(test::readText(file), "content\n");
}

TEST_F(MountEndToEnd, ListsAFolderOfManyEntriesCompletely) {
  BRIMLOW_REQUIRE_FUSE();
  initOurs();
  const fs::path source = sourceDir / "src";
  // More than one kernel listing request holds, so the listing goes on at an offset (and the
  // kernel may switch between its two listing forms there).
  std::set<std::string> names;
  for (int i = 0; i < 700; ++i) {
    names.insert("entry-" + std::to_string(i));
    put(source / ("entry-" + std::to_string(i)), std::to_string(i));
  }
  ASSERT_TRUE(mountSnapshot(backUpOurselves(source)).ok);
  fs::path folderOfMany;
  // Finds the folder through one of its files, whatever path leads to it. The name must match in
  // full, so only "entry-0" itself decides.
  for (const auto& entry : fs::recursive_directory_iterator(folder())) {
    if (entry.path().filename() == "entry-0") folderOfMany = entry.path().parent_path();
  }
  ASSERT_FALSE(folderOfMany.empty());
  for (int pass = 0; pass < 2; ++pass) {
    std::set<std::string> listed;
    for (const auto& entry : fs::directory_iterator(folderOfMany)) {
      listed.insert(entry.path().filename().string());
    }
    // Equal sets mean that no name was lost where one listing request ended and the next went on,
    // and that no foreign name was added. The second pass lists the folder again from the start.
    EXPECT_EQ(listed, names) << "pass " << pass;
  }
}

TEST_F(MountEndToEnd, UnmountsPromptlyWithAFileHeldOpen) {
  BRIMLOW_REQUIRE_FUSE();
  initOurs();
  const fs::path source = sourceDir / "src";
  put(source / "held.bin", test::noiseBytes(3 * 1024 * 1024, 7));
  ASSERT_TRUE(mountSnapshot(backUpOurselves(source)).ok);
  fs::path held;
  for (const auto& entry : fs::recursive_directory_iterator(folder())) {
    if (entry.path().filename() == "held.bin") held = entry.path();
  }
  ASSERT_FALSE(held.empty());
  const int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char byte = 0;
  // Reading a byte makes sure that the file has really been served before the unmount, not just
  // opened.
  ASSERT_EQ(::read(fd, &byte, 1), 1);

  // A generous bound that only catches a hang; how fast it is is the benchmark's business.
  auto unmounted = std::async(std::launch::async, [&] { controller->unmount(); });
  ASSERT_EQ(unmounted.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "unmount hangs while a file is open";
  EXPECT_FALSE(controller->isMounted());
  EXPECT_FALSE(listedAsMount(folder()));
  ::close(fd);
}

TEST_F(MountEndToEnd, AnUnmountFromOutsideEndsTheSession) {
  BRIMLOW_REQUIRE_FUSE();
  initOurs();
  const fs::path source = sourceDir / "src";
  put(source / "a.txt", "a\n");
  ASSERT_TRUE(mountSnapshot(backUpOurselves(source)).ok);
  std::string output;
  // Detaches the volume behind the controller's back. With -z the folder is freed at once, even if
  // something still uses the volume.
  ASSERT_EQ(runProgram({"fusermount3", "-u", "-z", folder()}, &output), 0) << output;
  bool ended = false;
  // The controller learns of the unmount on its own and at no fixed moment, so it is polled: 600
  // rounds of 100 ms allow it about a minute.
  for (int poll = 0; poll < 600 && !ended; ++poll) {
    ended = !controller->isMounted();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended) << "the controller still reports the volume mounted";
  // The same controller must be able to mount again at the same folder, so it may not hold on to
  // the ended session.
  EXPECT_TRUE(mountSnapshot(backUpOurselves(source)).ok) << "the folder is free again";
}

TEST_F(MountEndToEnd, ACrashedMountsFolderIsUsableAgain) {
  BRIMLOW_REQUIRE_FUSE();
  initOurs();
  const fs::path source = sourceDir / "src";
  put(source / "a.txt", "after the crash\n");
  const std::string id = backUpOurselves(source);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The fixture has no controller yet at this point, so the child shares no mount with the parent;
  // it makes its own and inherits the vault and the paths.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The crashing mounter: mounts, says so, and waits to be killed.
    std::unique_ptr<SnapshotMount> crashing = makeController();
    const MountResult mounted =
        crashing->mount(RepositoryConfig{repoDir.str(), ""}, vault, id, u'S', "/", u"");
    const char answer = mounted.ok ? '1' : '0';
    [[maybe_unused]] const ssize_t written = ::write(ready[1], &answer, 1);
    // The child must not return, or it would run the rest of the test and the fixture's cleanup a
    // second time on the parent's folders.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // Blocks until the child has reported. The parent has closed its own writing end, so a child
  // that dies early makes this read return 0 and fail the check instead of waiting for ever.
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, '1') << "the first mount failed";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  struct stat info {};
  // The kill gives the child no chance to unmount, and waitpid made sure that it is gone. The
  // kernel keeps the mount but has no one to answer for it, which shows as ENOTCONN. This proves
  // that the mount below really meets a dead volume.
  ASSERT_EQ(::stat(folder().c_str(), &info), -1);
  ASSERT_EQ(errno, ENOTCONN) << "the killed mount should have left a dead volume";

  const MountResult again = mountSnapshot(id);
  ASSERT_TRUE(again.ok) << again.errorText;
  bool found = false;
  for (const auto& entry : fs::recursive_directory_iterator(folder())) {
    if (entry.path().filename() == "a.txt") found = test::readText(entry.path()) == "after the crash\n";
  }
  EXPECT_TRUE(found);
}

// Deletes a mounted snapshot and prunes its data away, then reads one file that was never read and
// one that was read only at its start. Either an I/O error or the file's true bytes are accepted,
// depending on the part.
TEST_F(MountEndToEnd, AfterAPruneRemovedItsPacksAFileReadsAsAnIoErrorNeverWrongBytes) {
  BRIMLOW_REQUIRE_FUSE();
  initOurs();
  put(sourceDir / "old/gone.bin", test::noiseBytes(2 * 1024 * 1024, 11));
  // Read at its start before the prune, at its end after: far more than the mount decodes
  // ahead of a reader lies between the two.
  const Bytes partly = test::noiseBytes(32 * 1024 * 1024, 12);
  put(sourceDir / "old/partly.bin", partly);
  const std::string oldId = backUpOurselves(sourceDir / "old");
  // A second snapshot stays behind, so the prune has to tell used data from unused. The two share
  // no file content.
  put(sourceDir / "new/kept.txt", "kept\n");
  backUpOurselves(sourceDir / "new");
  uint64_t lastChunk = 0;
  {
    ResticRepository repository;
    ASSERT_TRUE(repository.open(repoDir.str(), kPassword).ok);
    ResticResult<std::vector<FileChunk>> chunks =
        repository.resolveFileChunks(oldId, (sourceDir / "old/partly.bin").string());
    ASSERT_TRUE(chunks.ok) << chunks.error.message;
    lastChunk = chunks.value.back().offset;
  }
  // Makes sure that the part read later lies more than 24 MiB behind the 4096 bytes read before
  // the prune.
  ASSERT_GT(lastChunk, 24u * 1024 * 1024);
  ASSERT_TRUE(mountSnapshot(oldId).ok);

  fs::path gone;
  fs::path partlyPath;
  for (const auto& entry : fs::recursive_directory_iterator(folder())) {
    if (entry.path().filename() == "gone.bin") gone = entry.path();
    if (entry.path().filename() == "partly.bin") partlyPath = entry.path();
  }
  ASSERT_FALSE(gone.empty());
  ASSERT_FALSE(partlyPath.empty());
  const int partlyFd = ::open(partlyPath.c_str(), O_RDONLY);
  ASSERT_GE(partlyFd, 0);
  std::optional<Bytes> head = readAt(partlyFd, 0, 4096);
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(*head, partOf(partly, 0, 4096));

  // The mount holds no lock, so the prune runs while the snapshot stays mounted.
  {
    ResticRepository repository;
    ASSERT_TRUE(repository.open(repoDir.str(), kPassword).ok);
    ASSERT_TRUE(repository.deleteSnapshot(oldId).ok);
    DirectPruneOptions options;
    options.apply = true;
    // Allows no unused data to stay. With some allowance the deleted snapshot's packs might be
    // kept, and the reads below would succeed.
    options.maxUnused = "0%";
    ResticResult<nlohmann::json> pruned = repository.pruneOrphanPacks(options);
    ASSERT_TRUE(pruned.ok) << pruned.error.message << " " << pruned.error.detail;
  }

  const int fd = ::open(gone.c_str(), O_RDONLY);
  // Opening is still expected to work; the loss shows only when content is asked for.
  ASSERT_GE(fd, 0);
  std::vector<char> buffer(65536);
  errno = 0;
  EXPECT_EQ(::read(fd, buffer.data(), buffer.size()), -1);
  EXPECT_EQ(errno, EIO) << std::strerror(errno);
  ::close(fd);

  // A part never read is an I/O error, through the open file and through a new one; the part
  // read before may still come from what the kernel kept, and then it is the file's own bytes.
  const int again = ::open(partlyPath.c_str(), O_RDONLY);
  ASSERT_GE(again, 0);
  // The old descriptor has already delivered data and the new one has not, so both ways of
  // reaching the missing chunk are covered.
  for (const int reader : {partlyFd, again}) {
    errno = 0;
    EXPECT_FALSE(readAt(reader, lastChunk + 5, 4096).has_value());
    EXPECT_EQ(errno, EIO) << std::strerror(errno);
    std::optional<Bytes> headAgain = readAt(reader, 0, 4096);
    // Both outcomes are right here, but a successful read must give the original bytes, and a
    // failed one must be EIO.
    if (headAgain) {
      EXPECT_EQ(*headAgain, partOf(partly, 0, 4096));
    } else {
      EXPECT_EQ(errno, EIO) << std::strerror(errno);
    }
  }
  ::close(again);
  ::close(partlyFd);
}

}  // namespace
}  // namespace brimlow
