// The exclusive repository lock: which foreign locks block and which are swept away as stale,
// the document we write, release, the refresh thread (new name per refresh, the holder following
// it, stop and join), a lock that vanishes under its holder, and two processes racing for it.

#include "backup/RepoLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/LockRefresh.h"
#include "backup/RepoLockGuard.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/ResticRepository.h"
#include "platform/ProcessIdentity.h"
#include "platform/System.h"
#include "platform/Time.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The code below relies on a tick of 100 ns: 18009000000 ticks stand for 1800.9 s, and a remainder
// of ticks times 100 gives nanoseconds.
constexpr int64_t kTick = platform::kTicksPerSecond;

std::string describe(const ResticError& e) {
  return "code=" + std::to_string(e.code) + " message='" + e.message + "' detail='" + e.detail +
         "'";
}

// Polls `condition` until it holds or a generous timeout passes.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  // The steady clock keeps this deadline apart from the lock clock, which the tests replace and
  // move.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the deadline, so one that already holds costs no sleep, and even
  // a zero timeout gets one try.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Collects what the log writes to standard output while `condition` is awaited; true once the
// collected text contains `needle`.
bool waitForLogLine(const std::string& needle, std::string* seen) {
  // Output is captured in slices of 20 ms and appended to `seen`, so a line cut by the end of a
  // slice is still found whole. The test library allows one capture of standard output at a time,
  // so a caller must have none running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    testing::internal::CaptureStdout();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    *seen += testing::internal::GetCapturedStdout();
    if (seen->find(needle) != std::string::npos) return true;
  }
  return false;
}

// Expects ticks that are not negative: a negative remainder would give a nanosecond field the
// system refuses. The assertion ends this helper alone; the calling test runs on, with its failure
// recorded.
void setMtime(const fs::path& path, int64_t unixTicks) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unixTicks / kTick);
  // What is left of the second, in nanoseconds: half a second is 5000000 ticks and becomes
  // 500000000.
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((unixTicks % kTick) * 100);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// `unixSeconds` as RFC 3339 text in the zone `offsetMinutes` east of UTC.
std::string timeText(int64_t unixSeconds, int offsetMinutes, const std::string& fraction = ".000") {
  // Shifting the instant first and then formatting it as UTC yields the local digits of the zone.
  // The offset written after them takes the shift back out, so the text still names `unixSeconds`.
  const time_t local = static_cast<time_t>(unixSeconds + offsetMinutes * 60);
  struct tm tm {};
  ::gmtime_r(&local, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string zone = "Z";
  if (offsetMinutes != 0) {
    char buf[8];
    // The sign is written apart from the digits, since division would carry it into both parts:
    // -210 gives '-' and 210, hence 3 and 30, and the zone "-03:30".
    const int m = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', m / 60, m % 60);
    zone = buf;
  }
  return date + fraction + zone;
}

// Returns the id of a process that has ended. The wait is needed: until a child is reaped it stays
// in the process table as a zombie, and its id would still count as existing. The child leaves by
// _exit so that it runs none of the test program's exit handlers.
pid_t deadProcessId() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Gives each test an empty repository folder, a repository object ready to lock it, and a lock
// clock that stands still unless the test moves `now_`. Foreign locks are written straight into
// the locks folder, past the code under test, and the results are checked against the folder's
// names.
class RepoLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = std::make_unique<TestRepository>(pathToUtf8(dir_ / "repo"));
    // These members are filled in by hand instead of through open(), which is enough for locking.
    // They must agree with the fixture's folder and key, or its locks could not be found and
    // decrypted.
    repo_.repositoryPath = fixture_->path();
    repo_.locksDir = pathToUtf8(dir_ / "repo" / "locks");
    repo_.version = 2;
    repo_.masterKey = fixture_->key();
    // Half a second past a whole second, so that whole-second and tick comparisons differ.
    now_ = (platform::unixTicksNow() / kTick) * kTick + kTick / 2;
    // The clock is shared by the whole process and holds a pointer to this fixture, so it has to
    // be taken out again before the fixture is destroyed.
    setLockClock([this] { return now_.load(); });
  }

  void TearDown() override {
    // Undoes both process-wide settings, so that neither a pointer to this fixture nor a period of
    // a few milliseconds reaches the next test.
    setLockClock({});
    setLockRefreshPeriod(kDefaultLockRefreshPeriod);
  }

  fs::path locks() const { return dir_ / "repo" / "locks"; }
  std::string lockPath(const std::string& id) const { return pathToUtf8(locks() / id); }
  // Drops the half second of `now_`, as the time stored in a lock is compared in whole seconds.
  int64_t nowSeconds() const { return now_.load() / kTick; }

  // Lists every entry, not just those that look like locks, so comparing the result with a set of
  // one name also proves that no temporary file was left. A locks folder that does not exist gives
  // an empty set instead of an exception.
  std::set<std::string> lockNames() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(locks(), ec)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Cases that expect to be blocked leave their foreign lock behind, which would block the next
  // case too.
  void clearLocks() {
    fs::remove_all(locks());
    fs::create_directories(locks());
  }

  // A foreign lock; `time` null leaves the member out.
  std::string writeForeignLock(const json& time, const std::string& host = "elsewhere",
                               std::optional<int64_t> pid = 1) {
    // The lock is a shared one: even a lock that is not exclusive must keep an exclusive one out.
    json doc = {{"exclusive", false}, {"hostname", host}, {"username", "someone"}};
    if (!time.is_null()) doc["time"] = time;
    if (pid) doc["pid"] = *pid;
    // The returned id is also the file's name in the locks folder.
    return fixture_->writeEncryptedJson(RepositoryFileKind::Lock, doc);
  }

  // Undoes the storage steps in reverse: decrypt, take off the envelope, parse. It uses EXPECT
  // because ASSERT needs a function returning void, so after a failed step it goes on and the
  // parse may throw.
  json readLock(const std::string& path) const {
    auto stored = readFileBytes(path);
    EXPECT_TRUE(stored.ok) << path;
    auto plain = decryptResticBlob(stored.value, fixture_->key());
    EXPECT_TRUE(plain.ok);
    auto text = decodeRepositoryJson(plain.value, path);
    EXPECT_TRUE(text.ok);
    return json::parse(text.value.begin(), text.value.end());
  }

  // Content with a valid envelope and encryption, so that a refusal can come only from the text
  // inside.
  Bytes encrypted(const std::string& text) const {
    auto r = encryptResticBlob(encodeRepositoryJson(toBytes(text), 2), fixture_->key());
    EXPECT_TRUE(r.ok);
    return r.value;
  }

  // Writes bytes under their own hash in the locks folder.
  std::string writeRawLock(const Bytes& content) {
    const std::string id = sha256Hex(content);
    writeFile(locks() / id, toString(content));
    return id;
  }

  // Declared first and so destroyed last: the folder outlives the fixture and the repository that
  // work in it.
  TempDir dir_;
  std::unique_ptr<TestRepository> fixture_;
  ResticRepository repo_;
  // Atomic because a refresh stamps its lock with this clock and may do so on its own thread while
  // a test reads or moves the value.
  std::atomic<int64_t> now_{0};
};

