#pragma once
// The one object through which the window drives the backup engine. It owns a worker thread
// that runs one repository job at a time, on request and on schedule, the settings-and-activity
// store, the search-database connection, the snapshot-mount controller, the shared credential
// vault and the shared repository configuration. The service has no signals: the window and its
// pages poll progress() and the cached lists every 100 ms and get copies.
//
// Threads: every public member is called on the GUI thread (the thread that created the
// service); the worker thread runs workerLoop() and the work items. Each lock below guards one
// block of members, and no operation holds two of them at once. Destroying the service waits
// for a running job to end, then stops the worker.
//
// The implementation is split by area: TaskService.cpp (object and status), TaskServiceWorker.cpp
// (worker loop and jobs), TaskSchedule.cpp (the pure schedule arithmetic),
// TaskServiceRequests.cpp (job, data and synchronous requests) and TaskServiceCaches.cpp (cached
// lists and the status summary).

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/RepositoryTypes.h"
#include "core/ResticCredentialVault.h"
#include "core/SnapshotInfo.h"
#include "maintenance/RepositoryConfig.h"
#include "mount/SnapshotMount.h"
#include "service/CompactFileList.h"
#include "service/ConfigStore.h"
#include "service/SearchIndex.h"
#include "service/StatusSink.h"
#include "service/TaskWork.h"

struct sqlite3;

namespace brimlow {

// The job codes double as the service's states; their names are shown and are the activity
// rows' types.
enum class TaskState : int32_t {
  Idle = 0,
  Refreshing = 1,
  Backup = 2,
  Check = 3,
  Prune = 4,
  Restore = 5,
  Forget = 6,
  Index = 7,
  Init = 8,
  Cancelling = 9,
  Unlock = 10,
};

// "Idle", "Refreshing", ..., "Unlock"; "Unknown" for any other code.
const char* taskStateName(int code);

// A copy of the status block, taken at once under the status lock.
struct TaskProgress {
  int state = 0;
  int percent = 0;
  StatusSink::Buffer message{};  // UTF-8, NUL-terminated
  QDateTime nextBackup;          // null until a slot was computed
  QDateTime stateSince;          // null while idle
  // A job was accepted and has not ended: the state still reads idle between the request and
  // the worker taking it.
  bool jobPending = false;

