// brimlow-bench: drives the engine from the command line for benchmarks and interoperability
// scripts. Every subcommand prints its figures as JSON on standard output (cat prints the file's
// raw bytes instead) and exits 0; a failure prints "error: <code> <message>: <detail>" as the
// last line on standard error and exits non-zero. The repository password comes from
// BRIMLOW_PASSWORD and is never printed.
//
// The engine's log writes to standard output; the harness moves it to standard error at start-up
// so that standard output carries nothing but the results.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "backup/DirectBackupOptions.h"
#include "bench/SnapshotSelection.h"
#include "core/Encoding.h"
#include "core/ResticRepository.h"
#include "core/ResticResult.h"

namespace brimlow::bench {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPasswordVariable = "BRIMLOW_PASSWORD";
constexpr const char* kUsage =
    "usage: brimlow-bench init REPO | backup REPO SOURCE [--exclude PATTERN]... | snapshots REPO"
    " | ls REPO SNAPSHOT | cat REPO SNAPSHOT PATH [OFFSET LENGTH]";
// cat reads the file in pieces of this size, so a large file never has to fit in memory.
constexpr uint64_t kCatPieceSize = 8u << 20;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The descriptor that was standard output when the process started.
int resultFd = -1;
const Clock::time_point startTime = Clock::now();

int fail(const ResticError& error, int exitCode = kExitFailure) {
  std::fflush(stdout);
  std::fprintf(stderr, "error: %d %s: %s\n", error.code, error.message.c_str(),
               error.detail.c_str());
  return exitCode;
}

int usageError(const std::string& problem) {
  return fail(ResticError(InvalidArgument, problem, kUsage), kExitUsage);
}

VoidResult writeResult(const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(resultFd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return ResticError(IoError, "Failed to write output", std::strerror(errno));
    }
    next += written;
    size -= static_cast<size_t>(written);
  }
  return VoidResult::success();
}

// One JSON document on one line. Names that are not UTF-8 are shown with replacement
// characters rather than failing the listing.
VoidResult printJson(const Json& document) {
  const std::string line =
      document.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  return writeResult(line.data(), line.size());
}

int finish(const VoidResult& printed) { return printed.ok ? 0 : fail(printed.error); }

double elapsedSeconds() {
  const std::chrono::duration<double> elapsed = Clock::now() - startTime;
  return std::round(elapsed.count() * 1000.0) / 1000.0;
}

int64_t peakRssKb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // kilobytes on Linux
}

// The absolute form of a path, "." and ".." folded, no trailing separator.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(utf8ToWidePath(path), ec);
  if (ec) absolute = utf8ToWidePath(path);
  fs::path normal = absolute.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return pathToUtf8(normal);
}

bool parseUnsigned(const std::string& text, uint64_t* out) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *out);
  return !text.empty() && error == std::errc() && stop == end;
}

Json stringArray(const nlohmann::json& document, const char* key) {
  Json array = Json::array();
  auto it = document.find(key);
  if (it == document.end() || !it->is_array()) return array;
  for (const nlohmann::json& element : *it) {
    if (element.is_string()) array.push_back(element.get<std::string>());
  }
  return array;
}

ResticResult<std::string> resolveSnapshot(const ResticRepository& repository,
                                          const std::string& spec) {
  ResticResult<std::vector<SnapshotInfo>> listed = repository.listSnapshots();
  if (!listed.ok) return forwardError<std::string>(listed);
  return selectSnapshot(listed.value, spec);
}

// --- subcommands ------------------------------------------------------------------------------

int runInit(const std::vector<std::string>& args, const std::string& password) {
  VoidResult created = ResticRepository::initRepository(args[0], password);
  if (!created.ok) return fail(created.error);
  Json line;
  line["repository"] = absolutePath(args[0]);
  line["seconds"] = elapsedSeconds();
  return finish(printJson(line));
}

int runBackup(const std::vector<std::string>& args, const std::vector<std::string>& excludes,
              const std::string& password) {
  ResticRepository repository;
  VoidResult opened = repository.open(args[0], password);
  if (!opened.ok) return fail(opened.error);

  // The source is recorded and placed in the snapshot under its absolute path, so a re-backup
  // from another working folder still finds the earlier snapshot as its parent.
  const std::string source = absolutePath(args[1]);
  DirectBackupOptions options;
  options.useParent = true;
  options.excludes = excludes;
  ResticResult<DirectBackupResult> backedUp = repository.backupDirect(source, source, options);
  if (!backedUp.ok) return fail(backedUp.error);
  const DirectBackupResult& result = backedUp.value;

  Json line;
  line["snapshot"] = result.snapshotId;
  line["tree"] = result.treeId;
  line["parent"] = result.parentSnapshotId.empty() ? Json() : Json(result.parentSnapshotId);
  line["files_new"] = result.filesNew;
  line["files_changed"] = result.filesChanged;
  line["files_unmodified"] = result.filesUnmodified;
  line["dirs_new"] = result.dirsNew;
  line["dirs_changed"] = result.dirsChanged;
  line["dirs_unmodified"] = result.dirsUnmodified;
  line["total_files_processed"] = result.totalFilesProcessed;
  line["total_dirs_processed"] = result.totalDirsProcessed;
  line["data_blobs"] = result.dataBlobs;
  line["tree_blobs"] = result.treeBlobs;
  line["new_data_blobs"] = result.newDataBlobs;
  line["new_tree_blobs"] = result.newTreeBlobs;
  line["data_added"] = result.dataAdded;
  line["total_bytes_processed"] = result.totalBytesProcessed;
  line["seconds"] = elapsedSeconds();
  line["peak_rss_kb"] = peakRssKb();
  return finish(printJson(line));
}

