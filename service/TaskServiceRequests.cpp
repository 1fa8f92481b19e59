// Job requests, data requests and their serving on the worker, and the synchronous operations
// that run on the GUI thread.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMetaObject>
#include <QStandardPaths>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/Logger.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "platform/DataFolder.h"
#include "service/FileNames.h"
#include "service/JobWork.h"
#include "service/RepositoryCredential.h"
#include "service/SecretText.h"
#include "service/TaskService.h"

namespace brimlow {

namespace {

// A path inside a snapshot that names one entry: "/" followed by components that are neither
// empty, "." nor "..". Anything else could lead a restore or the opener out of its folder.
bool isPlainSnapshotPath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool isInside(const std::filesystem::path& folder, const std::filesystem::path& candidate) {
  auto f = folder.begin();
  auto c = candidate.begin();
  for (; f != folder.end(); ++f, ++c) {
    if (c == candidate.end() || *f != *c) return false;
  }
  return c != candidate.end();
}

constexpr std::string_view kVersionFolderPrefix = "brimlow-version-";

}  // namespace

std::filesystem::path versionFolderParent() {
  return fileSystemPath(QStandardPaths::writableLocation(QStandardPaths::TempLocation));
}

int removeLeftoverVersionFolders(const std::filesystem::path& parent) {
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kVersionFolderPrefix)) continue;
    // The shared temporary folder holds other users' entries too: only a real folder (never a
    // link) of this user's is ours to remove.
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::getuid())
      continue;
    if (platform::removeFolderTree(entry.path())) {
      ++removed;
    } else {
      Logger::instance().log("TaskService", LogWarning,
                             "Could not remove the version folder %s left by an earlier run",
                             entry.path().c_str());
    }
  }
  if (removed > 0) {
    Logger::instance().log("TaskService", LogInfo,
                           "Removed %d version folder(s) left by an earlier run", removed);
  }
  return removed;
}

// --- job requests -------------------------------------------------------------------------

bool TaskService::postJob(TaskState job) {
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    // A job waiting to be taken counts as busy too: a second request would silently replace it.
    if (pendingJob_ != 0 || jobActive_) return false;
    pendingJob_ = int(job);
  }
  wakeWorker();
  return true;
}

bool TaskService::requestBackup() { return postJob(TaskState::Backup); }
bool TaskService::requestCheck() { return postJob(TaskState::Check); }
bool TaskService::requestPrune() { return postJob(TaskState::Prune); }
bool TaskService::requestUnlockLocks() { return postJob(TaskState::Unlock); }
bool TaskService::requestIndexRefresh() { return postJob(TaskState::Index); }

bool TaskService::requestRestore(const QString& snapshotId, const QString& targetPath,
                                 const QString& overwrite, bool dryRun) {
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    if (pendingJob_ != 0 || jobActive_) return false;
    restoreSnapshotId_ = snapshotId;
    restoreTarget_ = targetPath;
    restoreOverwrite_ = overwrite;
    restoreDryRun_ = dryRun;
    pendingJob_ = int(TaskState::Restore);
  }
  wakeWorker();
  return true;
}

bool TaskService::requestInit(const QString& repositoryPath, const QString& password) {
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    if (pendingJob_ != 0 || jobActive_) return false;
    initPath_ = repositoryPath;
    // A copy of our own, not a share of the caller's buffer, so that wiping it after the job
    // wipes the only copy the service made.
    initPassword_ = QString(password.constData(), password.size());
    pendingJob_ = int(TaskState::Init);
  }
  wakeWorker();
  return true;
}

// --- data requests ------------------------------------------------------------------------

uint64_t TaskService::postDataRequest(DataRequestKind kind, std::string first,
                                      std::string second, uint64_t size) {
  const uint64_t ticket = ++nextTicket_;
  {
    std::lock_guard<std::mutex> guard(cacheLock_);
    if (kind == DataRequestKind::ListFiles) {
      filesResult_ = FileListResult{ticket, DataResultStatus::Pending, first, {}};
    } else if (kind == DataRequestKind::Compare) {
      compareA_ = CompareListing{ticket, DataResultStatus::Pending, first, {}};
      compareB_ = CompareListing{ticket, DataResultStatus::Pending, second, {}};
    } else {
      openResult_ = OpenVersionResult{ticket, DataResultStatus::Pending, {}, {}};
    }
  }
  {
    std::lock_guard<std::mutex> guard(dataLock_);
    dataRequests_[size_t(kind)] = DataRequest{ticket, std::move(first), std::move(second), size};
  }
  wakeWorker();
  return ticket;
}

uint64_t TaskService::requestListFiles(const std::string& snapshotId) {
  return postDataRequest(DataRequestKind::ListFiles, snapshotId, {}, 0);
}