  QString messageText() const { return QString::fromUtf8(message.data()); }
};

// The Status page's figures, computed after every job from the snapshot list.
struct StatusSummary {
  bool valid = false;
  QString snapshotCount = QStringLiteral("N/A");
  QString fileCount = QStringLiteral("N/A");
  QString originalSize = QStringLiteral("N/A");
  QString storedSize = QStringLiteral("N/A");
  QString savedSize = QStringLiteral("N/A");
  QString lastBackup = QStringLiteral("N/A");
};

enum class DataRequestKind : int32_t {
  None = 0,
  ListFiles = 1,
  Compare = 2,
  OpenFileVersion = 3,
};

// Where a data request stands. A page compares the ticket its post returned with the result's
// ticket: a different ticket means the result belongs to another (older or newer) request.
enum class DataResultStatus : int32_t {
  Pending = 0,    // posted, not yet served
  Delivered = 1,  // the listing succeeded; `files` may well be empty
  Failed = 2,     // the listing failed, or no repository is configured
  // The snapshot the list showed is no longer in the repository: another client re-tagged it
  // (which gives it a new id) or removed it. The list has been loaded again before this was
  // published, so a page that reloads its rows now shows the repository as it is.
  Gone = 3,
};

// What the window says when a snapshot it listed was found gone (DataResultStatus::Gone, a tag
// change or a mount that met it): the list was loaded again meanwhile.
inline constexpr char kSnapshotChangedOutside[] =
    "The snapshot was changed outside the program. The list has been reloaded.";
// The same for an old version opened from a search: the index that named it is refreshed.
inline constexpr char kVersionChangedOutside[] =
    "The snapshot was changed outside the program. Search again once the index is updated.";

struct FileListResult {
  uint64_t ticket = 0;  // 0: nothing was ever requested
  DataResultStatus status = DataResultStatus::Pending;
  std::string snapshotId;
  std::vector<SnapshotFileInfo> files;
};

// One of the two listings of a compare, in the compact form a compare keeps. The listing is
// shared, not copied, with the page that takes it; the service lets go of it when the page
// says the compare is closed (releaseCompare) or a newer compare is posted.
struct CompareListing {
  uint64_t ticket = 0;  // 0: nothing was ever requested, or the compare was released
  DataResultStatus status = DataResultStatus::Pending;
  std::string snapshotId;
  std::shared_ptr<const CompactFileList> files;  // set when Delivered
};

// How the last requested opening of an old file version went.
struct OpenVersionResult {
  uint64_t ticket = 0;  // 0: nothing was ever requested
  // Delivered: the opener took the file. Pending until the opener has answered on the GUI
  // thread, so a page never reads a success that the opener then refuses.
  DataResultStatus status = DataResultStatus::Pending;
  std::string error;    // why it failed: "Restore failed: " and the engine's message
  // Set when the file was restored but no application could open it: where it lies (UTF-8),
  // for the user to open by hand. It stays there until the service goes.
  std::string extractedPath;
};

// --- schedule arithmetic ------------------------------------------------------------------------
// Pure functions of (now, interval, next), all in local time, so that the worker's decisions can
// be checked at fixed instants.

// The next backup slot: the next multiple of `intervalHours` hours counted from midnight,
// strictly after the current hour. A slot that falls into a daylight-saving gap becomes the
// first valid instant after the gap; a slot not after `now` (a clock change) moves on by one
// interval. Null for an interval of 0 or less.
QDateTime nextBackupSlot(const QDateTime& now, int intervalHours);

// The slot to start with. With an interval set, a missed slot is caught up: when the last
// completed backup is unknown or older than the latest slot that has passed, the backup is due
// at once (`now`); otherwise the next slot. With no interval: the stored schedule time (null
// when empty).
QDateTime initialBackupSlot(const QDateTime& now, int intervalHours, const QDateTime& lastBackup,
                            const QDateTime& storedSlot);

// Whether the scheduled backup is due: an interval is set and `next` is null (never computed)
// or not after `now`. A non-null slot that is not a valid instant is never due.
bool isBackupDue(const QDateTime& now, int intervalHours, const QDateTime& next);

// Whether `last` (null or invalid: never) lies on an earlier local calendar day than `now`.
bool isEarlierDay(const QDateTime& last, const QDateTime& now);

// How long the idle worker sleeps, in milliseconds: a minute, shortened to meet a backup due
// within the minute and the next local midnight, never under 100 ms.
int64_t workerWaitMs(const QDateTime& now, int intervalHours, const QDateTime& next);

// "Ready - next backup in %dh %02dm", or "Ready" without an interval or slot ahead.
std::string readyLine(const QDateTime& now, int intervalHours, const QDateTime& displayedNext);

// --- cached lists ---------------------------------------------------------------------------

// A byte count as "%.1f KB", "%.1f MB" or "%.2f GB".
QString formatBytes(uint64_t bytes);

// A snapshot's "time" text as nanoseconds since 1970 UTC, its zone offset applied; nullopt when
// the text is not such a time stamp.
std::optional<int64_t> snapshotInstant(const std::string& time);

// The summary of a listed repository: counts, sizes and the newest backup. `stats` is the
// statistics call's value, nullopt when it failed. Throws std::runtime_error when a snapshot's
// summary holds a value that is not a number.
StatusSummary computeStatusSummary(const std::vector<SnapshotInfo>& snapshots,
                                   const std::optional<RepositoryStats>& stats);

// --- opened versions' folders -----------------------------------------------------------------

// Where the private folders of opened old versions are made: the system's temporary folder.
std::filesystem::path versionFolderParent();

// Removes the version folders that earlier runs left in `parent` (a crash or a kill skips the
// service's own clean-up): folders named like ours and owned by this user, read-only content
// included; links and other users' entries stay. A running instance's folders look just the
// same, so only a caller holding the single-instance guard may call this. The number removed.
int removeLeftoverVersionFolders(const std::filesystem::path& parent);

// --- the service ------------------------------------------------------------------------------

class TaskService : public QObject {
  Q_OBJECT