// --- which foreign locks block ----------------------------------------------------------------

TEST_F(RepoLockTest, ForeignLocksAreLiveOrStaleByModificationTimeAndByTheirTime) {
  const int64_t now = nowSeconds();
  struct Case {
    const char* what;
    int64_t mtimeAgeTicks;  // 0: the file keeps its fresh modification time
    json time;              // null: no "time" member
    bool stale;
  };
  // Either age is enough to make a lock stale, and the limit is more than 1800 whole seconds, but
  // the two ages are rounded differently. The modification time is subtracted in ticks and then
  // cut: 1800.9 s becomes 1800 and is live. The stored time loses its fraction first: 1801 s back
  // with .999999999 is really about 1800.5 s old, since the clock stands at half a second, yet it
  // counts as 1801 and is stale. A time that cannot be read, or is the epoch itself, does not make
  // a lock stale.
  const std::vector<Case> cases = {
      {"mtime 1800 s back, time unreadable", 1800 * kTick, "not a time", false},
      {"mtime 1800.9 s back", 18009000000, "not a time", false},
      {"mtime 1801 s back", 1801 * kTick, "not a time", true},
      {"mtime 1801 s back, recent time", 1801 * kTick, timeText(now, 0), true},
      {"time 1800 s back", 0, timeText(now - 1800, 0), false},
      {"time 1801 s back", 0, timeText(now - 1801, 0), true},
      {"time 1801 s back, nine fraction digits", 0, timeText(now - 1801, 0, ".999999999"), true},
      // Read with the offset: local digits five hours behind UTC are not five hours old.
      {"time now at -05:00", 0, timeText(now, -300), false},
      {"time 1800 s back at +05:30", 0, timeText(now - 1800, 330), false},
      // ...and digits two hours ahead are not in the future.
      {"time 1801 s back at +02:00", 0, timeText(now - 1801, 120), true},
      {"time 1801 s back at -03:30", 0, timeText(now - 1801, -210), true},
      {"time without a zone", 0, "2001-01-01T00:00:00", false},
      {"time of the epoch", 0, "1970-01-01T00:00:00Z", false},
      {"time not a string", 0, 12345, false},
      {"no time", 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearLocks();
    const std::string foreign = writeForeignLock(c.time);
    if (c.mtimeAgeTicks != 0) setMtime(locks() / foreign, now_ - c.mtimeAgeTicks);

    auto acquired = repo_.acquireExclusiveRepoLock();
    if (c.stale) {
      ASSERT_TRUE(acquired.ok) << describe(acquired.error);
      // One name in the folder shows both halves at once: the foreign lock is gone and our own is
      // there.
      EXPECT_EQ(lockNames(), std::set<std::string>{acquired.value}) << "the stale lock is swept";
      ASSERT_TRUE(repo_.releaseRepoLock(acquired.value).ok);
      EXPECT_TRUE(lockNames().empty());
    } else {
      ASSERT_FALSE(acquired.ok);
      EXPECT_EQ(acquired.error.code, Locked);
      EXPECT_EQ(acquired.error.message, "Repository is locked");
      // The error quotes the time as stored, without parsing it; a number or a missing member
      // leaves the text after "time=" empty.
      const std::string timeStored = c.time.is_string() ? c.time.get<std::string>() : "";
      EXPECT_EQ(acquired.error.detail, "lockId=" + foreign + " exclusive=false time=" +
                                           timeStored + " path=" + lockPath(foreign));
      EXPECT_EQ(lockNames(), std::set<std::string>{foreign}) << "no own lock is left behind";
    }
  }
}

TEST_F(RepoLockTest, ALockOfThisHostIsStaleAtOnceWhenItsProcessIsGone) {
  ScopedEnv host("COMPUTERNAME", "brimlow-lock-host");
  // The lock's time is recent in these cases, so age cannot make it stale and the process alone
  // decides.
  const int64_t dead = deadProcessId();
  const json recent = timeText(nowSeconds(), 0);
  struct Case {
    const char* what;
    std::string host;
    std::optional<int64_t> pid;
    bool stale;
  };
  // Three things are needed together: the lock's host is this one, under the environment's name or
  // the system's, its process id is above zero, and no such process runs. A process id from
  // another host says nothing here, so such a lock stays live until it is old.
  const std::vector<Case> cases = {
      {"our host, process gone", "brimlow-lock-host", dead, true},
      {"the system's host name, process gone", platform::systemHostName(), dead, true},
      {"another host, same process id", "another-host", dead, false},
      {"our host, process running", "brimlow-lock-host", ::getpid(), false},
      {"our host, no process id", "brimlow-lock-host", std::nullopt, false},
      {"our host, process id 0", "brimlow-lock-host", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearLocks();
    const std::string foreign = writeForeignLock(recent, c.host, c.pid);
    auto acquired = repo_.acquireExclusiveRepoLock();
    ASSERT_EQ(acquired.ok, c.stale) << describe(acquired.error);
    if (acquired.ok) {
      EXPECT_FALSE(fs::exists(locks() / foreign));
      ASSERT_TRUE(repo_.releaseRepoLock(acquired.value).ok);
    } else {
      EXPECT_EQ(acquired.error.message, "Repository is locked");
      EXPECT_TRUE(fs::exists(locks() / foreign));
    }
  }
}

TEST_F(RepoLockTest, AFileThatIsNoLockOfThisRepositoryBlocksUntilItIsOld) {
  Bytes random(120);
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 37 + 11);
  // This envelope is encrypted with the right key, so decryption succeeds and the refusal comes
  // from the envelope's first byte.
  Bytes badEnvelope = {0x07, '{', '}'};
  struct Case {
    const char* what;
    Bytes content;
    std::string detailAfterName;  // the detail is the file's name followed by this prefix
  };
  // Each case fails at a different stage: decryption, parsing, the kind of JSON value, the
  // envelope. None shows who holds the lock, so the message says "appears to be locked", unlike
  // the one for a lock that could be read.
  const std::vector<Case> cases = {
      {"undecryptable", random, ""},
      {"not JSON", encrypted("no json here"), ": "},
      {"a JSON array", encrypted("[1,2]"), ""},
      {"an unknown envelope", encryptResticBlob(badEnvelope, fixture_->key()).value, " (version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearLocks();
    const std::string id = writeRawLock(c.content);
    auto blocked = repo_.acquireExclusiveRepoLock();
    ASSERT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.error.code, Locked);
    EXPECT_EQ(blocked.error.message, "Repository appears to be locked");
    // A match of rfind at position 0 means that the detail starts with this text. Where no further
    // text is expected, the check below demands the bare name.
    EXPECT_EQ(blocked.error.detail.rfind(id + c.detailAfterName, 0), 0u) << blocked.error.detail;
    if (c.detailAfterName.empty()) {
      EXPECT_EQ(blocked.error.detail, id);
    }
    EXPECT_EQ(lockNames(), std::set<std::string>{id});

    // The modification time needs no readable content, so an old file of this kind is swept like
    // any stale lock instead of blocking the repository for good.
    setMtime(locks() / id, now_ - 1801 * kTick);
    auto acquired = repo_.acquireExclusiveRepoLock();
    ASSERT_TRUE(acquired.ok) << describe(acquired.error);
    EXPECT_EQ(lockNames(), std::set<std::string>{acquired.value});
    ASSERT_TRUE(repo_.releaseRepoLock(acquired.value).ok);
  }
}

TEST_F(RepoLockTest, EntriesThatCannotBeLocksAreIgnoredAndLeftAlone) {
  // To count as a lock, an entry must be a regular file whose whole name is 64 lower-case hex
  // digits. Each entry here misses one part of that: a suffix, another name, upper case, a folder,
  // a symbolic link. Had the link been followed, the garbage in its target would have blocked the
  // acquire.
  const std::string hexName(64, 'b');
  const std::string leftover = hexName + ".tmp.123.456.0";
  writeFile(locks() / leftover, "interrupted write");
  writeFile(locks() / "README", "not a lock");
  writeFile(locks() / std::string(64, 'C'), "upper-case hex is no object id");
  fs::create_directory(locks() / hexName);
  writeFile(dir_ / "target", "garbage");
  fs::create_symlink(dir_ / "target", locks() / std::string(64, 'd'));

  auto acquired = repo_.acquireExclusiveRepoLock();
  ASSERT_TRUE(acquired.ok) << describe(acquired.error);
  EXPECT_EQ(lockNames(), (std::set<std::string>{acquired.value, leftover, "README",
                                                std::string(64, 'C'), hexName,
                                                std::string(64, 'd')}));
  ASSERT_TRUE(repo_.releaseRepoLock(acquired.value).ok);
}

// --- our own lock -----------------------------------------------------------------------------

TEST_F(RepoLockTest, OurLockNamesThisProcessAndIsNamedByItsContent) {
  ScopedEnv host("COMPUTERNAME", "Workstation-7");
  ScopedEnv user("USERNAME", "alice");
  fs::remove_all(locks());  // a missing folder is created

  auto acquired = repo_.acquireExclusiveRepoLock();
  ASSERT_TRUE(acquired.ok) << describe(acquired.error);
  const std::string path = lockPath(acquired.value);
  EXPECT_EQ(lockNames(), std::set<std::string>{acquired.value});
  // The name is the hash of the encrypted bytes as stored, not of the JSON inside.
  EXPECT_EQ(sha256Hex(toBytes(readFile(path))), acquired.value);

  const json doc = readLock(path);
  std::set<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.insert(it.key());
  EXPECT_EQ(keys, (std::set<std::string>{"exclusive", "gid", "hostname", "pid", "time", "uid",
                                         "username"}));
  EXPECT_EQ(doc["exclusive"], true);
  EXPECT_EQ(doc["hostname"], "Workstation-7");
  EXPECT_EQ(doc["username"], "alice");
  EXPECT_EQ(doc["pid"], ::getpid());
  EXPECT_EQ(doc["uid"], ::getuid());
  EXPECT_EQ(doc["gid"], ::getgid());
  // The text carries a time of day finer than a second, but parsing drops the fraction, which
  // leaves the whole seconds of the fixed clock.
  EXPECT_EQ(parseLockTime(doc["time"].get<std::string>()), nowSeconds());
  EXPECT_NE(findLockRefresh(path), nullptr) << "a refresher runs for the held lock";

  // A lock is not counted per holder: the second attempt finds the first lock in the folder, live
  // and of a running process, and gives up without touching it.
  auto again = repo_.acquireExclusiveRepoLock();
  ASSERT_FALSE(again.ok) << "the same process cannot lock twice";
  EXPECT_EQ(again.error.code, Locked);
  EXPECT_EQ(lockNames(), std::set<std::string>{acquired.value});

  ASSERT_TRUE(repo_.releaseRepoLock(acquired.value).ok);
  EXPECT_TRUE(lockNames().empty());
  EXPECT_EQ(findLockRefresh(path), nullptr);
}

TEST_F(RepoLockTest, HostAndUserNamesFallBackToTheUsualVariablesThenTheSystem) {
  const std::string systemHost = platform::systemHostName();
  const std::string systemUser = platform::systemUserName();
  struct Case {
    std::optional<std::string> windowsName, unixName;
    std::string expectedHost, expectedUser;
  };
  // Each value goes to the host and the user variable alike, so one row checks both. COMPUTERNAME
  // and USERNAME win over HOSTNAME and USER, an empty variable counts as unset, and "unknown" is
  // used when the system has no name either.
  const std::vector<Case> cases = {
      {"WIN", "unix", "WIN", "WIN"},
      {std::nullopt, "unix", "unix", "unix"},
      {"", "unix", "unix", "unix"},
      {std::nullopt, std::nullopt, systemHost.empty() ? "unknown" : systemHost,
       systemUser.empty() ? "unknown" : systemUser},
  };
  for (const Case& c : cases) {
    ScopedEnv computer("COMPUTERNAME", c.windowsName);
    ScopedEnv hostname("HOSTNAME", c.unixName);
    ScopedEnv username("USERNAME", c.windowsName);
    ScopedEnv user("USER", c.unixName);
    const platform::ProcessIdentity identity =
        platform::processIdentity(platform::IdentityUse::Lock);
    EXPECT_EQ(identity.hostName, c.expectedHost);
    EXPECT_EQ(identity.userName, c.expectedUser);
  }
}

TEST_F(RepoLockTest, AcquireAndReleaseRefuseWhatTheyCannotDo) {
  ResticRepository unopened;
  auto notOpen = unopened.acquireExclusiveRepoLock();
  ASSERT_FALSE(notOpen.ok);
  EXPECT_EQ(notOpen.error.code, IoError);
  EXPECT_EQ(notOpen.error.message, "Repository is not open");

  // Release treats nothing to release as success, so a holder may call it again or after its lock
  // has vanished.
  EXPECT_TRUE(repo_.releaseRepoLock("").ok);
  EXPECT_TRUE(repo_.releaseRepoLock(std::string(64, 'e')).ok) << "a lock that is gone";
  // An id is joined to the locks folder to form a path, and this one would lead out of it to the
  // repository's config. It has to be refused before anything is deleted, which the check of the
  // file confirms.
  auto escaping = repo_.releaseRepoLock("../config");
  ASSERT_FALSE(escaping.ok);
  EXPECT_EQ(escaping.error.code, InvalidArgument);
  EXPECT_TRUE(fs::exists(dir_ / "repo" / "config"));
}

// The lock is every writer's first write: where the system refuses it (a read-only mount,
// folders this user may not write), the writer is told so about the repository, with the
// system's reason in the log, and nothing is left behind. Other failures keep their own words.
TEST_F(RepoLockTest, ALockTheSystemRefusesSaysTheRepositoryIsReadOnly) {
  using Step = FaultyFileSystem::Step;
  struct Case {
    const char* name;
    Step step;
    int err;
    bool withoutLocksFolder;
    const char* message;
  };
  // EROFS, EACCES and EPERM count as a refusal to write and are reported about the repository.
  // ENOSPC does not, and keeps the message of the step that failed.
  const Case cases[] = {
      {"read-only mount", Step::Create, EROFS, false, "Repository is read-only"},
      {"folder not writable", Step::Create, EACCES, false, "Repository is read-only"},
      {"locks folder cannot be made", Step::MakeFolder, EPERM, true, "Repository is read-only"},
      {"disk full", Step::Append, ENOSPC, false, "Failed to write temporary file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is made only when it is missing, so without this the failing step would not be
    // reached.
    if (c.withoutLocksFolder) fs::remove_all(locks());
    FaultyFileSystem disk(c.step, c.err, "/locks");
    ResticRepository writer(disk);
    ASSERT_TRUE(writer.open(fixture_->path(), "secret").ok);
    testing::internal::CaptureStdout();
    auto refused = writer.acquireExclusiveRepoLock();
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.code, IoError);
    EXPECT_EQ(refused.error.message, c.message);
    if (c.err != ENOSPC) {
      EXPECT_EQ(refused.error.detail, fixture_->path());
      EXPECT_NE(log.find("acquireExclusiveRepoLock: the repository refuses writes"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find(platform::errnoText(c.err)), std::string::npos) << log;
    }
    // Shows that the injected error was really met, and that the acquire did not fail for some
    // other reason.
    EXPECT_GT(disk.failures(), 0);
    EXPECT_TRUE(lockNames().empty());
    // Puts back the folder the case may have removed, for the cases after it.
    fs::create_directories(locks());
  }
}

TEST(LockTimeTest, ParsesRfc3339WithItsOffset) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  };
  // The offset is subtracted: 14:05:09 at +01:00 is 13:05:09 UTC, and 23:59:59 at -05:00 is
  // 04:59:59 of the next day. A fraction is cut, not rounded, so .999999999 adds nothing, and a
  // leap second counts as the first second of the next minute. The instant before the epoch is -1,
  // a valid result, which is why failure is an empty optional. Refused are a missing zone or
  // seconds, a space for the T, a dot without digits, an offset without its colon, trailing text
  // and days that do not exist.
  const std::vector<Case> cases = {
      {"2024-03-01T13:05:09.123Z", 1709298309},
      {"2024-03-01T13:05:09Z", 1709298309},
      {"2024-03-01T14:05:09.999999999+01:00", 1709298309},
      {"2024-03-01t13:05:09z", 1709298309},
      {"2024-02-29T23:59:59-05:00", 1709269199},
      {"1999-12-31T19:00:00-05:00", 946684800},
      {"2016-12-31T23:59:60Z", 1483228800},
      {"1969-12-31T23:59:59Z", -1},
      {"", std::nullopt},
      {"2024-03-01T13:05:09", std::nullopt},
      {"2024-03-01 13:05:09Z", std::nullopt},
      {"2024-03-01T13:05:09.Z", std::nullopt},
      {"2024-03-01T13:05:09+0100", std::nullopt},
      {"2024-03-01T13:05:09+01:00 ", std::nullopt},
      {"2024-03-01T13:05Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-03-01T24:00:00Z", std::nullopt},
      {"2024-03-01T13:60:00Z", std::nullopt},
      {"2024-03-01T13:05:09+24:00", std::nullopt},
      {"+024-03-01T13:05:09Z", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseLockTime(c.text), c.seconds) << c.text;
  }
}