uint64_t TaskService::requestCompare(const std::string& firstId, const std::string& secondId) {
  return postDataRequest(DataRequestKind::Compare, firstId, secondId, 0);
}

uint64_t TaskService::requestOpenFileVersion(const std::string& snapshotId,
                                             const std::string& path, uint64_t size) {
  return postDataRequest(DataRequestKind::OpenFileVersion, snapshotId, path, size);
}

void TaskService::setFileOpener(FileOpener opener) { opener_ = std::move(opener); }

void TaskService::processDataRequest() {
  if (folderCheckWanted_.exchange(false)) checkSnapshotFolder();
  DataRequestKind kind = DataRequestKind::None;
  DataRequest request;
  bool more = false;
  {
    std::lock_guard<std::mutex> guard(dataLock_);
    // Oldest post first; the others wait for the next idle pass.
    int pending = 0;
    for (size_t k = 1; k < dataRequests_.size(); ++k) {
      const DataRequest& slot = dataRequests_[k];
      if (slot.ticket == 0) continue;
      ++pending;
      if (kind == DataRequestKind::None || slot.ticket < request.ticket) {
        kind = DataRequestKind(k);
        request = slot;
      }
    }
    more = pending > 1;
    if (kind != DataRequestKind::None) dataRequests_[size_t(kind)] = DataRequest{};
  }
  if (kind == DataRequestKind::None) return;
  if (more) {
    std::lock_guard<std::mutex> guard(waitLock_);
    wakePending_ = true;
  }

  const std::optional<Context> context = loadContext();
  if (kind == DataRequestKind::OpenFileVersion) {
    // The page that asked shows a failure in its message dialog; the status line shows it too,
    // through the worker's handler.
    const auto finish = [&](DataResultStatus status, std::string error) {
      std::lock_guard<std::mutex> guard(cacheLock_);
      if (openResult_.ticket == request.ticket) openResult_ = {request.ticket, status, error, {}};
    };
    QString local;
    try {
      if (!context) throw std::runtime_error("No repository configured");
      local = openFileVersion(*context, request.first, request.second);
    } catch (const std::exception& e) {
      if (failureStatus(context, request.first) == DataResultStatus::Gone) {
        // The version was found through the search index, which names the old id too.
        indexRefreshWanted_ = true;
        finish(DataResultStatus::Failed, kVersionChangedOutside);
        throw std::runtime_error(kVersionChangedOutside);
      }
      finish(DataResultStatus::Failed, e.what());
      throw;
    }
    // A queued call, never a blocking hand-off: the GUI thread may be joining this worker. The
    // result stays pending until the opener has answered there.
    QMetaObject::invokeMethod(
        this, [this, ticket = request.ticket, local] { handOverFileVersion(ticket, local); },
        Qt::QueuedConnection);
    return;
  }
  if (kind == DataRequestKind::ListFiles) {
    if (!context) return publishFileList(request.ticket, DataResultStatus::Failed, {});
    auto listed =
        ResticRepositoryAccessor(vault()).listSnapshotFiles(context->config, request.first, {}, {});
    publishFileList(request.ticket,
                    listed.ok ? DataResultStatus::Delivered : failureStatus(context, request.first),
                    std::move(listed.value));
    return;
  }
  // A compare keeps each listing only in its compact form, made as soon as the listing is
  // there, so that no more than one full listing is held at any time; a compare replaced or
  // closed meanwhile is not listed on.
  for (int which = 0; which < 2; ++which) {
    if (!compareWanted(request.ticket)) return;
    const std::string& id = which == 0 ? request.first : request.second;
    std::shared_ptr<const CompactFileList> compact;
    DataResultStatus failure = DataResultStatus::Failed;
    if (context) {
      auto listed =
          ResticRepositoryAccessor(vault()).listSnapshotFiles(context->config, id, {}, {});
      if (listed.ok)
        compact = std::make_shared<const CompactFileList>(CompactFileList::fromListing(listed.value));
      else
        failure = failureStatus(context, id);
    }
    publishCompareListing(which, request.ticket, std::move(compact), failure);
  }
}