 public:
  // The local time; the program passes the real clock, tests a fixed or moving one.
  using Clock = std::function<QDateTime()>;
  // Opens a restored old file version with the desktop's default application; called on the GUI
  // thread. False when nothing could open it (no application is set up for the file's type).
  // The window installs one; without it a version is restored but not opened.
  using FileOpener = std::function<bool(const QString& localPath)>;

  static QDateTime systemClock();

  explicit TaskService(QObject* parent = nullptr, Clock clock = &TaskService::systemClock);
  ~TaskService() override;
  TaskService(const TaskService&) = delete;
  TaskService& operator=(const TaskService&) = delete;

  TaskProgress progress() const;

  // Job requests: each is refused (false) while a job runs or waits to run, or while the start-up
  // refresh has not finished; otherwise it queues the job, wakes the worker and returns true.
  bool requestBackup();
  bool requestCheck();
  bool requestPrune();
  bool requestUnlockLocks();
  bool requestRestore(const QString& snapshotId, const QString& targetPath,
                      const QString& overwrite, bool dryRun);
  // Whether the Index job was queued: false while any job runs or waits.
  bool requestIndexRefresh();
  bool requestInit(const QString& repositoryPath, const QString& password);

  // Data requests, accepted at any time and served while the worker is idle. Each returns its
  // ticket; a newer post of the same kind replaces one not yet served. Snapshot ids and paths
  // are the engine's bytes.
  uint64_t requestListFiles(const std::string& snapshotId);
  uint64_t requestCompare(const std::string& firstId, const std::string& secondId);
  uint64_t requestOpenFileVersion(const std::string& snapshotId, const std::string& path,
                                  uint64_t size);
  void setFileOpener(FileOpener opener);

  // Cached lists and the summary: copies taken under their locks.
  std::vector<SnapshotInfo> snapshots() const;
  // Goes up each time the snapshot list is replaced: a page reloads its rows when it differs
  // from the value of its last load.
  uint64_t snapshotsVersion() const;
  // Asks the idle worker whether the repository's snapshot folder changed since the list was
  // loaded (another client's backup, re-tag or forget) and, when it did, to load the list
  // again. Returns at once: the folder is read on the worker, never on the caller's thread.
  void requestSnapshotFolderCheck();
  QList<AuditEntry> auditEntries() const;
  std::vector<SnapshotFileInfo> snapshotFiles() const;
  FileListResult snapshotFilesResult() const;
  OpenVersionResult openVersionResult() const;
  CompareListing compareResultA() const;
  CompareListing compareResultB() const;
  // The compare of `ticket` is closed: the service drops both its listings, and a listing of
  // it still being made is dropped when it is done.
  void releaseCompare(uint64_t ticket);
  StatusSummary statusSummary() const;

  // Why the settings database found at start-up could not be used as it was (ConfigStore's
  // problem()); the window says so once, before it decides on the setup wizard.
  std::optional<StoreProblem> settingsProblem() const { return store_.problem(); }

  // Synchronous operations on the calling (GUI) thread.
  bool loadSettings(AppSettings& settings);
  // Stores the settings (ConfigStore::saveSettings). What the save changed reaches the worker
  // at once: a new interval moves the next backup and the ready line, a new repository or
  // password has the snapshot list, the statistics and the activity loaded again.
  bool saveSettings(const AppSettings& settings);
  void initSearchIndex();
  SearchResults searchFiles(const SearchQuery& query);
  IndexStatus searchIndexStats();
  std::vector<FileHistoryEntry> fileHistory(int64_t fileId);
  bool isMounted();
  bool mountSnapshot(const std::string& snapshotId, const std::string& pathInSnapshot);
  bool unmountSnapshot();
  // What the last mount left for the window: the folder it mounted (empty after a failure or
  // before any mount) and why it failed (empty after a success), UTF-8; a listed snapshot found
  // gone gives kSnapshotChangedOutside, with the list loaded again.
  std::string lastMountFolder() const;
  std::string lastMountError() const;
  // Stores the snapshot again with `tags`. The engine gives it a new id, which comes back on
  // success, so a caller holding the old id can follow the snapshot; the failure carries the
  // engine's error (a live lock, an unknown id), or kSnapshotChangedOutside when the listed
  // snapshot is gone, the list then loaded again. Once the tags are changed the call succeeds,
  // whatever the listing after it does, and the worker refreshes the search index when it is
  // next idle.
  ResticResult<std::string> setSnapshotTags(const std::string& snapshotId,
                                            const std::vector<std::string>& tags);

