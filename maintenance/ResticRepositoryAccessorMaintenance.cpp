// The statistics and maintenance facades: check, prune, retention and tags. Each opens the
// repository afresh, runs one operation on it and drops it when the call returns.

#include <exception>
#include <utility>

#include "backup/RepoLock.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "maintenance/ResticRepositoryAccessorSupport.h"

namespace brimlow {
namespace {

// Opens the repository for `config` and hands it to `run`; the open error comes back unchanged
// in a result of the facade's own type, and nothing runs.
template <typename T, typename Run>
ResticResult<T> withOpenedRepository(const ResticRepositoryAccessor& accessor,
                                     const RepositoryConfig& config, const char* operation,
                                     const std::string& subject, Run&& run,
                                     ResticRepository::OpenPurpose purpose =
                                         ResticRepository::OpenPurpose::Write) {
  // Opening and running share one try block, so an exception from either step becomes an error
  // result labelled with the same operation and subject.
  try {
    ResticResult<ResticRepository> repository = accessor.openRepository(config, purpose);
    // The open error sits in a result typed for a repository, so it is rewrapped for T before it
    // can be returned.
    if (!repository.ok) return forwardError<T>(repository);
    // The repository is a local that dies when this function returns, so `run` must finish its
    // work here and return a result that keeps no reference into it.
    return run(repository.value);
  } catch (const std::exception& e) {
    return ResticResult<T>(boundaryError(e, operation, subject));
  }
}

}  // namespace

// Opens for reading, unlike the helper's default of Write, because gathering figures changes
// nothing in the repository.
ResticResult<RepositoryStats> ResticRepositoryAccessor::getRepositoryStats(
    const RepositoryConfig& config) const {
  return withOpenedRepository<RepositoryStats>(
      *this, config, "getRepositoryStats", config.repositoryPath,
      [](ResticRepository& repository) { return repository.getRepositoryStats(); },
      ResticRepository::OpenPurpose::Read);
}

ResticResult<nlohmann::json> ResticRepositoryAccessor::checkRepository(
    const RepositoryConfig& config, RepositoryCheckMode mode,
    std::function<void(int64_t, int64_t)> progress, std::function<bool()> cancel) const {
  return withOpenedRepository<nlohmann::json>(
      *this, config, "checkRepository", config.repositoryPath,
      [&](ResticRepository& repository) {
        // Moving the by-value callbacks out through the reference capture is sound because the
        // helper calls this lambda at most once, before checkRepository returns. A second call
        // would find them moved from.
        return repository.checkRepository(mode, std::move(progress), std::move(cancel));
      },
      ResticRepository::OpenPurpose::Read);
}

// No purpose is passed, so the helper's default opens the repository for writing, which an
// operation that removes packs needs.
ResticResult<nlohmann::json> ResticRepositoryAccessor::pruneOrphanPacks(
    const RepositoryConfig& config, const DirectPruneOptions& options) const {
  return withOpenedRepository<nlohmann::json>(
      *this, config, "pruneOrphanPacks", config.repositoryPath,
      [&](ResticRepository& repository) { return repository.pruneOrphanPacks(options); });
}

ResticResult<int32_t> ResticRepositoryAccessor::removeStaleLocks(
    const RepositoryConfig& config) const {
  // The `brimlow::` qualifier is needed: inside this member function the plain name would find the
  // method itself, which hides the free function that takes an opened repository.
  return withOpenedRepository<int32_t>(
      *this, config, "removeStaleLocks", config.repositoryPath,
      [](ResticRepository& repository) { return brimlow::removeStaleLocks(repository); });
}

ResticResult<int32_t> ResticRepositoryAccessor::forgetSnapshots(
    const RepositoryConfig& config, const ForgetPolicy& policy,
    const std::string& protectTag) const {
  // The lambda captures `policy` and `protectTag` by reference, which holds because it runs before
  // this call returns.
  return withOpenedRepository<int32_t>(
      *this, config, "forgetSnapshots", config.repositoryPath,
      [&](ResticRepository& repository) { return repository.forgetSnapshots(policy, protectTag); });
}

VoidResult ResticRepositoryAccessor::tagSnapshot(const RepositoryConfig& config,
                                                 const std::string& snapshotId,
                                                 const std::vector<std::string>& tags,
                                                 std::string* newSnapshotId) const {
  // The subject is the snapshot id, not the repository path as in the other facades here, so an
  // exception's error names the snapshot concerned. When the open fails the lambda never runs and
  // `newSnapshotId` is left as the caller set it.
  return withOpenedRepository<void>(
      *this, config, "tagSnapshot", snapshotId, [&](ResticRepository& repository) {
        return repository.tagSnapshot(snapshotId, tags, newSnapshotId);
      });
}

}  // namespace brimlow
