#pragma once
// The one process-wide log. Each call writes one line, "[time] [category] [LEVEL] message", to
// standard output and, once init has opened it, to a log file that is moved to "<file>.old" and
// started afresh when it grows past its limit. Both files are kept 0600. Thread-safe: one mutex serialises every line, so
// lines never interleave and rotation never races a write. Never destroyed.

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

namespace brimlow {

enum LogLevel : int32_t {
  LogDebug = 0,
  LogInfo = 1,
  LogWarning = 2,
  LogCritical = 3,
  LogFatal = 4,
};

class Logger {
 public:
  static Logger& instance();

  // Stores the path and limit; opens the file for appending unless it is already open (a new
  // path then takes effect at the next rotation). A file that cannot be opened is not reported:
  // lines keep going to standard output only.
  void init(const std::string& path, uint64_t maxBytes);

  // Formats and writes one line. FATAL ends the process (abort) once the line is written.
  void log(const std::string& category, LogLevel level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // The line without its line end, stamped with the current local time.
  static std::string formatLine(const std::string& category, LogLevel level,
                                const std::string& message);
  static const char* levelName(LogLevel level);

  // The program uses instance(); a test makes its own to start from a closed file.
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  // Runs under `mutex_`: moves the file aside once its position passes the limit.
  void rotateIfNeeded();

  std::ofstream file_;
  std::string logPath_;
  uint64_t maxSize_ = 5242880;
  std::mutex mutex_;
};

}  // namespace brimlow
