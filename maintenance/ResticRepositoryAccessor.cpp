/*
 * Carries out repository operations for a RepositoryConfig: creating, opening, listing and
 * restoring. Opening and creating fetch the password from the vault through vaultPasswordUtf8,
 * hand it to the repository code and wipe it before looking at the outcome. The listings and the
 * restore go through openRepository first, so each call works on a freshly opened repository that
 * lives only until the call returns. Failures come back as results: each operation catches
 * std::exception and has boundaryError turn it into an error, while an exception of another type
 * still reaches the caller.
 */
#include "maintenance/ResticRepositoryAccessor.h"

#include <exception>
#include <filesystem>
#include <utility>

#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "maintenance/ResticRepositoryAccessorSupport.h"

namespace brimlow {
namespace {

// A restore logs its own lines under the second category, but the opening inside it logs under the
// first, so following one restore in the log takes both.
const char* const kCategory = "RepoAccessor";
const char* const kRestoreCategory = "ResticRepositoryAccessor";

// For log lines only; the restore itself gets the separate lists. Commas inside a filter are not
// escaped, so {"a,b", "c"} and {"a", "b,c"} both give "a,b,c", and the result cannot be split back
// reliably.
std::string joinFilters(const std::vector<std::string>& filters) {
  std::string out;
  for (const std::string& filter : filters) {
    if (!out.empty()) out += ",";
    out += filter;
  }
  return out;
}

}  // namespace

// Sorts a caught exception by its dynamic type, specific types before the general case, since both
// are std::exceptions too. A JSON exception counts as corrupt data, any other as an I/O error.
// From "listSnapshots" they read "listSnapshots: invalid JSON" and "listSnapshots failed".
ResticError boundaryError(const std::exception& e, const char* operation,
                          const std::string& subject) {
  // A file system error names its own first path and system code, so `subject` is not used here.
  if (const auto* fsError = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    return makeIoError(std::string(operation) + ": file system error", fsError->path1(),
                       fsError->code().value());
  }
  if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr) {
    return makeCorruptError(std::string(operation) + ": invalid JSON", subject + ": " + e.what());
  }
  return ResticError(IoError, std::string(operation) + " failed", subject + ": " + e.what());
}

// Returns the password as UTF-8 and wipes the UTF-16 copy received from the vault. The returned
// string is a second plaintext copy, which the caller must wipe on every way out, exceptions
// included. A null vault gives the same kind of result as a failed lookup, with MissingCredential.
ResticResult<std::string> vaultPasswordUtf8(const ResticCredentialVault* vault,
                                            const RepositoryConfig& config, bool logFailure) {
  // Both choices are members of `config`, so the reference binds to one of them without a copy and
  // stays valid as long as `config` does.
  const std::string& credentialId =
      config.credentialId.empty() ? config.repositoryPath : config.credentialId;
  ResticResult<std::u16string> password =
      vault ? vault->getPassword(credentialId)
            : ResticResult<std::u16string>(
                  ResticError(MissingCredential, "Password not found for credential", ""));
  if (!password.ok) {
    if (logFailure) {
      Logger::instance().log(kCategory, LogWarning,
                             "openRepository: credential not found for '%s' \xE2\x80\x94 %s",
                             credentialId.c_str(), password.error.message.c_str());
    }
    return password.error;
  }
  ResticResult<std::string> utf8;
  // The conversion can throw, for instance when memory runs out, so the wipe is needed on this
  // path as well as after it.
  try {
    utf8 = ResticResult<std::string>(wideToUtf8(password.value));
  } catch (...) {
    wipeSecret(password.value);
    throw;
  }
  wipeSecret(password.value);
  return utf8;
}

ResticRepositoryAccessor::ResticRepositoryAccessor(
    std::shared_ptr<const ResticCredentialVault> vault)
    : vault_(std::move(vault)) {}

// The purpose and the unlock memory go to ResticRepository::open unchanged. A std::exception ends
// here as an error about the repository path, so a caller's own handler sees only what its later
// work throws.
ResticResult<ResticRepository> ResticRepositoryAccessor::openRepository(
    const RepositoryConfig& config, ResticRepository::OpenPurpose purpose,
    UnlockMemory unlockMemory) const {
  try {
    Logger::instance().log(kCategory, LogInfo, "openRepository: path=%s",
                           config.repositoryPath.c_str());
    if (config.repositoryPath.empty()) {
      Logger::instance().log(kCategory, LogWarning, "openRepository: empty path");
      return ResticError(InvalidArgument, "Repository path is empty", "");
    }
    ResticResult<std::string> password = vaultPasswordUtf8(vault_.get(), config, true);
    if (!password.ok) return password.error;

    ResticRepository repository;
    VoidResult opened;
    // The inner handler exists only to wipe the password; rethrowing leaves the translation to the
    // outer one.
    try {
      opened = repository.open(config.repositoryPath, password.value, purpose, unlockMemory);
    } catch (...) {
      wipeSecret(password.value);
      throw;
    }
    wipeSecret(password.value);
    if (!opened.ok) {
      Logger::instance().log(kCategory, LogWarning, "openRepository: open failed \xE2\x80\x94 %s",
                             opened.error.message.c_str());
      return opened.error;
    }
    Logger::instance().log(kCategory, LogInfo, "openRepository: success");
    return ResticResult<ResticRepository>(std::move(repository));
  } catch (const std::exception& e) {
    return boundaryError(e, "openRepository", config.repositoryPath);
  }
}

