#pragma once
// Makes sure only one instance of the program runs per user. The first instance holds an
// exclusive flock on a per-user lock file named after the key; the kernel drops the lock when
// that process ends in any way (kill -9 included), so a crash never blocks the next start.
//
// The lock file lives in $XDG_RUNTIME_DIR (the user's private run-time folder), else in the
// system's temporary folder under a name carrying the user id; there it must be the user's own
// regular file (no link), or the guard gives up rather than lock someone else's file. Start-up
// also takes a second guard on a lock file in the data folder (acquireFile): an instance started
// with another run-time folder does not meet the first lock, but it would use the same
// databases.
//
// Not copyable; owns the file descriptor, closed (and the lock released) by the destructor.

#include <string>

namespace brimlow {

class SingleInstanceGuard {
 public:
  enum class Outcome {
    First,           // this process holds the lock
    AlreadyRunning,  // another process holds it
    Unavailable,     // the lock file could not be used; the program starts without a guard
  };

  SingleInstanceGuard() = default;
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // Tries once, without waiting, to take the lock for `key`.
  Outcome acquire(const std::string& key);
  // The same with the lock file `path` itself, which must be the user's own regular file when
  // it exists.
  Outcome acquireFile(const std::string& path);

  // The lock file's path for `key` (what acquire uses).
  static std::string lockFilePath(const std::string& key);

 private:
  int fd_ = -1;
};

}  // namespace brimlow
