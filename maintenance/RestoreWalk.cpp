// The restore walk: one tree at a time on the caller's thread, every node decided in stored
// order; file contents go to the scheduler's workers.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/NodeName.h"
#include "core/ResticRepository.h"
#include "maintenance/RestoreBlobReader.h"
#include "maintenance/RestoreFilters.h"
#include "maintenance/RestoreMetadata.h"
#include "maintenance/RestoreWalk.h"
#include "maintenance/FifoAndDeviceRestore.h"
#include "platform/FileSystem.h"
#include "platform/System.h"

namespace brimlow {
namespace {

using nlohmann::json;

const char* const kCategory = "ResticRepositoryAccessor";
constexpr int kTempNameAttempts = 16;

// Names that would not stay inside their folder, or that no file system can hold.
bool isUnsafeName(const std::string& name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
         name.find('\0') != std::string::npos;
}

std::string childSnapshotPath(const std::string& treePath, const std::string& name) {
  if (!treePath.empty() && treePath.back() == '/') return treePath + name;
  return treePath + "/" + name;
}

// The folder `name` inside `parent`, created when missing; a symbolic link in the way is
// removed, a file in the way is an error. The value is the open folder.
ResticResult<int> openOrCreateDirectory(platform::FileRestore& files,
                                        const RestoreDirectory& parent, const std::string& name,
                                        const std::string& restorePath, bool modeKnown) {
  const char* const kFailed = "Failed to create directory";
  // Until its own permissions are set last, a folder with known permissions is the owner's.
  const uint32_t createMode = modeKnown ? 0700 : 0777;
  platform::FileStatus status;
  int err = files.entryStatus(parent.fd(), name, &status);
  bool missing = platform::isNotFound(err);
  if (err == 0 && status.isSymlink()) {
    if (int removeErr = files.removeEntry(parent.fd(), name, false); removeErr != 0) {
      return restoreTargetError(kFailed, restorePath, removeErr);
    }
    missing = true;
  }
  if (missing) {
    err = files.makeDirectory(parent.fd(), name, createMode);
    if (err != 0 && err != EEXIST) return restoreTargetError(kFailed, restorePath, err);
  } else if (err != 0) {
    return restoreTargetError(kFailed, restorePath, err);
  } else if (!status.isFolder()) {
    return restoreTargetError(kFailed, restorePath, EEXIST);  // a file is in the way
  }
  int fd = -1;
  if (int openErr = files.openDirectory(parent.fd(), name, &fd); openErr != 0) {
    return restoreTargetError(kFailed, restorePath, openErr);
  }
  return fd;
}

// A symbolic link's target is taken as stored (no separator rewriting). One that cannot be
// made is left out.
VoidResult restoreSymlink(RestoreContext& context, const RestoreDirectory& directory,
                          const std::string& name, const std::string& restorePath,
                          const std::string& snapshotPath, const RestoreNode& node) {
  const std::string& target = node.linkTarget();
  if (target.empty()) return VoidResult::success();
  platform::FileRestore& files = context.files;
  const RestoreEntry entry{directory.fd(), name, restorePath};
  const char* const kFailed = "Failed to create symbolic link";
  // No system takes a target holding NUL.
  VoidResult created = restoreTargetError(kFailed, restorePath, EINVAL);
  if (target.find('\0') == std::string::npos) {
    std::string tempName;
    int err = EEXIST;
    for (int attempt = 0; attempt < kTempNameAttempts && err == EEXIST; ++attempt) {
      tempName = restoreTempName();
      err = files.createSymlink(target, directory.fd(), tempName);
    }
    if (err != 0) {
      created = restoreTargetError(kFailed, restorePath, err);
    } else {
      // The new link replaces whatever has the name in one step, whatever the overwrite mode.
      created = moveIntoPlace(files, entry, tempName);
      if (!created.ok) files.removeEntry(directory.fd(), tempName, false);
    }
  }
  if (!created.ok) {
    Logger::instance().log(kCategory, LogWarning,
                           "restoreTreeRecursive: failed to create symlink '%s' -> '%s' - %s: %s",
                           restorePath.c_str(), target.c_str(), created.error.message.c_str(),
                           created.error.detail.c_str());
    return leaveOut(context, snapshotPath, restorePath, std::move(created.error));
  }
  applySymlinkMetadata(files, directory.fd(), name, node);
  return VoidResult::success();
}

// Jobs go to the scheduler in batches: one hand-over per batch instead of one per file keeps
// the walk's thread from competing with the workers for the queue.
constexpr size_t kJobBatch = 32;

VoidResult restoreFileNode(RestoreContext& context,
                           const std::shared_ptr<RestoreDirectory>& directory,
                           const std::string& name, std::string restorePath,
                           std::string snapshotPath, std::shared_ptr<const RestoreNode> node) {
  RestoreJob job;
  job.directory = directory;
  job.entry = RestoreEntry{directory->fd(), name, std::move(restorePath)};
  job.snapshotPath = std::move(snapshotPath);

  const std::string key = hardLinkKey(*node);
  if (key.empty()) {
    // Whether a file is kept or replaced concerns it alone, so its worker looks at the name,
    // in parallel with the others.
    job.kind = RestoreJob::Kind::Write;
    job.decided = false;
  } else if (keepsExistingEntry(context, directory->fd(), name, job.entry.restorePath, *node,
                                &job.replacesExisting)) {
    // Members of a hard-link group are decided here, in tree order: which of them this restore
    // writes first decides what the others link to.
    job.kind = RestoreJob::Kind::Keep;
  } else if (auto group = context.hardLinkPaths.find(key); group != context.hardLinkPaths.end()) {
    job.kind = RestoreJob::Kind::Link;
    job.group = group->second;
  } else {
    job.kind = RestoreJob::Kind::Write;
    job.group = std::make_shared<HardLinkGroup>();
    context.hardLinkPaths.emplace(key, job.group);
  }
  job.node = std::move(node);
  context.pendingJobs.push_back(std::move(job));
  if (context.pendingJobs.size() >= kJobBatch) flushJobs(context);
  return VoidResult::success();
}

ResticResult<std::shared_ptr<const RestoreTree>> loadWalkTree(RestoreContext& context,
                                                              const std::string& treeId,
                                                              const std::string& snapshotPath,
                                                              const std::string& restorePath,
                                                              int depth);
VoidResult restoreContents(RestoreContext& context, const std::shared_ptr<const RestoreTree>& tree,
                           const std::string& snapshotPath,
                           const std::shared_ptr<RestoreDirectory>& directory, int depth);

// A folder and what is below it. Its tree is read before the folder is made: a folder whose
// contents cannot be had is left out, not made empty as if it had been restored.
VoidResult restoreDirectoryNode(RestoreContext& context,
                                const std::shared_ptr<const RestoreTree>& tree,
                                const RestoreNode& node,
                                const std::shared_ptr<RestoreDirectory>& directory,
                                const std::string& name, const std::string& snapshotPath,
                                const std::string& restorePath, int depth) {
  const std::string& subtree = node.subtree();
  std::shared_ptr<const RestoreTree> contents;
  if (!subtree.empty()) {
    // The folder's files so far come before those below it, and the workers have them while
    // the tree is read.
    flushJobs(context);
    ResticResult<std::shared_ptr<const RestoreTree>> loaded =
        loadWalkTree(context, subtree, snapshotPath, restorePath, depth + 1);
    if (!loaded.ok) return leaveOut(context, snapshotPath, restorePath, std::move(loaded.error));
    contents = std::move(loaded.value);
  }
  ResticResult<int> opened = openOrCreateDirectory(context.files, *directory, name, restorePath,
                                                   node.hasPermissions());
  if (!opened.ok) {
    Logger::instance().log(kCategory, LogWarning,
                           "restoreTreeRecursive: failed creating directory '%s' - code=%d "
                           "message='%s' detail='%s'",
                           restorePath.c_str(), opened.error.code, opened.error.message.c_str(),
                           opened.error.detail.c_str());
    return leaveOut(context, snapshotPath, restorePath, std::move(opened.error));
  }
  auto child = std::make_shared<RestoreDirectory>(context, opened.value, restorePath, directory,
                                                  std::shared_ptr<const RestoreNode>(tree, &node));
  if (!contents) return VoidResult::success();
  return restoreContents(context, contents, snapshotPath, child, depth + 1);
}

VoidResult restoreNodes(RestoreContext& context, const std::shared_ptr<const RestoreTree>& tree,
                        const std::string& snapshotPath,
                        const std::shared_ptr<RestoreDirectory>& directory, int depth) {
  std::unordered_set<std::string> seen;
  for (const RestoreNode& node : tree->nodes) {
    if (context.scheduler->stopping() || context.scheduler->pollCancel()) {
      return ResticError(Cancelled, "Restore cancelled", snapshotPath);
    }
    const std::string& storedName = node.storedName();
    if (storedName.empty()) continue;
    const std::string name = unescapeNodeName(storedName);
    if (isUnsafeName(name)) {
      Logger::instance().log(kCategory, LogWarning,
                             "restoreTreeRecursive: skipping unsafe name '%s' in '%s'",
                             storedName.c_str(), snapshotPath.c_str());
      continue;
    }
    if (!seen.insert(name).second) {
      Logger::instance().log(kCategory, LogWarning,
                             "restoreTreeRecursive: skipping repeated name '%s' in '%s'",
                             storedName.c_str(), snapshotPath.c_str());
      continue;
    }
    const std::string& type = node.type();
    std::string childPath = childSnapshotPath(snapshotPath, name);
    if (!restoreNodeSelected(childPath, type == "dir", context.includeFilters,
                             context.excludeFilters)) {
      Logger::instance().log(kCategory, LogDebug, "restoreTreeRecursive: filtered out '%s'",
                             childPath.c_str());
      continue;
    }
    std::string childRestorePath = directory->childPath(name);

    if (type == "dir") {
      VoidResult made = restoreDirectoryNode(context, tree, node, directory, name, childPath,
                                             childRestorePath, depth);
      if (!made.ok) return made;
    } else if (type == "file") {
      VoidResult queued =
          restoreFileNode(context, directory, name, std::move(childRestorePath),
                          std::move(childPath), std::shared_ptr<const RestoreNode>(tree, &node));
      if (!queued.ok) return queued;
    } else if (type == "symlink") {
      VoidResult linked =
          restoreSymlink(context, *directory, name, childRestorePath, childPath, node);
      if (!linked.ok) return linked;
    } else if (isSpecialNodeType(type)) {
      restoreSpecialNode(context, *directory, name, childRestorePath, node);
    } else {
      Logger::instance().log(kCategory, LogWarning,
                             "restoreTreeRecursive: unsupported node type '%s' at '%s'",
                             type.c_str(), childPath.c_str());
    }
  }
  flushJobs(context);
  return VoidResult::success();
}

}  // namespace

void flushJobs(RestoreContext& context) {
  if (context.pendingJobs.empty()) return;
  context.scheduler->submit(context.pendingJobs);
  context.pendingJobs.clear();
}

VoidResult leaveOut(RestoreContext& context, std::string snapshotPath, std::string restorePath,
                    ResticError error) {
  // A full target fails everything after it too.
  if (error.noSpace()) return error;
  RestoreJob job;
  job.kind = RestoreJob::Kind::Report;
  job.entry.restorePath = std::move(restorePath);
  job.snapshotPath = std::move(snapshotPath);
  job.failure = std::move(error);
  context.pendingJobs.push_back(std::move(job));
  if (context.pendingJobs.size() >= kJobBatch) flushJobs(context);
  return VoidResult::success();
}

namespace {

// Under "if-newer" the entry on disk stays unless the snapshot's copy was written later. Both
// sides are compared at the 100 ns the repository stores, so a file that an earlier restore
// wrote from this very snapshot counts as equal, not older. A node without a readable time
// cannot be shown to be newer: the entry stays.
bool snapshotCopyIsNewer(const RestoreNode& node, const platform::FileStatus& onDisk) {
  struct timespec stored {};
  if (!node.lastWriteTime(&stored)) return false;
  const auto ticks = [](const struct timespec& t) {
    return static_cast<__int128>(t.tv_sec) * 10000000 + t.tv_nsec / 100;
  };
  return ticks(stored) > ticks(platform::lastWriteInstant(onDisk));
}

bool modeKeeps(const RestoreOverwriteMode& mode, const RestoreNode& node,
               const platform::FileStatus& onDisk) {
  if (mode == kRestoreOverwriteNever) return true;
  if (mode == kRestoreOverwriteIfNewer) return !snapshotCopyIsNewer(node, onDisk);
  return false;
}

}  // namespace

bool keepsExistingEntry(RestoreContext& context, int dirFd, const std::string& name,
                        const std::string& restorePath, const RestoreNode& node,
                        bool* replacesExisting) {
  platform::FileStatus status;
  const bool exists = context.files.entryStatus(dirFd, name, &status) == 0;
  // A link in the way is not a file to keep: it goes, so that nothing is written through it.
  if (exists && !status.isSymlink() && modeKeeps(context.overwrite, node, status)) {
    Logger::instance().log(kCategory, LogDebug,
                           "writeFileFromBlobs: skipping existing '%s' due to overwrite mode",
                           restorePath.c_str());
    return true;
  }
  *replacesExisting = exists && status.isRegular();
  return false;
}

RestoreDirectory::RestoreDirectory(RestoreContext& context, int fd, std::string restorePath,
                                   std::shared_ptr<RestoreDirectory> parent,
                                   std::shared_ptr<const RestoreNode> node)
    : context_(context),
      fd_(fd),
      restorePath_(std::move(restorePath)),
      parent_(std::move(parent)),
      node_(std::move(node)) {}

RestoreDirectory::~RestoreDirectory() {
  try {
    // After a failure the folder's contents may be incomplete; its times and permissions would
    // claim otherwise (and a read-only folder would block a retry into it).
    if (node_ && context_.scheduler && !context_.scheduler->stopping()) {
      applyFileMetadata(context_.files, fd_, restorePath_, *node_);
    }
  } catch (...) {
    // Metadata is best effort; a folder is closed whatever happened.
  }
  context_.files.close(fd_);
}

std::string RestoreDirectory::childPath(const std::string& name) const {
  if (!restorePath_.empty() && restorePath_.back() == '/') return restorePath_ + name;
  return restorePath_ + "/" + name;
}

std::string hardLinkKey(const RestoreNode& node) {
  if (node.type() != "file") return {};
  const uint64_t links = node.links();
  const uint64_t inode = node.inode();
  const uint64_t device = node.deviceId();
  if (links <= 1 || inode == 0 || device == 0) return {};
  return std::to_string(device) + ":" + std::to_string(inode);
}

std::string hardLinkKey(const json& node) {
  if (!node.is_object()) return {};
  return hardLinkKey(restoreNodeFromJson(node));
}

ResticResult<bool> createHardLink(platform::FileRestore& files, const std::string& existingPath,
                                  const platform::FileStatus& existing,
                                  const RestoreEntry& entry) {
  if (existingPath.empty()) return false;
  std::string tempName;
  int err = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts && err == EEXIST; ++attempt) {
    tempName = restoreTempName();
    err = files.createHardLink(existingPath, entry.dirFd, tempName);
  }
  if (err != 0) return false;
  // The path was resolved by the system; only the file this restore wrote may be linked.
  platform::FileStatus linked;
  if (files.entryStatus(entry.dirFd, tempName, &linked) != 0 ||
      linked.deviceId != existing.deviceId || linked.inode != existing.inode) {
    files.removeEntry(entry.dirFd, tempName, false);
    return false;
  }
  if (VoidResult moved = moveIntoPlace(files, entry, tempName); !moved.ok) {
    files.removeEntry(entry.dirFd, tempName, false);
    return moved.error;
  }
  // Renaming onto another name of the same file succeeds without doing anything, which would
  // leave the temporary name behind.
  files.removeEntry(entry.dirFd, tempName, false);
  return true;
}