QString TaskService::openFileVersion(const Context& context, const std::string& snapshotId,
                                     const std::string& path) {
  if (!isPlainSnapshotPath(path)) {
    throw std::runtime_error("Restore failed: Invalid path inside snapshot: " + path);
  }
  // A folder of our own (0700) for every request: the shared temporary folder is writable by
  // everyone, and a name planted there beforehand must not receive the restored bytes.
  std::string pattern =
      (versionFolderParent() / (std::string(kVersionFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("Restore failed: Unable to create restore directory");
  }
  const std::filesystem::path folder(pattern);
  privateFolders_.push_back(pattern);

  RestoreParams params;
  params.snapshotId = snapshotId;
  params.targetPath = pattern;
  params.includeFilters = {path};
  params.overwrite = "overwrite";
  params.rootFolder = "/";
  params.dryRun = false;
  std::atomic<int> percent{0};
  std::atomic<bool> cancel{false};
  std::mutex lock;
  StatusSink::Buffer buffer{};
  StatusSink sink(lock, buffer);
  makeRestoreWork(vault(), context.config, params)(&percent, &cancel, &sink);

  // The restore never writes through links, but the opener would follow one: resolve the path
  // and insist that it is still a file inside our folder.
  std::error_code error;
  const std::filesystem::path resolved =
      std::filesystem::canonical(folder / path.substr(1), error);
  if (error || !isInside(std::filesystem::canonical(folder, error), resolved) ||
      !std::filesystem::is_regular_file(resolved, error)) {
    throw std::runtime_error("Restore failed: Restored file not found");
  }
  QString local = pathText(resolved);
  if (pathBytes(local) != resolved.native()) {
    // A name that is not UTF-8 has no exact text form, and the opener takes text: give the file
    // a second, UTF-8 name in the same private folder.
    const std::filesystem::path shown = folder / fileSystemPath(pathText(resolved.filename()));
    std::filesystem::create_hard_link(resolved, shown, error);
    if (error) throw std::runtime_error("Restore failed: Unable to name the restored file");
    local = pathText(shown);
  }
  return local;
}

void TaskService::handOverFileVersion(uint64_t ticket, const QString& localPath) {
  bool opened = true;
  if (opener_) {
    opened = opener_(localPath);
  } else {
    Logger::instance().log("TaskService", LogWarning, "openFileVersion: no file opener");
  }
  if (!opened) {
    Logger::instance().log("TaskService", LogWarning,
                           "openFileVersion: no application opened %s",
                           localPath.toUtf8().constData());
  }
  std::lock_guard<std::mutex> guard(cacheLock_);
  if (openResult_.ticket != ticket) return;  // a newer open took over
  if (opened) {
    openResult_.status = DataResultStatus::Delivered;
    return;
  }
  // The file is there all the same: the user can still open it by hand.
  openResult_.status = DataResultStatus::Failed;
  openResult_.error = "No application could open the file";
  openResult_.extractedPath = pathBytes(localPath);
}

// --- the repository context -----------------------------------------------------------------

std::optional<TaskService::Context> TaskService::loadContext() {
  ensureCredentialVault();
  Context context;
  store_.loadSettings(context.settings);
  if (context.settings.repoPath.isEmpty()) return std::nullopt;
  context.config =
      storeRepositoryPassword(*vault(), context.settings.repoPath, context.settings.password);
  std::lock_guard<std::mutex> guard(requestLock_);
  *sharedConfig_ = context.config;
  return context;
}

std::shared_ptr<sqlite3> TaskService::searchDatabase() {
  std::lock_guard<std::mutex> guard(requestLock_);
  return searchDb_;
}

// --- synchronous operations ------------------------------------------------------------------

bool TaskService::loadSettings(AppSettings& settings) { return store_.loadSettings(settings); }

bool TaskService::saveSettings(const AppSettings& settings) {
  AppSettings before;
  const bool hadBefore = store_.loadSettings(before);
  // A save that reports a failure may still have written all but the password: what is
  // stored now is compared, not what was asked for.
  const bool saved = store_.saveSettings(settings);
  AppSettings after;
  if (store_.loadSettings(after) && hadBefore) {
    if (after.backupIntervalHours != before.backupIntervalHours) scheduleChanged_ = true;
    if (after.repoPath != before.repoPath || after.password != before.password)
      listingStale_ = true;
    if (scheduleChanged_ || listingStale_) wakeWorker();
  }
  wipeSecret(before.password);
  wipeSecret(after.password);
  return saved;
}

void TaskService::initSearchIndex() {
  const std::filesystem::path folder = platform::dataFolder();
  if (folder.empty()) {
    // Never a file in the current folder instead.
    Logger::instance().log("TaskService", LogWarning,
                           "Search index not opened: there is no data folder");
    return;
  }
  const std::filesystem::path path = folder / "brimlow_search.db";
  bool rebuilt = false;
  SearchDatabase db = SearchIndex::openIndex(path, &rebuilt);
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    searchDbPath_ = path;
    searchDb_ = std::move(db);
    if (!searchDb_) return;
  }
  Logger::instance().log("TaskService", LogInfo, "Search index DB opened");
  if (rebuilt) {
    // A new, empty index in place of a damaged one: fill it without waiting for a backup.
    indexRefreshWanted_ = true;
    wakeWorker();
  }
}

std::shared_ptr<sqlite3> TaskService::soundSearchDatabase() {
  std::shared_ptr<sqlite3> db;
  std::filesystem::path path;
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    db = searchDb_;
    path = searchDbPath_;
  }
  if (path.empty()) return db;  // never opened: initSearchIndex was not called
  std::string problem;
  if (db && SearchIndex::isSoundIndexFile(path, &problem)) return db;
  if (db) {
    Logger::instance().log("TaskService", LogWarning, "Search index damaged (%s); rebuilding it",
                           problem.c_str());
    // No connection may stay open on the file while it is moved aside: take it from the
    // searches (they find no index meanwhile) and wait for those still running to let go.
    std::weak_ptr<sqlite3> last = db;
    {
      std::lock_guard<std::mutex> guard(requestLock_);
      searchDb_.reset();
    }
    db.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!last.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (std::shared_ptr<sqlite3> held = last.lock()) {
      std::lock_guard<std::mutex> guard(requestLock_);
      searchDb_ = held;  // still in use: the next refresh tries again
      return held;
    }
  }
  SearchDatabase fresh = SearchIndex::openIndex(path);
  std::lock_guard<std::mutex> guard(requestLock_);
  searchDb_ = fresh;
  return fresh;
}

