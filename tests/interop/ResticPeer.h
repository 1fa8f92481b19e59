#pragma once
// Drives Debian's `restic` client as a black-box peer for the interoperability tests: it makes
// repositories and snapshots that our reader must open, and judges the repositories our writer
// makes. Every call starts one child process with its arguments as a vector (no shell), so
// paths with spaces, quotes or backslashes reach restic unchanged. The password travels only in
// the child's environment (RESTIC_PASSWORD), never on a command line, and is never printed.
// Every run passes --no-cache, so restic keeps no state outside the repository between runs.
//
// A ResticPeer holds only its password and may be used from one thread at a time per object.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/Bytes.h"
#include "core/ResticResult.h"
#include "tests/support/TestSupport.h"

namespace brimlow::test {

// True when CI=true is set: a missing peer must then fail the run rather than skip.
bool runningInCi();

// Every interoperability test starts with this (in its body or its fixture's SetUp): without
// restic the test is skipped on a developer machine and fails in CI, so a broken install step
// cannot pass unnoticed.
#define BRIMLOW_REQUIRE_RESTIC()                                                    \
  do {                                                                              \
    if (!::brimlow::test::ResticPeer::available()) {                                \
      if (::brimlow::test::runningInCi()) {                                         \
        FAIL() << "restic is required in CI (CI=true) but was not found";           \
      } else {                                                                      \
        GTEST_SKIP() << "restic is not installed";                                  \
      }                                                                             \
    }                                                                               \
  } while (0)

// What one restic run left behind.
struct ResticRun {
  int exitCode = -1;  // the exit status; -1 when it could not be started or died of a signal
  std::string out;    // everything written to standard output
  std::string err;    // everything written to standard error

