/*
 * Puts a marker file into the repository folder before a write and takes it away afterwards, with
 * a scope object tying the two together. Writing the marker does not arm the guard: the caller
 * sets `active` once that write has succeeded. From then on commit() removes the marker and
 * disarms the guard, while leaving the scope still armed just logs.
 */
#include "backup/WriteSession.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/ResticRepository.h"

namespace brimlow {

VoidResult writeRecoveryMarker(const ResticRepository& repository, const std::string& sessionName) {
  if (repository.repositoryPath.empty()) return ResticError(IoError, "Repository is not open", "");
  try {
    nlohmann::json marker = nlohmann::json::object();
    marker["operation"] = sessionName;
    marker["time"] = nowUtcTimestamp();
    // With the replace handler, invalid UTF-8 in the session name becomes U+FFFD instead of making
    // dump throw.
    const std::string text = marker.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return writeFileAtomic(recoveryMarkerPath(repository.repositoryPath),
                           Bytes(text.begin(), text.end()), &repository.files(),
                           repository.sharing);
  } catch (const nlohmann::json::exception& e) {
    // The library's exceptions derive from std::exception, so this handler has to come first to
    // keep its own error code.
    return ResticError(CorruptData, "Failed to write recovery marker", e.what());
  } catch (const std::exception& e) {
    return ResticError(InternalError, "Failed to write recovery marker", e.what());
  }
}

VoidResult clearRecoveryMarker(const ResticRepository& repository) {
  const std::string path = recoveryMarkerPath(repository.repositoryPath);
  const int err = repository.files().removeFile(path);
  if (err != 0 && !platform::isNotFound(err)) {
    return makeIoError("Failed to remove recovery marker", path, err);
  }
  return VoidResult::success();
}

WriteSessionGuard::WriteSessionGuard(const ResticRepository& repo) : repository(repo) {}

WriteSessionGuard::~WriteSessionGuard() {
  if (active) {
    Logger::instance().log("ResticRepository", LogWarning,
                           "Write session for '%s' ended without commit; recovery marker left "
                           "in place",
                           repository.repositoryPath.c_str());
  }
}

VoidResult WriteSessionGuard::commit() {
  if (!active) return VoidResult::success();
  VoidResult cleared = clearRecoveryMarker(repository);
  if (!cleared.ok) return cleared;
  // Disarmed only after the removal succeeded, so a failed commit can be called again.
  active = false;
  return VoidResult::success();
}

}  // namespace brimlow
