// The entry of a restore: the snapshot, the target folder, root-folder stripping, then the walk
// and its workers.

#include <cerrno>
#include <exception>
#include <filesystem>

#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/NodeName.h"
#include "core/ResticRepository.h"
#include "maintenance/Restore.h"
#include "maintenance/RestoreBlobReader.h"
#include "maintenance/RestoreWalk.h"
#include "platform/FileSystem.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kCategory = "ResticRepositoryAccessor";

// The compact trees kept between the read-ahead pass and the walk (a few hundred bytes a node):
// the trees of ten thousand files or so fit whole; a larger snapshot has the rest of its trees
// read again by the walk, which costs less than holding them would in memory.
constexpr uint64_t kDefaultLookAheadBytes = 4194304;  // 4 MiB

// Where the walk starts: the snapshot's root tree, or the contents of its single top-level
// folder named `rootFolder`.
void applyRootFolder(const ResticRepository& repository, const std::string& rootFolder,
                     std::string* startTree, std::string* startPath) {
  std::string stripped = rootFolder;
  while (!stripped.empty() && stripped.front() == '/') stripped.erase(stripped.begin());
  while (!stripped.empty() && stripped.back() == '/') stripped.pop_back();

  // A root tree that cannot be loaded is reported by the walk, which loads it again.
  ResticResult<json> root = repository.loadTreeObject(*startTree);
  if (!root.ok) return;
  auto nodes = root.value.find("nodes");
  if (nodes == root.value.end() || !nodes->is_array() || nodes->size() != 1) return;
  const json& only = nodes->front();
  if (!only.is_object() || only.value("type", std::string()) != "dir") return;
  if (unescapeNodeName(only.value("name", std::string())) != stripped) return;
  *startTree = only.value("subtree", std::string());
  if (!startTree->empty()) *startPath = "/" + stripped + "/";
}

VoidResult runRestore(const ResticRepository& repository, const RestoreRequest& request,
                      const RestoreOptions& options) {
  platform::FileRestore& files = options.files ? *options.files : platform::FileRestore::real();

  if (request.cancel && request.cancel()) {
    return ResticError(Cancelled, "Restore cancelled", request.snapshotId);
  }
  // The id becomes a file name in the repository; nothing but an object id may.
  if (!isObjectId(request.snapshotId)) {
    return ResticError(InvalidArgument, "Invalid snapshot id", request.snapshotId);
  }
  ResticResult<json> snapshot = repository.loadSnapshotObject(request.snapshotId);
  if (!snapshot.ok) {
    Logger::instance().log(kCategory, LogWarning,
                           "restoreSnapshot: failed to load snapshot '%s' - code=%d message='%s'",
                           request.snapshotId.c_str(), snapshot.error.code,
                           snapshot.error.message.c_str());
    return snapshot.error;
  }
  const std::string rootTree = snapshot.value.value("tree", std::string());
  if (rootTree.empty()) {
    Logger::instance().log(kCategory, LogWarning,
                           "restoreSnapshot: snapshot '%s' missing root tree",
                           request.snapshotId.c_str());
    return makeCorruptError("Snapshot missing root tree", request.snapshotId);
  }

  // A target that is not there yet is made, with its missing parents, as the user's other
  // folders are made; anything already there (a link to a folder too) is used as it is.
  platform::FileSystem& targetFiles = platform::FileSystem::real();
  platform::FileStatus existing;
  if (targetFiles.lstat(request.target, &existing) != 0) {
    if (targetFiles.createFolders(request.target, nullptr, platform::Sharing::Default) != 0) {
      Logger::instance().log(kCategory, LogWarning, "restoreSnapshot: unable to create target '%s'",
                             request.target.c_str());
      return ResticError(IoError, "Unable to create restore directory", request.target);
    }
  }
  std::string resolved;
  if (platform::absolutePath(request.target, &resolved) != 0 || resolved.empty()) {
    return ResticError(IoError, "Unable to resolve restore directory", request.target);
  }
  int targetFd = -1;
  if (int err = files.openTarget(resolved, &targetFd); err != 0) {
    return ResticError(IoError, "Unable to open restore directory",
                       request.target + ": " + platform::errnoText(err));
  }

  RestoreContext context{repository,
                         request.includeFilters,
                         request.excludeFilters,
                         request.overwrite,
                         request.rootFolder,
                         request.progress,
                         request.cancel,
                         {},
                         files,
                         nullptr,
                         nullptr,
                         {},
                         nullptr};

  std::string startTree = rootTree;
  std::string startPath = "/";
  if (!request.rootFolder.empty())
    applyRootFolder(repository, request.rootFolder, &startTree, &startPath);

  VoidResult result;
  const unsigned workers = options.workerCount ? options.workerCount : defaultRestoreWorkerCount();
  RestoreBlobReader blobs(repository, RestoreBlobReader::kDefaultSharedBudget, workers);
  context.blobs = &blobs;
  RestoreTreeStore lookAhead(options.lookAheadBytes ? options.lookAheadBytes
                                                    : kDefaultLookAheadBytes);
  context.lookAhead = &lookAhead;
  {
    RestoreScheduler scheduler(context, workers);
    context.scheduler = &scheduler;
    // Should anything throw, the jobs the walk still holds go (and their folders close) while
    // the scheduler exists, and nothing refers to it afterwards.
    struct Detach {
      RestoreContext& context;
      ~Detach() {
        context.pendingJobs.clear();
        context.scheduler = nullptr;
      }
    } detach{context};

    std::unordered_map<std::string, uint32_t> uses;
    preloadTrees(context, startTree, startPath, uses);
    blobs.expectUses(std::move(uses));
    {
      auto root = std::make_shared<RestoreDirectory>(context, targetFd, resolved, nullptr, nullptr);
      VoidResult walked = restoreTreeRecursive(context, startTree, startPath, root);
      // What the walk decided before it stopped still runs: a single-threaded restore would
      // have finished it.
      flushJobs(context);
      if (!walked.ok) scheduler.failWalk(walked.error);
    }
    result = scheduler.finish();
  }

  if (result.ok) {
    Logger::instance().log(kCategory, LogInfo,
                           "restoreSnapshot: completed snapshot='%s' target='%s'",
                           request.snapshotId.c_str(), resolved.c_str());
  } else {
    Logger::instance().log(kCategory, LogWarning,
                           "restoreSnapshot: restore failed for snapshot '%s' - code=%d "
                           "message='%s'",
                           request.snapshotId.c_str(), result.error.code,
                           result.error.message.c_str());
  }
  return result;
}

}  // namespace

VoidResult restoreSnapshot(const ResticRepository& repository, const RestoreRequest& request,
                           const RestoreOptions& options) {
  try {
    return runRestore(repository, request, options);
  } catch (const fs::filesystem_error& e) {
    return fileSystemExceptionError("Restore failed", e);
  } catch (const json::exception& e) {
    return makeCorruptError("Snapshot has an invalid field", request.snapshotId + ": " + e.what());
  } catch (const std::exception& e) {
    return ResticError(IoError, "Restore failed", request.snapshotId + ": " + e.what());
  }
}

}  // namespace brimlow
