#include "backup/DirectBackup.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/BackupWriter.h"
#include "backup/ContentSaver.h"
#include "backup/DirectBackupOptions.h"
#include "backup/DirectoryWalker.h"
#include "backup/ExcludeFilter.h"
#include "backup/MetadataCapture.h"
#include "backup/NodeBuilding.h"
#include "backup/ParentReuse.h"
#include "backup/RepoLockGuard.h"
#include "backup/WriteSession.h"
#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/RepositoryFileNames.h"
#include "core/ResticRepository.h"
#include "platform/FileMetadata.h"
#include "platform/FileSystem.h"
#include "platform/ProcessIdentity.h"
#include "platform/System.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLogCategory = "ResticRepository";
// The mode of the folders the snapshot root adds above the source: a folder with 0755. Never
// writable by others: a restore applies a node's permission bits, and a restored folder that
// anyone may write into lets anyone rename or replace what was restored below it.
constexpr uint32_t kWrapperDirMode = kNodeModeDir | 0755;

std::mutex environmentMutex;
DirectBackupEnvironment environment;

DirectBackupEnvironment currentEnvironment() {
  std::lock_guard<std::mutex> lock(environmentMutex);
  return environment;
}

// An unset variable and an empty one are the same here.
std::optional<std::string> variable(const char* name) {
  std::optional<std::string> value = platform::environmentValue(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The parent snapshot and the part of its tree that stands for the source.
struct ParentChoice {
  std::string snapshotId;
  const ParentTree* subtree = nullptr;  // the tree the source's own tree is compared with
  std::string subtreeId;
};

// The newest snapshot whose first path is the source (both normalised), that loads. Of equal
// times the one listed first stays.
ResticResult<ParentChoice> chooseParent(const ResticRepository& repository,
                                        const std::string& sourcePath,
                                        const std::vector<std::string>& components,
                                        ParentTreeCache& trees) {
  ResticResult<std::vector<SnapshotInfo>> listed = repository.listSnapshots();
  if (!listed.ok) return listed.error;
  const std::string source = normalizeSnapshotPath(sourcePath);

  bool found = false;
  std::string bestId;
  std::string bestTime;
  std::string bestTree;
  for (const SnapshotInfo& info : listed.value) {
    if (!info.document.is_object()) continue;
    auto paths = info.document.find("paths");
    if (paths == info.document.end() || !paths->is_array() || paths->empty() ||
        !(*paths)[0].is_string()) {
      continue;
    }
    if (normalizeSnapshotPath((*paths)[0].get_ref<const std::string&>()) != source) continue;
    if (found && !(info.time > bestTime)) continue;
    ResticResult<json> loaded = repository.loadSnapshotObject(info.id);
    if (!loaded.ok) continue;
    found = true;
    bestId = info.id;
    bestTime = info.time;
    bestTree = nodeStringField(loaded.value, "tree");
  }

  ParentChoice choice;
  if (!found) return choice;
  choice.snapshotId = bestId;
  std::string treeId = bestTree;
  for (const std::string& component : components) {
    const ParentTree* tree = trees.load(treeId);
    const ParentNode* node = tree ? tree->find(component) : nullptr;
    if (node == nullptr || node->type != "dir") return choice;
    treeId = node->subtree;
  }
  choice.subtree = trees.load(treeId);
  if (choice.subtree != nullptr) choice.subtreeId = treeId;
  return choice;
}

ResticResult<std::string> storeSingleNodeTree(BackupWriter& writer, json node) {
  json nodes = json::array();
  nodes.push_back(std::move(node));
  ResticResult<WrittenBlobInfo> stored = saveTree(writer, std::move(nodes));
  if (!stored.ok) return stored.error;
  return stored.value.id;
}

json snapshotDocument(const std::string& sourcePath, const DirectBackupOptions& options,
                      const DirectBackupResult& result, const std::string& startTime,
                      const std::string& rootTreeId) {
  json tags = json::array();
  for (const std::string& tag : options.tags) {
    if (!tag.empty()) tags.push_back(tag);
  }
  const json summary = {
      {"backup_start", startTime},
      {"backup_end", nowLocalRfc3339()},
      {"files_new", result.filesNew},
      {"files_changed", result.filesChanged},
      {"files_unmodified", result.filesUnmodified},
      {"files_removed", uint64_t{0}},
      {"dirs_new", result.dirsNew},
      {"dirs_changed", result.dirsChanged},
      {"dirs_unmodified", result.dirsUnmodified},
      {"data_blobs", result.dataBlobs},
      {"tree_blobs", result.treeBlobs},
      {"data_added", result.dataAdded},
      {"data_added_packed", result.dataAdded},
      {"total_files_processed", result.totalFilesProcessed},
      {"total_bytes_processed", result.totalBytesProcessed},
  };
  const platform::ProcessIdentity identity =
      platform::processIdentity(platform::IdentityUse::Snapshot);
  json document = {
      {"time", startTime},
      {"tree", rootTreeId},
      {"paths", json::array({sourcePath})},
      {"hostname", identity.hostName},
      {"username", identity.userName},
      {"tags", std::move(tags)},
      {"program_version", programVersionString()},
      {"summary", summary},
  };
  if (!result.parentSnapshotId.empty()) document["parent"] = result.parentSnapshotId;
  return document;
}

ResticResult<DirectBackupResult> runBackup(ResticRepository& repository,
                                           const std::string& sourcePath,
                                           const std::string& snapshotRoot,
                                           const DirectBackupOptions& options) {
  if (repository.repositoryPath.empty() || repository.dataDir.empty() ||
      repository.indexDir.empty() || repository.snapshotsDir.empty() || !repository.hasIndex()) {
    return ResticError(IoError, "Repository is not open", "");
  }
  // The backup reads the parent's trees once each: whole packs kept in the repository's pack
  // cache would only hold memory (tens of megabytes on a large tree) for nothing.
  struct KeepPackCacheSetting {
    ResticRepository& repository;
    const bool before;
    ~KeepPackCacheSetting() { repository.cacheWholePacks = before; }
  } packCacheSetting{repository, repository.cacheWholePacks};
  repository.cacheWholePacks = false;
  const DirectBackupEnvironment seams = currentEnvironment();
  platform::FileMetadata& meta = seams.metadata ? *seams.metadata : platform::FileMetadata::real();
  const fs::path source = utf8ToWidePath(sourcePath);

  // The source must be there before anything is locked.
  platform::FileStatus followed;
  if (int err = meta.status(sourcePath, true, &followed); err != 0) {
    return ResticError(InvalidArgument, "Source path not found",
                       sourcePath + ": " + platform::errnoText(err));
  }

  ResticResult<std::string> lock = repository.acquireExclusiveRepoLock();
  if (!lock.ok) return lock.error;
  RepoLockGuard lockGuard(&repository, lock.value);
  WriteSessionGuard session(repository);
  VoidResult marker = writeRecoveryMarker(repository, "backup-direct");
  if (!marker.ok) return marker.error;
  session.active = true;

  const std::string normalizedRoot = normalizeSnapshotPath(snapshotRoot);
  const std::vector<std::string> components = splitString(normalizedRoot, '/');
  const std::string filterPrefix = excludeFilterPrefix(options, sourcePath);
  const std::string startTime = nowLocalRfc3339();
  std::string rootTime;
  if (ResticResult<std::string> time = readFileTime(source, &meta); time.ok) {
    rootTime = time.value;
  } else if (options.continueOnError) {
    logBackupSkip(sourcePath, "reading source metadata", time.error.detail);
    rootTime = startTime;
  } else {
    return time.error;
  }

  DirectBackupResult result;
  ParentTreeCache parentTrees(repository);
  ParentChoice parent;
  if (options.useParent) {
    ResticResult<ParentChoice> chosen = chooseParent(repository, sourcePath, components, parentTrees);
    if (!chosen.ok) return chosen.error;
    parent = chosen.value;
    result.parentSnapshotId = parent.snapshotId;
  }

  BackupWriter writer(repository, options, result);
  // With helper threads the disk writes of full packs overlap the filling of the next ones.
  if (effectiveWorkerThreads(seams.workerThreads) > 1) writer.writePacksInBackground();

  const ExcludeFilterContext filter{options, source, filterPrefix};
  if (isExcluded(filter, source)) {
    return ResticError(InvalidArgument, "Source path excluded by backup filters", filterPrefix);
  }

  BackupWalkContext context{writer, filter, parentTrees, &meta, seams.files, seams.workerThreads};
  // A source folder is compared with the parent snapshot's tree in its place, whose node the
  // snapshot does not have (the folders above the source are fixed wrappers).
  std::optional<ParentNode> sourcePlace;
  if (!parent.snapshotId.empty()) {
    sourcePlace.emplace();
    sourcePlace->type = "dir";
    sourcePlace->subtree = parent.subtreeId;
  }
  ResticResult<WrittenBlobInfo> sourceTree =
      backupSource(context, sourcePath, parent.subtree, sourcePlace ? &*sourcePlace : nullptr);
  // The parent's trees are all read by now: their pack files are closed before the snapshot is
  // written.
  parentTrees.finishReads();
  if (!sourceTree.ok) return sourceTree.error;

  // The snapshot root's folders, innermost first, each holding the one below it.
  std::string rootTreeId = sourceTree.value.id;
  for (auto component = components.rbegin(); component != components.rend(); ++component) {
    json node = {{"name", *component}, {"type", "dir"},      {"mode", kWrapperDirMode},
                 {"mtime", rootTime},  {"atime", rootTime},  {"ctime", rootTime},
                 {"uid", 0},           {"gid", 0},           {"subtree", rootTreeId}};
    ResticResult<std::string> wrapped = storeSingleNodeTree(writer, std::move(node));
    if (!wrapped.ok) return wrapped.error;
    rootTreeId = wrapped.value;
  }

  if (VoidResult flushed = writer.flushPack(writer.dataPack()); !flushed.ok) return flushed.error;
  if (VoidResult flushed = writer.flushPack(writer.treePack()); !flushed.ok) return flushed.error;
  if (VoidResult flushed = writer.flushIndex(); !flushed.ok) return flushed.error;

  const json document = snapshotDocument(sourcePath, options, result, startTime, rootTreeId);
  // A lock that vanished no longer protects the repository: nothing may be committed under it.
  if (VoidResult held = lockGuard.stillHeld(); !held.ok) return held.error;
  ResticResult<std::string> saved = repository.saveSnapshot(document);
  if (!saved.ok) return saved.error;
  result.snapshotId = saved.value;
  result.treeId = rootTreeId;

  // The snapshot is stored and complete. A marker that cannot be removed only makes the next
  // open run its recovery, which keeps everything a snapshot refers to, so the backup counts
  // as done.
  VoidResult committed = session.commit();
  if (!committed.ok) {
    Logger::instance().log(kLogCategory, LogWarning,
                           "backupDirect: snapshot %s stored but the write session did not "
                           "commit - code=%d message='%s'",
                           result.snapshotId.substr(0, 8).c_str(), committed.error.code,
                           committed.error.message.c_str());
  }
  return result;
}

}  // namespace

UnlockMemory unlockMemoryForBackup(const std::string& repositoryPath) {
  const std::string snapshots = snapshotsFolder(repositoryPath);
  ResticResult<std::vector<ListedFile>> listed =
      listRegularFiles(snapshots, "Failed to list snapshots");
  if (!listed.ok) return UnlockMemory::Compact;
  for (const ListedFile& file : listed.value) {
    if (!isAtomicTempName(file.name)) return UnlockMemory::Compact;
  }
  return UnlockMemory::Ample;
}

std::string programVersionString() {
  if (auto version = variable("BRIMLOW_PROGRAM_VERSION")) return *version;
  if (auto version = variable("VELLACOR_PROGRAM_VERSION")) return *version;
  return "brimlow 1.0";
}

void setDirectBackupEnvironmentForTesting(const DirectBackupEnvironment& replacement) {
  std::lock_guard<std::mutex> lock(environmentMutex);
  environment = replacement;
}

ResticResult<DirectBackupResult> ResticRepository::backupDirect(const std::string& sourcePath,
                                                                const std::string& snapshotRoot,
                                                                const DirectBackupOptions& options) {
  return guardedOperation<DirectBackupResult>("backupDirect", "invalid JSON", [&] {
    return runBackup(*this, sourcePath, snapshotRoot, options);
  });
}

}  // namespace brimlow
