/*
 * Appends lines to a size-limited log that is opened on the first line written and then stays
 * open. mountTrace filters by level, takes the lock, opens the file if needed, moves a full one
 * aside and writes. The helpers that take a TraceLogState do no locking, so their caller must hold
 * its mutex. The trace switch lies outside that lock, as an atomic override and a value read once.
 */
#include "mount/MountTrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "platform/DataFolder.h"
#include "platform/System.h"

namespace brimlow::mount {
namespace {

// One log per process; fd and size belong together, and path outlives a close so that the file can
// be renamed and reopened.
struct TraceLogState {
  std::mutex mutex;
  std::string folderOverride;
  std::string path;  // empty until the first open
  int fd = -1;
  uint64_t size = 0;
};

TraceLogState& state() {
  static TraceLogState instance;
  return instance;
}

// -1 follows the environment; 0 and 1 are forced by a test.
std::atomic<int> forcedSwitch{-1};

// Only a is lowered, so b must be given in lower case: "TRUE" matches "true", but "yes1" fails as
// both must end together.
bool equalsIgnoringAsciiCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// The program's data folder, like every other file the program writes for itself; empty when
// there is none (the lines are then lost, never written beside the executable instead).
std::string traceFolder(const TraceLogState& log) {
  if (!log.folderOverride.empty()) return log.folderOverride;
  return platform::dataFolder().string();
}

// Needs a closed log with its path set: an open descriptor would follow the renamed file and go on
// writing to ".old".
void rotate(TraceLogState& log) {
  const std::string old = log.path + ".old";
  ::unlink(old.c_str());
  ::rename(log.path.c_str(), old.c_str());
}

bool openLog(TraceLogState& log) {
  if (log.fd >= 0) return true;
  // The path is worked out once and kept. Without a folder it stays empty, so the next line tries
  // again.
  if (log.path.empty()) {
    const std::string folder = traceFolder(log);
    if (folder.empty()) return false;
    log.path = folder + "/" + kMountTraceFileName;
  }
  struct stat info {};
  // Catches a file that was already full when this process first opened it.
  if (::stat(log.path.c_str(), &info) == 0 &&
      static_cast<uint64_t>(info.st_size) >= kMountTraceSizeLimit) {
    rotate(log);
  }
  // O_NOFOLLOW makes the open fail if the log's name is a link, and O_CLOEXEC keeps the descriptor
  // from programs started later, such as the unmount helper. The mode 0600 applies only to a newly
  // created file.
  log.fd = ::open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log.fd < 0) return false;
  // The lines name paths inside the snapshot: a file an earlier version left readable to
  // others is narrowed, and so is its older generation.
  if (::fstat(log.fd, &info) == 0 && (info.st_mode & 07777) != 0600) ::fchmod(log.fd, 0600);
  platform::narrowToOwner(log.path + ".old");
  // Lines from earlier runs count towards the limit too.
  log.size = ::fstat(log.fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  return true;
}

void closeLog(TraceLogState& log) {
  if (log.fd >= 0) ::close(log.fd);
  log.fd = -1;
  log.size = 0;
}

// Local time; the milliseconds are cut, not rounded, so 45678901 ns shows as ".045".
std::string linePrefix() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local {};
  ::localtime_r(&now.tv_sec, &local);
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.%03ld T%u ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, now.tv_nsec / 1000000,
                platform::currentThreadId());
  return prefix;
}

}  // namespace

bool parseMountTraceSwitch(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 15) return false;
  return equalsIgnoringAsciiCase(*value, "1") || equalsIgnoringAsciiCase(*value, "true") ||
         equalsIgnoringAsciiCase(*value, "yes");
}

bool mountTraceEnabled() {
  // Relaxed order is enough, because no other data depends on this value.
  const int forced = forcedSwitch.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  static const bool enabled =
      parseMountTraceSwitch(platform::environmentValue("BRIMLOW_MOUNT_TRACE"));
  return enabled;
}

void mountTrace(int level, const std::string& text) {
  // Tested before locking, so that requests do not queue for the mutex while tracing is off.
  if (level == kTraceLevel && !mountTraceEnabled()) return;
  TraceLogState& log = state();
  std::lock_guard<std::mutex> lock(log.mutex);
  if (!openLog(log)) return;
  const char* tag = level == kTraceLevel ? "TRACE " : level == kErrorLevel ? "ERROR " : "INFO  ";
  const std::string line = linePrefix() + tag + text + "\n";
  // At 2097100 bytes a line of 60 would make 2097160, over 2097152, so it starts a new file; at
  // 2097092 it still fits exactly.
  if (log.size + line.size() > kMountTraceSizeLimit) {
    closeLog(log);
    rotate(log);
    if (!openLog(log)) return;
  }
  // The whole line goes out in one write, and only the bytes really written are counted.
  const ssize_t written = ::write(log.fd, line.data(), line.size());
  if (written > 0) log.size += static_cast<uint64_t>(written);
}

// "/opt/app/tool" gives "/opt/app", and "/tool" gives "/" rather than an empty text.
std::string executableDirectory() {
  const std::string path = platform::executablePath();
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void setMountTraceFolderForTesting(const std::string& folder) {
  TraceLogState& log = state();
  std::lock_guard<std::mutex> lock(log.mutex);
  closeLog(log);
  log.folderOverride = folder;
  // Clearing the path makes the next open work it out from the new folder.
  log.path.clear();
}

// Once forced, the switch no longer follows the environment in this process; no call here sets it
// back to -1.
void setMountTraceEnabledForTesting(bool enabled) {
  forcedSwitch.store(enabled ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace brimlow::mount