TEST(LockRegistryKeyTest, DifferentSpellingsOfOnePathShareAKey) {
  // The dot is dropped, the doubled slash merged and "x/.." cancelled, which leaves
  // /repo/locks/abc. A refresher is looked up by this key, so two spellings with different keys
  // would hide a running one.
  EXPECT_EQ(lockRegistryKey("/repo/./locks//x/../abc"), lockRegistryKey("/repo/locks/abc"));
  EXPECT_NE(lockRegistryKey("/repo/locks/abc"), lockRegistryKey("/repo/locks/abd"));
}

// --- refresh ----------------------------------------------------------------------------------

TEST_F(RepoLockTest, ARefreshWritesANewFileNamedByItsContentAndRemovesTheOld) {
  // The host and process id are not ours, so a refresh that wrote a new document of its own
  // instead of changing the time would show below.
  const std::string old = writeForeignLock(timeText(nowSeconds() - 600, 0), "elsewhere", 4242);
  const json before = readLock(lockPath(old));
  // A later clock gives the new document another time to carry than the old one.
  now_ += 90 * kTick;

  auto refreshed = refreshLockFile(platform::FileSystem::real(), lockPath(old), fixture_->key(), 2);
  ASSERT_TRUE(refreshed.ok) << describe(refreshed.error);
  const std::string newId = fs::path(refreshed.value).filename().string();
  EXPECT_EQ(lockNames(), std::set<std::string>{newId});
  EXPECT_EQ(sha256Hex(toBytes(readFile(refreshed.value))), newId);

  json after = readLock(refreshed.value);
  EXPECT_EQ(parseLockTime(after["time"].get<std::string>()), nowSeconds());
  // Taking over the new time and comparing whole documents proves that nothing else changed: still
  // not exclusive, still process 4242.
  json expected = before;
  expected["time"] = after["time"];
  EXPECT_EQ(after, expected) << "every other member is kept";
}

