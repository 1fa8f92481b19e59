/*
 * Turns each printf-style call into one stamped line for standard output and, while a log file is
 * open, for that file as well. log holds the mutex from formatting to the last flush, so the
 * rotation it runs just before the file write can close and reopen the stream while no other
 * thread uses it. If the reopen fails, the stream stays closed and later lines reach standard
 * output only.
 */
#include "core/Logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <vector>

#include "core/Encoding.h"
#include "platform/DataFolder.h"
#include "platform/Time.h"

namespace brimlow {

Logger& Logger::instance() {
  static Logger* logger = new Logger();
  return *logger;
}

void Logger::init(const std::string& path, uint64_t maxBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  logPath_ = path;
  maxSize_ = maxBytes;
  if (!file_.is_open()) {
    // The lines name the user's folders and files: the log and the generation before it are
    // the user's alone, whatever the umask or an earlier version left.
    platform::makePrivateFile(utf8ToWidePath(path));
    platform::narrowToOwner(utf8ToWidePath(path + ".old"));
    file_.open(utf8ToWidePath(path), std::ios::out | std::ios::app);
  }
}

const char* Logger::levelName(LogLevel level) {
  switch (level) {
    case LogDebug: return "DEBUG";
    case LogInfo: return "INFO";
    case LogWarning: return "WARNING";
    case LogCritical: return "CRITICAL";
    case LogFatal: return "FATAL";
  }
  return "UNKNOWN";
}

std::string Logger::formatLine(const std::string& category, LogLevel level,
                               const std::string& message) {
  struct tm tm {};
  platform::localCalendarTime(platform::unixTicksNow() / platform::kTicksPerSecond, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line;
  // 48 covers the fixed parts at their longest: 19 for the stamp, 9 for brackets and spaces, 8 for
  // CRITICAL and 7 for General make 43.
  line.reserve(message.size() + category.size() + 48);
  line += '[';
  line += stamp;
  line += "] [";
  line += category.empty() ? "General" : category;
  line += "] [";
  line += levelName(level);
  line += "] ";
  line += message;
  return line;
}

void Logger::log(const std::string& category, LogLevel level, const char* format, ...) {
  std::lock_guard<std::mutex> lock(mutex_);

  std::string message;
  va_list args;
  va_start(args, format);
  va_list measure;
  // The measuring pass consumes the list it is given, so it gets a copy and `args` stays fresh for
  // the real formatting.
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(buf.data(), buf.size(), format, args);
    message.assign(buf.data());  // up to the first NUL
  }
  va_end(args);

  const std::string line = formatLine(category, level, message);
  std::cout << line << '\n';
  std::cout.flush();
  if (file_.is_open()) {
    // Checked before the write, so a line is never split between files. With a limit of 100, a
    // 40-byte line written at position 90 ends at 130, and the next call rotates.
    rotateIfNeeded();
    if (file_.is_open()) {
      file_ << line << '\n';
      file_.flush();
    }
  }
  // abort does not flush streams, so both outputs must have been flushed by now.
  if (level == LogFatal) std::abort();
}

void Logger::rotateIfNeeded() {
  if (!file_.is_open() || logPath_.empty()) return;
  std::streampos pos = file_.tellp();
  if (pos == std::streampos(-1) || static_cast<uint64_t>(pos) <= maxSize_) return;
  file_.close();
  const std::filesystem::path current = utf8ToWidePath(logPath_);
  const std::filesystem::path old = utf8ToWidePath(logPath_ + ".old");
  platform::moveFileAside(current, old);
  file_.clear();
  platform::makePrivateFile(current);
  file_.open(current, std::ios::out | std::ios::trunc);
}

}  // namespace brimlow
