// The restore subcommand: restores one snapshot into a folder through the engine's restore and
// reports how many files it restored and how many warnings it logged on the way.
//
// The engine reports warnings only as log lines. While the restore runs, the log's descriptor
// (standard output, which main points at standard error) is routed through a pipe whose reader
// passes every byte on to standard error unchanged and counts the WARNING lines.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/SnapshotSelection.h"
#include "core/ResticRepository.h"
#include "core/ResticResult.h"
#include "maintenance/Restore.h"

namespace brimlow::bench {

namespace {

const char* const kOverwriteModes[] = {"overwrite", "if-newer", "never"};

// True for a log line "[stamp] [category] [WARNING] message", judged by its beginning only.
bool isWarningLine(std::string_view head) {
  const size_t afterStamp = head.find("] [");
  if (afterStamp == std::string_view::npos) return false;
  const size_t afterCategory = head.find("] [", afterStamp + 3);
  if (afterCategory == std::string_view::npos) return false;
  return head.substr(afterCategory + 3).substr(0, 9) == "WARNING] ";
}

// Routes standard output through a pipe for its lifetime (see the top of the file). Used by
// one thread; the reader thread is its own and is joined by stop().
class LogTally {
 public:
  ~LogTally() { stop(); }

  VoidResult start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return setupError();
    readFd_ = fds[0];
    savedFd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (savedFd_ < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
      const int err = errno;
      ::close(fds[1]);
      stop();
      errno = err;
      return setupError();
    }
    ::close(fds[1]);  // the reader sees the end once standard output is put back
    reader_ = std::thread([this] { drain(); });
    return VoidResult::success();
  }

  // Puts standard output back and waits for the reader; returns the WARNING lines seen.
  uint64_t stop() {
    if (savedFd_ >= 0) {
      std::cout.flush();
      std::fflush(stdout);
      ::dup2(savedFd_, STDOUT_FILENO);
      ::close(savedFd_);
      savedFd_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) {
      ::close(readFd_);
      readFd_ = -1;
    }
    return warnings_;
  }

 private:
  static ResticError setupError() {
    return ResticError(IoError, "Failed to set up output", std::strerror(errno));
  }

  void drain() {
    // Only the beginning of a line decides its level; longer lines are passed on whole but
    // not kept.
    constexpr size_t kHeadLength = 128;
    std::string head;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t got = ::read(readFd_, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      forward(buffer.data(), static_cast<size_t>(got));
      for (ssize_t i = 0; i < got; ++i) {
        if (buffer[i] == '\n') {
          if (isWarningLine(head)) ++warnings_;
          head.clear();
        } else if (head.size() < kHeadLength) {
          head.push_back(buffer[i]);
        }
      }
    }
    if (isWarningLine(head)) ++warnings_;
  }

  // Passes the bytes on to standard error; losing them there is no reason to stop the restore.
  static void forward(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(STDERR_FILENO, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      data += written;
      size -= static_cast<size_t>(written);
    }
  }

  int readFd_ = -1;
  int savedFd_ = -1;
  std::thread reader_;
  uint64_t warnings_ = 0;  // written by the reader, read after the join
};

}  // namespace

int runRestore(const BenchArgs& bench, const std::string& password) {
  const std::vector<std::string>& args = bench.positional;
  const std::string overwrite = bench.value("--overwrite", kOverwriteModes[0]);
  bool knownMode = false;
  for (const char* mode : kOverwriteModes) knownMode = knownMode || overwrite == mode;
  if (!knownMode) return usageError("Unknown overwrite mode " + overwrite);

  ResticRepository repository;
  std::string snapshotId;
  int status = 0;
  if (!openWithSnapshot(bench, password, &repository, &snapshotId, &status,
                        ResticRepository::OpenPurpose::Read, UnlockMemory::Ample)) {
    return status;
  }

  RestoreRequest request;
  request.snapshotId = snapshotId;
  request.target = args[2];
  request.includeFilters = bench.all("--include");
  request.excludeFilters = bench.all("--exclude");
  request.overwrite = overwrite;
  request.rootFolder = bench.value("--root-folder");
  // Called one at a time, so a plain counter will do.
  uint64_t filesRestored = 0;
  request.progress = [&filesRestored](const std::string&) { ++filesRestored; };

  LogTally tally;
  VoidResult tapped = tally.start();
  if (!tapped.ok) return fail(tapped.error);
  VoidResult restored = restoreSnapshot(repository, request);
  const uint64_t warnings = tally.stop();
  if (!restored.ok) return fail(restored.error);

  Json line;
  line["snapshot"] = snapshotId;
  line["target"] = absolutePath(args[2]);
  line["files_restored"] = filesRestored;
  line["warnings"] = warnings;
  line["seconds"] = elapsedSeconds();
  line["peak_rss_kb"] = peakRssKb();
  return finish(printJson(line));
}

}  // namespace brimlow::bench