TEST_F(RepoLockTest, ARefreshThatCannotReadTheLockChangesNothing) {
  struct Case {
    const char* what;
    std::optional<Bytes> content;  // nullopt: no file
    int32_t code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, IoError, "Failed to open lock for refresh"},
      {"undecryptable", toBytes("garbage"), CorruptData, "Failed to decrypt lock for refresh"},
      {"not JSON", encrypted("nope"), CorruptData, "Lock JSON invalid during refresh"},
      {"not an object", encrypted("[1]"), CorruptData, "Lock JSON invalid during refresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearLocks();
    // A well-formed id with no file behind it, so the failure is that of opening the file.
    const std::string id = c.content ? writeRawLock(*c.content) : std::string(64, 'f');
    auto refreshed =
        refreshLockFile(platform::FileSystem::real(), lockPath(id), fixture_->key(), 2);
    ASSERT_FALSE(refreshed.ok);
    EXPECT_EQ(refreshed.error.code, c.code);
    EXPECT_EQ(refreshed.error.message, c.message);
    // The lock is still there under its old name and no half-made replacement lies beside it.
    EXPECT_EQ(lockNames(), c.content ? std::set<std::string>{id} : std::set<std::string>{});
  }
}

TEST_F(RepoLockTest, TheHolderFollowsItsRefreshedLockAndReleaseJoinsTheRefresher) {
  // Set before the acquire, which starts the refresher.
  setLockRefreshPeriod(std::chrono::milliseconds(20));
  auto acquired = repo_.acquireExclusiveRepoLock();
  ASSERT_TRUE(acquired.ok) << describe(acquired.error);
  const std::string original = lockPath(acquired.value);
  // This reference keeps the task alive after the release has taken it out of the registry, so
  // that its thread can be examined at the end.
  std::shared_ptr<LockRefreshTask> task = findLockRefresh(original);
  ASSERT_NE(task, nullptr);
  {
    RepoLockGuard guard(&repo_, acquired.value);
    ASSERT_TRUE(waitFor([&] { return task->currentPath() != original; }));
    // The task must report the new path only once the old file is gone; this check follows
    // directly on the change of path and would catch the other order.
    EXPECT_FALSE(fs::exists(original));
    // Checked over several refreshes: never "lost" in the middle of a rename.
    for (int i = 0; i < 20; ++i) {
      VoidResult held = guard.stillHeld();
      ASSERT_TRUE(held.ok) << describe(held.error);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }
  EXPECT_TRUE(lockNames().empty()) << "the refreshed file is the one released";
  EXPECT_FALSE(task->thread.joinable()) << "the refresher was joined";
  // The registry keeps the path the lock was acquired under, however often its file has been
  // renamed. That is how the guard, which knows just the first id, finds the current file.
  EXPECT_EQ(findLockRefresh(original), nullptr);
  // Five refresh periods, time enough for a refresher still running to write a file.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(lockNames().empty()) << "nothing refreshes a released lock";
}

TEST_F(RepoLockTest, ReleaseStopsTheRefresherWithoutWaitingOutItsPeriod) {
  setLockRefreshPeriod(std::chrono::hours(1));
  auto acquired = repo_.acquireExclusiveRepoLock();
  ASSERT_TRUE(acquired.ok) << describe(acquired.error);
  // Released on another thread so that the wait can be limited: a release that sat out the hour
  // would fail the test after 30 s.
  auto released =
      std::async(std::launch::async, [&] { return repo_.releaseRepoLock(acquired.value); });
  ASSERT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(released.get().ok);
  EXPECT_TRUE(lockNames().empty());
}

TEST_F(RepoLockTest, AFailedRefreshIsRetriedByTheSameThread) {
  // These bytes cannot be decrypted, so refreshing fails until the file is replaced below. The
  // refresher is started directly, since an acquire would have written a valid lock.
  const std::string path = lockPath(writeRawLock(toBytes("not a lock yet")));
  ASSERT_TRUE(startLockRefresh(platform::FileSystem::real(), path, fixture_->key(), 2,
                               std::chrono::milliseconds(20))
                  .ok);
  std::shared_ptr<LockRefreshTask> task = findLockRefresh(path);
  ASSERT_NE(task, nullptr);

  std::string log;
  EXPECT_TRUE(waitForLogLine("lock refresh failed for '" + path + "'", &log)) << log;
  // Made readable again: the thread that failed is the one that now refreshes it.
  ASSERT_TRUE(writeFileAtomic(path, encrypted(R"({"exclusive":true,"time":"x"})")).ok);
  // A changed path means a refresh went through. The stored time "x" was no obstacle, as a refresh
  // replaces the time without needing to read it.
  EXPECT_TRUE(waitFor([&] { return task->currentPath() != path; }));

  // Stopping joins the thread and returns the path the lock has by then, but leaves the file in
  // place; deleting it is the caller's part.
  const std::string current = stopLockRefresh(path);
  EXPECT_FALSE(task->thread.joinable());
  EXPECT_EQ(lockNames(), std::set<std::string>{fs::path(current).filename().string()});
}

// --- a lock that vanishes under its holder ----------------------------------------------------

TEST_F(RepoLockTest, AVanishedLockIsReportedBeforeTheHolderCommits) {
  // With an hour between refreshes the refresher cannot notice the loss during the test, so
  // stillHeld() has to look for the file itself.
  setLockRefreshPeriod(std::chrono::hours(1));
  auto acquired = repo_.acquireExclusiveRepoLock();
  ASSERT_TRUE(acquired.ok) << describe(acquired.error);
  RepoLockGuard guard(&repo_, acquired.value);
  ASSERT_TRUE(guard.stillHeld().ok);

  fs::remove(lockPath(acquired.value));
  VoidResult held = guard.stillHeld();
  ASSERT_FALSE(held.ok);
  EXPECT_EQ(held.error.code, Locked);
  EXPECT_EQ(held.error.message, "Repository lock was lost");
  EXPECT_TRUE(repo_.releaseRepoLock(acquired.value).ok) << "releasing a vanished lock succeeds";
}

TEST_F(RepoLockTest, TheRefresherEndsWhenItsLockVanishesAndTheHolderIsTold) {
  setLockRefreshPeriod(std::chrono::milliseconds(20));
  auto acquired = repo_.acquireExclusiveRepoLock();
  ASSERT_TRUE(acquired.ok) << describe(acquired.error);
  const std::string original = lockPath(acquired.value);
  std::shared_ptr<LockRefreshTask> task = findLockRefresh(original);
  ASSERT_NE(task, nullptr);
  RepoLockGuard guard(&repo_, acquired.value);

  // Remove whatever name the lock has by now, until the refresher notices.
  std::string log;
  // The capture begins before the first removal, as the refresher writes its line once and then
  // ends.
  testing::internal::CaptureStdout();
  const bool lost = waitFor([&] {
    // Removing once would not do: a refresh under way may put a new name in place after the
    // listing. A name that has gone in the meantime is no error for the removal.
    for (const std::string& name : lockNames()) fs::remove(locks() / name);
    return task->lockLost();
  });
  log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(lost);
  EXPECT_NE(log.find("lock refresh stopped because lock file disappeared"), std::string::npos)
      << log;
  EXPECT_EQ(guard.stillHeld().error.code, Locked);
  EXPECT_NE(findLockRefresh(original), nullptr) << "registered until the release joins it";
  EXPECT_TRUE(repo_.releaseRepoLock(acquired.value).ok);
  EXPECT_EQ(findLockRefresh(original), nullptr);
}

// --- two processes --------------------------------------------------------------------------

TEST_F(RepoLockTest, TwoProcessesRacingForTheLockNeverBothHoldIt) {
  // The children run on the real clock, not on the fixture's standing one.
  setLockClock({});
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A starting gate: no byte is sent through it. Both children block in a read, and when the
    // parent closes the last write end both reads end together, which brings the two acquires as
    // close as possible.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<int> parentFds;  // closed in later children, which must not hold them
    struct Child {
      pid_t pid;
      int resultFd;
      int releaseFd;
    };
    std::vector<Child> children;
    for (int i = 0; i < 2; ++i) {
      int result[2], release[2];
      ASSERT_EQ(::pipe(result), 0);
      ASSERT_EQ(::pipe(release), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The second child inherits the parent's write end of the first child's release pipe. Kept
        // open, it would stop the first child's read from ending when the parent closes its own
        // copy, and the parent would wait for that child forever, before ever releasing the
        // second.
        for (int fd : parentFds) ::close(fd);
        ::close(start[1]);
        ::close(result[0]);
        ::close(release[1]);
        char c;
        (void)!::read(start[0], &c, 1);  // ends when the parent closes its end
        auto acquired = repo_.acquireExclusiveRepoLock();
        // One byte is the whole answer: 0 for the lock, otherwise the error code. It is sent while
        // the lock is still held, so the other child cannot win merely because this one has
        // finished.
        const char code = acquired.ok ? 0 : static_cast<char>(acquired.error.code);
        (void)!::write(result[1], &code, 1);
        (void)!::read(release[0], &c, 1);  // hold the lock until both have answered
        if (acquired.ok) repo_.releaseRepoLock(acquired.value);
        ::_exit(0);
      }
      ::close(result[1]);
      ::close(release[0]);
      parentFds.push_back(result[0]);
      parentFds.push_back(release[1]);
      children.push_back({pid, result[0], release[1]});
    }
    ::close(start[0]);
    ::close(start[1]);

    int winners = 0, lockedOut = 0;
    for (const Child& child : children) {
      char code = -1;
      // A child that died without answering gives an end of file here, and so a failure instead of
      // a hang.
      ASSERT_EQ(::read(child.resultFd, &code, 1), 1);
      if (code == 0) ++winners;
      if (code == Locked) ++lockedOut;
    }
    // Reached after both answers are in. Closing the release pipe is the signal to let go, and the
    // wait makes sure the winner's lock is gone before the folder is checked.
    for (const Child& child : children) {
      ::close(child.releaseFd);
      ::close(child.resultFd);
      int status = 0;
      ::waitpid(child.pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Exactly one winner is asked for, which is more than not both: two children that each saw the
    // other's lock and backed off would fail here too.
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(lockedOut, 1);
    EXPECT_TRUE(lockNames().empty());
  }
}

}  // namespace
}  // namespace brimlow::test
