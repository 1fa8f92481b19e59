/*
 * Fills in what a walk's context leaves open, the file system and the thread count, and writes the
 * walk's warnings. A skip that is recorded goes through the plain log function first and then
 * joins the result's list.
 */
#include "backup/WalkContext.h"

#include <algorithm>

#include "core/Logger.h"
#include "platform/FileSystem.h"
#include "platform/System.h"

namespace brimlow {
namespace {

constexpr const char* kLogCategory = "ResticRepository";
constexpr unsigned kMaxThreads = 8;

}  // namespace

platform::FileSystem& sourceFilesOf(const BackupWalkContext& context) {
  return context.files ? *context.files : platform::FileSystem::real();
}

unsigned effectiveWorkerThreads(unsigned requested) {
  // A request of 3 stays 3 and one of 12 becomes 8. The clamp below also turns a reported
  // processor count of 0 into 1.
  if (requested != 0) return std::min(requested, kMaxThreads);
  const unsigned hardware = platform::availableProcessors();
  return std::clamp(hardware, 1u, kMaxThreads);
}

void logBackupSkip(const std::string& path, const std::string& phase, const std::string& reason) {
  Logger::instance().log(kLogCategory, LogWarning, "backupDirect: skipping '%s' while %s: %s",
                         path.c_str(), phase.c_str(), reason.c_str());
}

void recordBackupSkip(DirectBackupResult& result, const std::string& path,
                      const std::string& phase, const std::string& reason) {
  logBackupSkip(path, phase, reason);
  const std::string prefix = path + ": ";
  // Cut only at the very start: for path "a/b", "a/b: denied" becomes "denied", while "open a/b:
  // denied" stays whole.
  std::string cause = reason.rfind(prefix, 0) == 0 ? reason.substr(prefix.size()) : reason;
  result.skipped.push_back(SkippedEntry{path, std::move(cause)});
}

void recordChangedWhileRead(DirectBackupResult& result, const std::string& path) {
  Logger::instance().log(kLogCategory, LogWarning,
                         "backupDirect: '%s' changed while it was read; stored as it was read",
                         path.c_str());
  result.changedWhileRead.push_back(path);
}

}  // namespace brimlow