namespace {

// A tree read for the walk, held by the caller alone: the blob reader keeps no copy (the
// repository's own loader would keep every tree of the snapshot in its cache).
ResticResult<std::shared_ptr<const RestoreTree>> readWalkTree(RestoreContext& context,
                                                              const std::string& treeId) {
  if (context.blobs) return context.blobs->loadTree(treeId);
  ResticResult<json> parsed = context.repository.readTreeObject(treeId);
  if (!parsed.ok) return forwardError<std::shared_ptr<const RestoreTree>>(parsed);
  return std::shared_ptr<const RestoreTree>(
      std::make_shared<RestoreTree>(restoreTreeFromJson(parsed.value)));
}

}  // namespace

void preloadTrees(RestoreContext& context, const std::string& treeId,
                  const std::string& snapshotPath,
                  std::unordered_map<std::string, uint32_t>& uses) {
  struct Pending {
    std::string treeId;
    std::string snapshotPath;
    int depth;
  };
  // Trees are decoded by several threads at once (decoding and parsing them is most of this
  // pass); each thread counts into its own map, merged at the end.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Pending> queue{{treeId, snapshotPath, 0}};
  size_t busy = 0;
  std::vector<std::unordered_map<std::string, uint32_t>> counts;

  auto visit = [&](const Pending& item, const RestoreTree& tree,
                   std::unordered_map<std::string, uint32_t>& local, std::vector<Pending>& below) {
    std::unordered_set<std::string> seen;
    for (const RestoreNode& node : tree.nodes) {
      const std::string& storedName = node.storedName();
      if (storedName.empty()) continue;
      const std::string name = unescapeNodeName(storedName);
      if (isUnsafeName(name) || !seen.insert(name).second) continue;
      const std::string& type = node.type();
      std::string childPath = childSnapshotPath(item.snapshotPath, name);
      if (!restoreNodeSelected(childPath, type == "dir", context.includeFilters,
                               context.excludeFilters)) {
        continue;
      }
      if (type == "dir") {
        const std::string& subtree = node.subtree();
        if (!subtree.empty() && item.depth < kMaxRestoreTreeDepth) {
          below.push_back({subtree, std::move(childPath), item.depth + 1});
        }
      } else if (type == "file") {
        node.forEachContentId([&](const std::string& id) { ++local[id]; });
      }
    }
  };

  auto work = [&](std::unordered_map<std::string, uint32_t>& local) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !queue.empty() || busy == 0; });
      if (queue.empty()) return;  // nothing queued and nobody left to queue more
      Pending item = std::move(queue.front());
      queue.pop_front();
      ++busy;
      lock.unlock();

      // A tree met twice (the same folder contents in two places) is decoded for each place;
      // its files count once per place.
      std::vector<Pending> below;
      try {
        if (!context.scheduler->stopping() && !context.scheduler->pollCancel()) {
          ResticResult<std::shared_ptr<const RestoreTree>> loaded =
              readWalkTree(context, item.treeId);
          if (loaded.ok) visit(item, *loaded.value, local, below);
          if (loaded.ok && context.lookAhead) context.lookAhead->offer(item.treeId, loaded.value);
        }
      } catch (const std::exception&) {
        // A malformed tree, or one too large for the memory left: the walk meets it again and
        // reports it. This thread goes on counting itself out below, or the others (and the
        // caller joining them) would wait for it for ever.
        below.clear();
      }

      lock.lock();
      for (Pending& child : below) queue.push_back(std::move(child));
      --busy;
      changed.notify_all();
    }
  };

  // Helper threads do the decoding: the blob reader's per-thread buffers go with them. The
  // caller's thread decodes only if no helper can be started at all.
  const size_t threadCount = std::clamp(platform::availableProcessors(), 2u, 8u);
  counts.resize(threadCount);
  std::vector<std::thread> helpers;
  try {
    for (size_t i = 0; i < threadCount; ++i) helpers.emplace_back(work, std::ref(counts[i]));
  } catch (const std::system_error&) {
    // Fewer helpers only make the pass slower.
  }
  if (helpers.empty()) work(counts[0]);
  for (std::thread& helper : helpers) helper.join();
  for (auto& local : counts) {
    for (auto& [id, count] : local) uses[id] += count;
  }
}