int runSnapshots(const std::vector<std::string>& args, const std::string& password) {
  ResticRepository repository;
  VoidResult opened = repository.open(args[0], password);
  if (!opened.ok) return fail(opened.error);
  ResticResult<std::vector<SnapshotInfo>> listed = repository.listSnapshots();
  if (!listed.ok) return fail(listed.error);
  sortSnapshotsByTime(listed.value);

  Json line = Json::array();
  for (const SnapshotInfo& snapshot : listed.value) {
    Json entry;
    entry["id"] = snapshot.id;
    entry["time"] = snapshot.time;
    entry["hostname"] = snapshot.hostname;
    entry["paths"] = stringArray(snapshot.document, "paths");
    entry["tags"] = stringArray(snapshot.document, "tags");
    line.push_back(std::move(entry));
  }
  return finish(printJson(line));
}

int runLs(const std::vector<std::string>& args, const std::string& password) {
  VoidResult wellFormed = checkSnapshotSpec(args[1]);
  if (!wellFormed.ok) return fail(wellFormed.error);
  ResticRepository repository;
  VoidResult opened = repository.open(args[0], password);
  if (!opened.ok) return fail(opened.error);
  ResticResult<std::string> snapshotId = resolveSnapshot(repository, args[1]);
  if (!snapshotId.ok) return fail(snapshotId.error);
  ResticResult<std::vector<SnapshotFileInfo>> files =
      repository.listSnapshotFiles(snapshotId.value, {}, {});
  if (!files.ok) return fail(files.error);

  for (const SnapshotFileInfo& file : files.value) {
    Json entry;
    entry["path"] = file.path;
    entry["type"] = file.type;
    entry["size"] = file.size;
    entry["mtime"] = file.mtime;
    VoidResult printed = printJson(entry);
    if (!printed.ok) return fail(printed.error);
  }
  return 0;
}

int runCat(const std::vector<std::string>& args, const std::string& password) {
  uint64_t offset = 0;
  uint64_t length = std::numeric_limits<uint64_t>::max();
  if (args.size() == 5) {
    if (!parseUnsigned(args[3], &offset)) return usageError("Invalid offset");
    if (!parseUnsigned(args[4], &length)) return usageError("Invalid length");
  }

  VoidResult wellFormed = checkSnapshotSpec(args[1]);
  if (!wellFormed.ok) return fail(wellFormed.error);
  ResticRepository repository;
  VoidResult opened = repository.open(args[0], password);
  if (!opened.ok) return fail(opened.error);
  ResticResult<std::string> snapshotId = resolveSnapshot(repository, args[1]);
  if (!snapshotId.ok) return fail(snapshotId.error);

  // A short piece means the end of the file was reached.
  while (length > 0) {
    const uint64_t wanted = std::min(length, kCatPieceSize);
    ResticResult<Bytes> piece =
        repository.readSnapshotFileRange(snapshotId.value, args[2], offset, wanted);
    if (!piece.ok) return fail(piece.error);
    VoidResult written = writeResult(piece.value.data(), piece.value.size());
    if (!written.ok) return fail(written.error);
    if (piece.value.size() < wanted) break;
    offset += wanted;
    length -= wanted;
  }
  return 0;
}

// --- command line -----------------------------------------------------------------------------

struct Command {
  const char* name;
  size_t minArgs;
  size_t maxArgs;
};

constexpr Command kCommands[] = {
    {"init", 1, 1}, {"backup", 2, 2}, {"snapshots", 1, 1}, {"ls", 2, 2}, {"cat", 3, 5},
};

int run(int argc, char** argv) {
  if (argc < 2) return usageError("Missing subcommand");
  const std::string name = argv[1];

  std::vector<std::string> args;
  std::vector<std::string> excludes;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (name == "backup" && arg == "--exclude") {
      if (i + 1 >= argc) return usageError("Missing pattern after --exclude");
      excludes.emplace_back(argv[++i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("Unknown option " + arg);
    } else {
      args.push_back(arg);
    }
  }

  const Command* command = nullptr;
  for (const Command& candidate : kCommands) {
    if (name == candidate.name) command = &candidate;
  }
  if (!command) return usageError("Unknown subcommand " + name);
  if (args.size() < command->minArgs || args.size() > command->maxArgs ||
      (name == "cat" && args.size() == 4)) {
    return usageError("Wrong number of arguments for " + name);
  }

  const char* fromEnvironment = std::getenv(kPasswordVariable);
  if (!fromEnvironment || !*fromEnvironment) {
    return fail(ResticError(MissingCredential, "Repository password not set", kPasswordVariable));
  }
  std::string password = fromEnvironment;

  int status = kExitFailure;
  if (name == "init") {
    status = runInit(args, password);
  } else if (name == "backup") {
    status = runBackup(args, excludes, password);
  } else if (name == "snapshots") {
    status = runSnapshots(args, password);
  } else if (name == "ls") {
    status = runLs(args, password);
  } else if (name == "cat") {
    status = runCat(args, password);
  }
  OPENSSL_cleanse(password.data(), password.size());
  return status;
}

}  // namespace
}  // namespace brimlow::bench

int main(int argc, char** argv) {
  using namespace brimlow::bench;
  resultFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (resultFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    return fail(brimlow::ResticError(brimlow::IoError, "Failed to set up output",
                                     std::strerror(errno)));
  }
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(brimlow::ResticError(brimlow::InternalError, "Unexpected failure", e.what()));
  }
}