 private:
  // What the worker and the synchronous operations need to reach the repository: the
  // configuration copy, and the settings it came from.
  struct Context {
    RepositoryConfig config;
    AppSettings settings;
  };

  // Status block.
  void setStatus(int state, int percent, const char* message);
  int currentState() const;
  void ensureCredentialVault();
  std::shared_ptr<ResticCredentialVault> vault();

  // Worker (TaskServiceWorker.cpp).
  void workerLoop();
  void idlePass();
  void refreshingPass();
  void jobPass(int job);
  TaskWork buildWork(int job, const Context& context);
  void chainedIndexRefresh(const AppSettings& settings);
  void computeNextBackup();
  // The next slot from the saved interval (none when manual), and the ready line with it.
  void applySavedSchedule();
  void waitForWork();
  void wakeWorker();
  // A job is queued or running (under requestLock_, taken here).
  bool jobPendingOrActive() const;
  // Takes `job` as the worker's own, or the pending request that got in first.
  int takeJob(int scheduledJob);

  // Requests (TaskServiceRequests.cpp).
  bool postJob(TaskState job);
  uint64_t postDataRequest(DataRequestKind kind, std::string first, std::string second,
                           uint64_t size);
  void processDataRequest();
  // Restores the one file into a private folder; the path to hand to the opener.
  QString openFileVersion(const Context& context, const std::string& snapshotId,
                          const std::string& path);
  // GUI thread: gives the restored file to the opener and records how that went.
  void handOverFileVersion(uint64_t ticket, const QString& localPath);
  // Loads the settings and points the shared configuration at the stored repository; stores
  // the password in the vault. nullopt when no repository path is stored.
  std::optional<Context> loadContext();
  std::shared_ptr<sqlite3> searchDatabase();
  // The search database for a refresh (worker thread): the open one when its file passes the
  // quick check, else a new one in its place (the damaged file is moved aside), also when it
  // could not be opened before. Null without a data folder or when a new one fails too.
  std::shared_ptr<sqlite3> soundSearchDatabase();

  // Caches (TaskServiceCaches.cpp).
  struct RepositoryListing {
    std::vector<SnapshotInfo> snapshots;
    std::optional<RepositoryStats> stats;  // nullopt when the statistics failed
  };
  // The stored repository's snapshots and statistics from one opening of it; nullopt when no
  // repository or password is stored or the listing failed.
  std::optional<RepositoryListing> listRepository();
  void refreshAllCaches();
  // The snapshot list replaced, with the snapshot folder's names as they were read before the
  // listing (nullopt: they could not be read).
  void replaceSnapshotCache(std::vector<SnapshotInfo> snapshots,
                            std::optional<std::vector<std::string>> folderNames);
  // The list loaded again on the calling thread, after a change made or found there; false
  // (the cache as it was) when the listing failed.
  bool relistSnapshots(const Context& context);
  // Whether `id` is a snapshot of the cached list whose file is gone from the repository's
  // snapshot folder, while that folder itself is there (an unplugged disk is not a change).
  bool listedSnapshotGone(const Context& context, const std::string& id);
  // Worker: a data request that met a gone snapshot reloads the caches and reports Gone.
  DataResultStatus failureStatus(const std::optional<Context>& context, const std::string& id);
  // The names of the stored repository's snapshot files, sorted; nullopt without a repository
  // or when its snapshot folder cannot be read.
  std::optional<std::vector<std::string>> storedSnapshotFileNames();
  // Worker: compares the snapshot folder's names with those of the last listing.
  void checkSnapshotFolder();
  void publishFileList(uint64_t ticket, DataResultStatus status,
                       std::vector<SnapshotFileInfo> files);
  // Whether the compare of `ticket` is still wanted (neither replaced nor released).
  bool compareWanted(uint64_t ticket);
  void publishCompareListing(int which, uint64_t ticket,
                             std::shared_ptr<const CompactFileList> files,
                             DataResultStatus failure = DataResultStatus::Failed);

