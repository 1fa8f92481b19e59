/*
 * Ties a repository lock to a scope: a non-null repository pointer marks ownership, and moving a
 * guard nulls the source's pointer so the lock is not released twice.
 */
#include "backup/RepoLockGuard.h"

#include <utility>

#include "backup/RepoLock.h"
#include "core/ResticRepository.h"

namespace brimlow {

RepoLockGuard::RepoLockGuard(ResticRepository* repo, std::string id)
    : repository(repo), lockId(std::move(id)) {}

RepoLockGuard::~RepoLockGuard() {
  if (repository) repository->releaseRepoLock(lockId);
}

RepoLockGuard::RepoLockGuard(RepoLockGuard&& other) noexcept
    : repository(std::exchange(other.repository, nullptr)), lockId(std::move(other.lockId)) {}

RepoLockGuard& RepoLockGuard::operator=(RepoLockGuard&& other) noexcept {
  if (this != &other) {
    // Must come before the fields are overwritten: the old id would be lost, leaving that lock's
    // file and refresh running.
    if (repository) repository->releaseRepoLock(lockId);
    repository = std::exchange(other.repository, nullptr);
    lockId = std::move(other.lockId);
  }
  return *this;
}

VoidResult RepoLockGuard::stillHeld() const {
  if (!repository) return lockLostError(lockId);
  return verifyLockHeld(*repository, lockId);
}

}  // namespace brimlow
