#pragma once
// The scope guard of a held repository lock (the lock protocol is described in
// backup/RepoLock.h). Runs on the operation's thread; never shared between threads.

#include <string>

#include "core/ResticResult.h"

namespace brimlow {

class ResticRepository;

// Holds a lock for the scope of one operation: constructed right after a successful acquisition
// with {the repository, the lock id}; its destructor releases the lock and ignores the result
// (a lock file that could not be removed has been logged and goes stale). A write session
// (WriteSessionGuard) is created after the guard, so it ends before the lock is released.
// Movable, not copyable; the repository must outlive the guard and must not be moved meanwhile.
class RepoLockGuard {
 public:
  RepoLockGuard() = default;
  RepoLockGuard(ResticRepository* repository, std::string lockId);
  ~RepoLockGuard();
  RepoLockGuard(RepoLockGuard&& other) noexcept;
  RepoLockGuard& operator=(RepoLockGuard&& other) noexcept;
  RepoLockGuard(const RepoLockGuard&) = delete;
  RepoLockGuard& operator=(const RepoLockGuard&) = delete;

  // verifyLockHeld for this guard's lock: call right before the committing write. Code 4 also
  // when the guard holds nothing.
  VoidResult stillHeld() const;

  ResticRepository* repository = nullptr;  // null when the guard holds nothing
  std::string lockId;
};

}  // namespace brimlow