  bool ok() const { return exitCode == 0; }
  // "exit=N" and the standard error text, for assertion messages.
  std::string describe() const;
};

struct ResticRunOptions {
  // The child's working folder; empty keeps ours.
  std::filesystem::path workingDir;
  // Fed to the child's standard input, which is then closed.
  Bytes input;
  // Extra variables for the child's environment (RESTIC_* variables of ours are never passed
  // on; the only ones the child sees are RESTIC_PASSWORD and these).
  std::vector<std::pair<std::string, std::string>> env;
};

// A restic process that keeps running until its standard input is closed, for example
// `restic backup --stdin`: while it runs it holds its lock on the repository. The destructor
// closes the input and waits (killing the child only if it does not end on its own).
class ResticProcess {
 public:
  ~ResticProcess();
  ResticProcess(const ResticProcess&) = delete;
  ResticProcess& operator=(const ResticProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Writes to the child's standard input; false when the pipe is already closed or broken.
  bool write(const Bytes& data);
  // Polls the repository's locks folder until it holds a lock file (a name of 64 lowercase hex
  // characters) or `timeout` passes; false when it timed out or the child ended first.
  bool waitForLock(const std::filesystem::path& repo,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Closes standard input and waits for the child to end; its output and exit status.
  ResticRun finish();
  // SIGINT: restic removes its lock and stops. Then waits like finish().
  ResticRun interrupt();
  // SIGKILL: the child dies at once and its lock file stays behind (a stale lock of this host).
  ResticRun kill();

 private:
  friend class ResticPeer;
  ResticProcess() = default;
  ResticRun waitForExit();

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::unique_ptr<TempDir> outputDir_;  // the child's stdout and stderr go to files here
  ResticRun result_;
  bool finished_ = false;
};

class ResticPeer {
 public:
  // The password must be what our key store is given, byte for byte (UTF-8).
  explicit ResticPeer(std::string password);

  // True when a restic executable is found (PATH, then /usr/bin/restic).
  static bool available();
  // Its path; empty when none is found.
  static std::filesystem::path executable();

  // restic with `args` and no repository (for `version`, `help`).
  static ResticRun runWithoutRepo(const std::vector<std::string>& args,
                                  const ResticRunOptions& options = {});
  // restic -r REPO --no-cache ARGS..., the password in the child's environment.
  ResticRun run(const std::filesystem::path& repo, const std::vector<std::string>& args,
                const ResticRunOptions& options = {}) const;
  // The same, left running with its standard input open (see ResticProcess).
  std::unique_ptr<ResticProcess> start(const std::filesystem::path& repo,
                                       const std::vector<std::string>& args,
                                       const ResticRunOptions& options = {}) const;

  // `restic init --repository-version 2` of a new repository in `repo`.
  VoidResult init(const std::filesystem::path& repo) const;
  // `restic backup --json` of `source` (a folder or a file); returns the full id of the new
  // snapshot. restic runs in the source's parent folder and is given the source's name, so the
  // snapshot's tree holds the source under its own name at the top ("/<name>/...").
  ResticResult<std::string> backup(const std::filesystem::path& repo,
                                   const std::filesystem::path& source,
                                   const std::vector<std::string>& extraArgs = {}) const;
  // `restic backup --stdin --stdin-filename NAME`, left running until its input is closed; the
  // data written to it becomes the file NAME of the snapshot. Holds a (non-exclusive) lock.
  std::unique_ptr<ResticProcess> startStdinBackup(const std::filesystem::path& repo,
                                                  const std::string& fileName = "stdin") const;
  // `restic snapshots --json`: an array of snapshot objects (each with its full "id").
  ResticResult<nlohmann::json> snapshotsJson(const std::filesystem::path& repo) const;
  // `restic ls --json SNAPSHOT`: the node objects ("struct_type": "node"), in restic's order.
  ResticResult<std::vector<nlohmann::json>> lsJson(const std::filesystem::path& repo,
                                                   const std::string& snapshot) const;
  // `restic dump SNAPSHOT PATH`: the file's bytes (a folder comes as a tar stream).
  ResticResult<Bytes> dump(const std::filesystem::path& repo, const std::string& snapshot,
                           const std::string& path) const;
  // `restic restore SNAPSHOT --target TARGET`.
  VoidResult restore(const std::filesystem::path& repo, const std::string& snapshot,
                     const std::filesystem::path& target,
                     const std::vector<std::string>& extraArgs = {}) const;
  // `restic check` (with --read-data when asked): ok() and the output to show on failure.
  ResticRun check(const std::filesystem::path& repo, bool readData) const;
  // `restic cat ARGS...` ("config", "index ID", "snapshot ID", "lock ID", "pack ID", ...):
  // standard output as it stands, or parsed as JSON.
  ResticResult<std::string> cat(const std::filesystem::path& repo,
                                const std::vector<std::string>& args) const;
  ResticResult<nlohmann::json> catJson(const std::filesystem::path& repo,
                                       const std::vector<std::string>& args) const;
  // `restic list TYPE` ("index", "snapshots", "packs", "keys", "locks"): the ids, one a line.
  ResticResult<std::vector<std::string>> list(const std::filesystem::path& repo,
                                              const std::string& type) const;

 private:
  std::string password_;
};

// --- the standard fixture tree --------------------------------------------------------------

// `size` pseudo-random bytes, the same for the same seed on every machine and every run.
Bytes deterministicBytes(size_t size, uint64_t seed);

struct FixtureOptions {
  // Also writes a file of more than 30 MiB (spans several packs; slow to back up and check).
  bool includeHugeFile = false;
  uint64_t seed = 20240301;
};

struct FixtureEntry {
  enum class Kind { File, Folder, Symlink };
  std::string path;  // relative to the root, '/'-separated, UTF-8
  Kind kind = Kind::File;
  uint64_t size = 0;       // files: the content length
  std::string linkTarget;  // symlinks: the target as written
};

struct FixtureTree {
  std::filesystem::path root;
  std::vector<FixtureEntry> entries;  // every entry below the root, parents before children

  // Entries of one kind, in the order of `entries`.
  std::vector<FixtureEntry> ofKind(FixtureEntry::Kind kind) const;
};

// Writes the standard tree into `root` (created when missing): a small text file, a file larger
// than 8 MiB of pseudo-random bytes (several chunks), an empty file, a symlink to the small
// file, names with spaces, quotes, a backslash and non-ASCII letters, and nested folders.
FixtureTree writeStandardFixture(const std::filesystem::path& root,
                                 const FixtureOptions& options = {});

}  // namespace brimlow::test