// Does not go through openRepository, since there is no repository to open yet. A missing
// credential is returned without a log line, hence the false passed below.
VoidResult ResticRepositoryAccessor::initRepository(const RepositoryConfig& config) const {
  try {
    if (config.repositoryPath.empty()) {
      return ResticError(InvalidArgument, "Repository path is empty", "");
    }
    ResticResult<std::string> password = vaultPasswordUtf8(vault_.get(), config, false);
    if (!password.ok) return password.error;
    VoidResult created;
    try {
      created = ResticRepository::initRepository(config.repositoryPath, password.value);
    } catch (...) {
      wipeSecret(password.value);
      throw;
    }
    wipeSecret(password.value);
    return created;
  } catch (const std::exception& e) {
    return boundaryError(e, "initRepository", config.repositoryPath);
  }
}

ResticResult<std::vector<SnapshotFileInfo>> ResticRepositoryAccessor::listSnapshotFiles(
    const RepositoryConfig& config, const std::string& snapshotId,
    const std::function<bool()>& cancel, std::function<void(int64_t, uint64_t)> progress) const {
  using Result = ResticResult<std::vector<SnapshotFileInfo>>;
  try {
    ResticResult<ResticRepository> repository =
        openRepository(config, ResticRepository::OpenPurpose::Read);
    // The error is carried over into a result of this method's own value type.
    if (!repository.ok) return forwardError<std::vector<SnapshotFileInfo>>(repository);
    return repository.value.listSnapshotFiles(snapshotId, cancel, std::move(progress));
  } catch (const std::exception& e) {
    return Result(boundaryError(e, "listSnapshotFiles", snapshotId));
  }
}

ResticResult<std::vector<SnapshotInfo>> ResticRepositoryAccessor::listSnapshots(
    const RepositoryConfig& config) const {
  using Result = ResticResult<std::vector<SnapshotInfo>>;
  try {
    ResticResult<ResticRepository> repository =
        openRepository(config, ResticRepository::OpenPurpose::Read);
    if (!repository.ok) return forwardError<std::vector<SnapshotInfo>>(repository);
    return repository.value.listSnapshots();
  } catch (const std::exception& e) {
    return Result(boundaryError(e, "listSnapshots", config.repositoryPath));
  }
}

VoidResult ResticRepositoryAccessor::restoreSnapshot(
    const RepositoryConfig& config, const std::string& snapshotId, const std::string& target,
    const std::vector<std::string>& includeFilters, const std::vector<std::string>& excludeFilters,
    const RestoreOverwriteMode& overwrite, std::function<void(const std::string&)> progress,
    std::function<bool()> cancel, bool /*dryRun*/, const std::string& rootFolder) const {
  try {
    Logger::instance().log(kRestoreCategory, LogDebug,
                           "restoreSnapshot: repo='%s' snapshot='%s' target='%s' overwrite='%s'",
                           config.repositoryPath.c_str(), snapshotId.c_str(), target.c_str(),
                           overwrite.c_str());
    Logger::instance().log(
        kRestoreCategory, LogDebug, "restoreSnapshot: includeFilters=%s excludeFilters=%s",
        joinFilters(includeFilters).c_str(), joinFilters(excludeFilters).c_str());
    ResticResult<ResticRepository> repository =
        openRepository(config, ResticRepository::OpenPurpose::Read, UnlockMemory::Ample);
    if (!repository.ok) {
      Logger::instance().log(kRestoreCategory, LogWarning,
                             "restoreSnapshot: failed to open repository '%s' - code=%d "
                             "message='%s'",
                             config.repositoryPath.c_str(), repository.error.code,
                             repository.error.message.c_str());
      return repository.error;
    }
    RestoreRequest request;
    request.snapshotId = snapshotId;
    request.target = target;
    request.includeFilters = includeFilters;
    request.excludeFilters = excludeFilters;
    request.overwrite = overwrite;
    request.progress = std::move(progress);
    request.cancel = std::move(cancel);
    request.rootFolder = rootFolder;
    // Qualified, because inside this method the plain name would find the member function and hide
    // the namespace's one.
    return brimlow::restoreSnapshot(repository.value, request);
  } catch (const std::exception& e) {
    return boundaryError(e, "restoreSnapshot", snapshotId);
  }
}

// Converts only well-formed UTF-16 and gives an empty string for text with an unpaired surrogate.
// Empty input also gives an empty string, so a caller that must tell the two apart has to check
// the input.
std::string wideToUtf8Strict(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xd800 && c <= 0xdbff) {
      // The length is tested first, so a high surrogate at the very end is rejected without
      // reading past it. D83D DE00 passes as a pair; D83D 0041 does not.
      if (i + 1 >= text.size() || text[i + 1] < 0xdc00 || text[i + 1] > 0xdfff) return {};
      // Steps over the low half just checked; otherwise the next round would take it for an
      // unpaired one and reject a valid pair.
      ++i;
    } else if (c >= 0xdc00 && c <= 0xdfff) {
      return {};
    }
  }
  return wideToUtf8(text);
}

}  // namespace brimlow