  const Clock clock_;

  // 1. Status block, under statusLock_.
  mutable std::mutex statusLock_;
  int state_ = 0;
  std::atomic<int> percent_{0};
  StatusSink::Buffer message_{};
  StatusSink sink_{statusLock_, message_};
  std::atomic<bool> cancel_{false};
  QDateTime displayedNextBackup_;
  QDateTime stateSince_;

  // 2. Worker and its wake-up, under waitLock_.
  std::thread worker_;
  std::condition_variable wake_;
  std::mutex waitLock_;
  bool wakePending_ = false;
  std::atomic<bool> running_{true};

  // 3. Pending job and its arguments, under requestLock_. `jobActive_` is set when the worker
  // takes a job and cleared when it is idle again, so a request is refused from its post to
  // the job's end.
  mutable std::mutex requestLock_;
  int pendingJob_ = 0;
  bool jobActive_ = true;  // the start-up refresh counts as busy
  QString restoreSnapshotId_;
  QString restoreTarget_;
  QString restoreOverwrite_;
  bool restoreDryRun_ = false;
  QString initPath_;
  QString initPassword_;

  // 4. Schedule, worker thread only after construction.
  int backupIntervalHours_ = 0;
  QDateTime nextBackup_;
  QDateTime lastForgetRun_;
  // Why the last job's activity could not be recorded; empty when it was. Worker thread only.
  std::string unrecordedLine_;
  // Set when the snapshot list changed outside a job (a tag change): the idle worker refreshes
  // the search index.
  std::atomic<bool> indexRefreshWanted_{false};
  // Set by a save that changed the backup interval: the idle worker computes the next slot and
  // the ready line from the saved interval.
  std::atomic<bool> scheduleChanged_{false};
  // Set by a save that changed the repository or its password: the idle worker lists the
  // repository again, as at start.
  std::atomic<bool> listingStale_{false};
  // Set by requestSnapshotFolderCheck: the idle worker compares the snapshot folder's names.
  std::atomic<bool> folderCheckWanted_{false};

  // 5. Owned objects.
  std::shared_ptr<ResticCredentialVault> vault_;       // under requestLock_ until created
  std::shared_ptr<RepositoryConfig> sharedConfig_;     // rewritten and copied under requestLock_
  ConfigStore store_;
  SnapshotMount mount_;
  std::string lastMountFolder_;                        // GUI thread only
  std::string lastMountError_;                         // GUI thread only
  std::shared_ptr<sqlite3> searchDb_;                  // under requestLock_
  std::filesystem::path searchDbPath_;                 // under requestLock_; empty until opened
  std::vector<std::string> privateFolders_;            // worker thread only

  // 6. Cached lists, under cacheLock_.
  mutable std::mutex cacheLock_;
  std::vector<SnapshotInfo> snapshotCache_;
  uint64_t snapshotsVersion_ = 0;
  // The snapshot folder's names as they were when snapshotCache_ was listed; nullopt when they
  // could not be read (or nothing was listed yet).
  std::optional<std::vector<std::string>> listedFolderNames_;
  QList<AuditEntry> auditCache_;
  FileListResult filesResult_;
  CompareListing compareA_;
  CompareListing compareB_;
  OpenVersionResult openResult_;

  // 7. Summary, under summaryLock_.
  mutable std::mutex summaryLock_;
  StatusSummary summary_;

  // 8. Data-request slots, one per kind, under dataLock_.
  struct DataRequest {
    uint64_t ticket = 0;  // 0: none pending
    std::string first;
    std::string second;
    uint64_t size = 0;
  };
  std::mutex dataLock_;
  std::array<DataRequest, 4> dataRequests_{};
  std::atomic<uint64_t> nextTicket_{0};

  FileOpener opener_;  // GUI thread only
};

}  // namespace brimlow