namespace {

ResticResult<std::shared_ptr<const RestoreTree>> loadWalkTree(RestoreContext& context,
                                                              const std::string& treeId,
                                                              const std::string& snapshotPath,
                                                              const std::string& restorePath,
                                                              int depth) {
  if (depth > kMaxRestoreTreeDepth) {
    return makeCorruptError("Snapshot tree nested too deeply", snapshotPath);
  }
  Logger::instance().log(kCategory, LogDebug,
                         "restoreTreeRecursive: tree='%s' snapshotPath='%s' target='%s'",
                         treeId.c_str(), snapshotPath.c_str(), restorePath.c_str());
  std::shared_ptr<const RestoreTree> held =
      context.lookAhead ? context.lookAhead->take(treeId) : nullptr;
  if (held) return held;
  ResticResult<std::shared_ptr<const RestoreTree>> tree = readWalkTree(context, treeId);
  if (!tree.ok) {
    Logger::instance().log(kCategory, LogWarning,
                           "restoreTreeRecursive: failed to load tree '%s' at '%s' - code=%d "
                           "message='%s'",
                           treeId.c_str(), snapshotPath.c_str(), tree.error.code,
                           tree.error.message.c_str());
  }
  return tree;
}

VoidResult restoreContents(RestoreContext& context, const std::shared_ptr<const RestoreTree>& tree,
                           const std::string& snapshotPath,
                           const std::shared_ptr<RestoreDirectory>& directory, int depth) {
  try {
    return restoreNodes(context, tree, snapshotPath, directory, depth);
  } catch (const json::exception& e) {
    // A node of the wrong shape: the rest of its folder cannot be trusted and is left out, the
    // folder named.
    ResticError damaged =
        makeCorruptError("Snapshot tree has an invalid node", snapshotPath + ": " + e.what());
    Logger::instance().log(kCategory, LogWarning, "restoreTreeRecursive: %s at '%s' - %s",
                           damaged.message.c_str(), snapshotPath.c_str(), e.what());
    return leaveOut(context, snapshotPath, directory->restorePath(), std::move(damaged));
  } catch (const std::filesystem::filesystem_error& e) {
    return fileSystemExceptionError("Failed to restore tree", e);
  }
}

}  // namespace

VoidResult restoreTreeRecursive(RestoreContext& context, const std::string& treeId,
                                const std::string& snapshotPath,
                                const std::shared_ptr<RestoreDirectory>& directory, int depth) {
  if (context.scheduler->stopping() || context.scheduler->pollCancel()) {
    return ResticError(Cancelled, "Restore cancelled", snapshotPath);
  }
  ResticResult<std::shared_ptr<const RestoreTree>> tree =
      loadWalkTree(context, treeId, snapshotPath, directory->restorePath(), depth);
  if (!tree.ok) return tree.error;
  return restoreContents(context, tree.value, snapshotPath, directory, depth);
}

}  // namespace brimlow