SearchResults TaskService::searchFiles(const SearchQuery& query) {
  return SearchIndex::search(searchDatabase().get(), query);
}

IndexStatus TaskService::searchIndexStats() { return SearchIndex::stats(searchDatabase().get()); }

std::vector<FileHistoryEntry> TaskService::fileHistory(int64_t fileId) {
  return SearchIndex::fileHistory(searchDatabase().get(), fileId);
}

bool TaskService::isMounted() { return mount_.isMounted(); }

bool TaskService::mountSnapshot(const std::string& snapshotId,
                                const std::string& pathInSnapshot) {
  lastMountFolder_.clear();
  lastMountError_.clear();
  // A job that is queued but not yet taken counts too: the worker would start it while the
  // mount reads the repository.
  if (jobPendingOrActive() || currentState() != int(TaskState::Idle)) {
    lastMountError_ = "A job is running. Mount the snapshot when it has finished.";
    return false;
  }
  const std::optional<Context> context = loadContext();
  if (!context || context->settings.password.isEmpty()) {
    lastMountError_ = "No repository or password is configured.";
    return false;
  }
  const MountResult result =
      mount_.mount(context->config, vault(), snapshotId, u'S', pathInSnapshot, u"");
  if (result.ok) {
    lastMountFolder_ = result.mountFolder;
  } else if (listedSnapshotGone(*context, snapshotId)) {
    relistSnapshots(*context);
    lastMountError_ = kSnapshotChangedOutside;
  } else {
    lastMountError_ = result.errorText;
  }
  return result.ok;
}

bool TaskService::unmountSnapshot() {
  mount_.unmount();
  return true;
}

std::string TaskService::lastMountFolder() const { return lastMountFolder_; }
std::string TaskService::lastMountError() const { return lastMountError_; }

ResticResult<std::string> TaskService::setSnapshotTags(const std::string& snapshotId,
                                                       const std::vector<std::string>& tags) {
  const std::optional<Context> context = loadContext();
  if (!context) return ResticError{1, "No repository is configured", ""};
  const ResticRepositoryAccessor accessor(vault());
  // The engine names the snapshot's new id itself: guessing it from a listing could follow
  // another client's new snapshot, or none when the cache was empty.
  std::string newId;
  const VoidResult tagged = accessor.tagSnapshot(context->config, snapshotId, tags, &newId);
  if (!tagged.ok) {
    // The row showed a snapshot another client has re-tagged or removed since: the list is
    // loaded again, so the user can pick the snapshot as it is now.
    if (!listedSnapshotGone(*context, snapshotId)) return tagged.error;
    relistSnapshots(*context);
    return ResticError{1, kSnapshotChangedOutside, snapshotId};
  }

  // From here on the tags are changed: nothing below may report a failure.
  if (!relistSnapshots(*context)) {
    // The listing failed (another client's damaged snapshot, say): the cached entry follows
    // the change, so the page's next action uses the id that exists now.
    std::vector<std::string> kept;
    for (const std::string& tag : tags)
      if (!tag.empty()) kept.push_back(tag);
    std::lock_guard<std::mutex> guard(cacheLock_);
    for (SnapshotInfo& cached : snapshotCache_) {
      if (cached.id != snapshotId) continue;
      cached.id = newId;
      cached.tags.clear();
      for (const std::string& tag : kept) cached.tags += (cached.tags.empty() ? "" : ", ") + tag;
      if (cached.document.is_object())
        cached.document["tags"] = kept.empty() ? nlohmann::json() : nlohmann::json(kept);
      ++snapshotsVersion_;
    }
  }
  // The search index still names the old id: the worker refreshes it when it is next idle.
  indexRefreshWanted_ = true;
  wakeWorker();
  return newId;
}

}  // namespace brimlow
