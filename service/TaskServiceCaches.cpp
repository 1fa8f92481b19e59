// The cached lists the pages copy on their polls, the status summary, and how the worker
// refills them after every job.

#include <algorithm>
#include <map>
#include <stdexcept>

#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/RepositoryFileNames.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "platform/FileSystem.h"
#include "platform/Time.h"
#include "service/RepositoryCredential.h"
#include "service/SecretText.h"
#include "service/TaskService.h"

namespace brimlow {

namespace {

constexpr int kAuditRows = 200;

// summary.<key> of a snapshot document: 0 when absent, the integer part of a floating value.
uint64_t summaryCount(const nlohmann::json& document, const char* key) {
  if (!document.is_object()) return 0;
  const auto summary = document.find("summary");
  if (summary == document.end() || !summary->is_object()) return 0;
  const auto value = summary->find(key);
  if (value == summary->end()) return 0;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) return uint64_t(std::max<int64_t>(0, value->get<int64_t>()));
  if (value->is_number_float()) {
    const double d = value->get<double>();
    return d > 0 && d < 1.8e19 ? uint64_t(d) : 0;
  }
  throw std::runtime_error(std::string("summary value ") + key + " is not a number");
}

// The names of the snapshot files in a repository (object ids only, as a listing takes them),
// sorted; nullopt when the folder cannot be read. Names alone, no contents: another client's
// re-tag writes a new name and removes the old one, a backup adds one, a forget removes some,
// so the names tell every change, on a network mount too, where a folder's time may be coarse
// or cached.
std::optional<std::vector<std::string>> snapshotFileNames(const std::string& repositoryPath) {
  auto listed = listFolder(snapshotsFolder(repositoryPath), "Failed to list snapshots", nullptr,
                           Links::Follow);
  if (!listed.ok) return std::nullopt;
  std::vector<std::string> names;
  for (platform::FolderEntry& entry : listed.value)
    if (entry.type == platform::FileType::Regular && isObjectId(entry.name))
      names.push_back(std::move(entry.name));
  std::sort(names.begin(), names.end());
  return names;
}

// Orders snapshots by their instants; a time that cannot be read sorts before every other.
bool newer(const std::optional<int64_t>& candidate, const std::optional<int64_t>& best) {
  if (!candidate) return false;
  return !best || *candidate > *best;
}

}  // namespace

QString formatBytes(uint64_t bytes) {
  const double x = double(bytes);
  if (x >= 1073741824.0) return QString::number(x / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
  if (x >= 1048576.0) return QString::number(x / 1048576.0, 'f', 1) + QStringLiteral(" MB");
  return QString::number(x / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

std::optional<int64_t> snapshotInstant(const std::string& time) {
  // With its fraction: two backups within one second still need an order.
  const std::optional<struct timespec> moment = platform::parseRfc3339(time);
  if (!moment) return std::nullopt;
  return static_cast<int64_t>(moment->tv_sec) * 1000000000 + moment->tv_nsec;
}

StatusSummary computeStatusSummary(const std::vector<SnapshotInfo>& snapshots,
                                   const std::optional<RepositoryStats>& stats) {
  StatusSummary summary;
  if (snapshots.empty()) return summary;
  summary.valid = true;
  summary.snapshotCount = QString::number(snapshots.size());

  struct Latest {
    const SnapshotInfo* snapshot = nullptr;
    std::optional<int64_t> instant;
  };
  std::map<std::string, Latest> perSource;
  Latest newest;
  uint64_t originalTotal = 0;
  for (const SnapshotInfo& snapshot : snapshots) {
    const std::optional<int64_t> instant = snapshotInstant(snapshot.time);
    Latest& latest = perSource[snapshot.paths.empty() ? snapshot.hostname : snapshot.paths];
    if (!latest.snapshot || newer(instant, latest.instant)) latest = {&snapshot, instant};
    if (!newest.snapshot || newer(instant, newest.instant)) newest = {&snapshot, instant};
    originalTotal += summaryCount(snapshot.document, "total_bytes_processed");
  }
  uint64_t files = 0;
  for (const auto& [key, latest] : perSource) {
    files += summaryCount(latest.snapshot->document, "total_files_processed");
  }
  summary.fileCount = QString::number(files);
  summary.lastBackup = QString::fromUtf8(newest.snapshot->time.substr(0, 19));
  if (stats) {
    summary.originalSize = formatBytes(originalTotal);
    summary.storedSize = formatBytes(stats->packBytes);
    summary.savedSize = stats->packBytes < originalTotal
                            ? formatBytes(originalTotal - stats->packBytes)
                            : QStringLiteral("0 B");
  }
  return summary;
}

std::vector<SnapshotInfo> TaskService::snapshots() const {
  std::lock_guard<std::mutex> guard(cacheLock_);
  return snapshotCache_;
}

uint64_t TaskService::snapshotsVersion() const {
  std::lock_guard<std::mutex> guard(cacheLock_);
  return snapshotsVersion_;
}

void TaskService::requestSnapshotFolderCheck() {
  folderCheckWanted_ = true;
  wakeWorker();
}

void TaskService::replaceSnapshotCache(std::vector<SnapshotInfo> snapshots,
                                       std::optional<std::vector<std::string>> folderNames) {
  std::lock_guard<std::mutex> guard(cacheLock_);
  snapshotCache_ = std::move(snapshots);
  listedFolderNames_ = std::move(folderNames);
  ++snapshotsVersion_;
}

bool TaskService::relistSnapshots(const Context& context) {
  std::optional<std::vector<std::string>> names = snapshotFileNames(context.config.repositoryPath);
  auto listed = ResticRepositoryAccessor(vault()).listSnapshots(context.config);
  if (!listed.ok) return false;
  replaceSnapshotCache(std::move(listed.value), std::move(names));
  return true;
}

bool TaskService::listedSnapshotGone(const Context& context, const std::string& id) {
  if (!isObjectId(id)) return false;  // the id becomes a file name below
  {
    std::lock_guard<std::mutex> guard(cacheLock_);
    if (std::none_of(snapshotCache_.begin(), snapshotCache_.end(),
                     [&](const SnapshotInfo& s) { return s.id == id; }))
      return false;
  }
  const std::string& repository = context.config.repositoryPath;
  const std::string folder = snapshotsFolder(repository);
  platform::FileSystem& files = platform::FileSystem::real();
  platform::FileStatus info;
  if (files.stat(folder, &info) != 0 || info.type() != platform::FileType::Folder) return false;
  return platform::isNotFound(files.lstat(snapshotFilePath(repository, id), &info));
}

DataResultStatus TaskService::failureStatus(const std::optional<Context>& context,
                                            const std::string& id) {
  if (!context || !listedSnapshotGone(*context, id)) return DataResultStatus::Failed;
  refreshAllCaches();
  return DataResultStatus::Gone;
}

std::optional<std::vector<std::string>> TaskService::storedSnapshotFileNames() {
  AppSettings settings;
  store_.loadSettings(settings);
  wipeSecret(settings.password);
  if (settings.repoPath.isEmpty()) return std::nullopt;
  return snapshotFileNames(repositoryConfig(settings.repoPath).repositoryPath);
}

void TaskService::checkSnapshotFolder() {
  const std::optional<std::vector<std::string>> names = storedSnapshotFileNames();
  // A folder that cannot be read now (the disk unplugged) tells nothing: a listing would fail
  // and empty the list the pages still show.
  if (!names) return;
  {
    std::lock_guard<std::mutex> guard(cacheLock_);
    if (listedFolderNames_ == names) return;
  }
  refreshAllCaches();
}

QList<AuditEntry> TaskService::auditEntries() const {
  std::lock_guard<std::mutex> guard(cacheLock_);
  return auditCache_;
}

std::vector<SnapshotFileInfo> TaskService::snapshotFiles() const {
  std::lock_guard<std::mutex> guard(cacheLock_);
  return filesResult_.files;
}

FileListResult TaskService::snapshotFilesResult() const {
  std::lock_guard<std::mutex> guard(cacheLock_);
  return filesResult_;
}

OpenVersionResult TaskService::openVersionResult() const {
  std::lock_guard<std::mutex> guard(cacheLock_);
  return openResult_;
}

CompareListing TaskService::compareResultA() const {
  std::lock_guard<std::mutex> guard(cacheLock_);
  return compareA_;
}

CompareListing TaskService::compareResultB() const {
  std::lock_guard<std::mutex> guard(cacheLock_);
  return compareB_;
}

void TaskService::releaseCompare(uint64_t ticket) {
  std::lock_guard<std::mutex> guard(cacheLock_);
  if (compareA_.ticket != ticket) return;
  compareA_ = CompareListing{};
  compareB_ = CompareListing{};
}

StatusSummary TaskService::statusSummary() const {
  std::lock_guard<std::mutex> guard(summaryLock_);
  return summary_;
}

void TaskService::publishFileList(uint64_t ticket, DataResultStatus status,
                                  std::vector<SnapshotFileInfo> files) {
  std::lock_guard<std::mutex> guard(cacheLock_);
  // A newer post has replaced the request this result answers: drop it.
  if (filesResult_.ticket != ticket) return;
  filesResult_.status = status;
  filesResult_.files =
      status == DataResultStatus::Delivered ? std::move(files) : std::vector<SnapshotFileInfo>{};
}

bool TaskService::compareWanted(uint64_t ticket) {
  std::lock_guard<std::mutex> guard(cacheLock_);
  return compareA_.ticket == ticket;
}

void TaskService::publishCompareListing(int which, uint64_t ticket,
                                        std::shared_ptr<const CompactFileList> files,
                                        DataResultStatus failure) {
  std::shared_ptr<const CompactFileList> dropped;  // freed outside the lock
  std::lock_guard<std::mutex> guard(cacheLock_);
  CompareListing& target = which == 0 ? compareA_ : compareB_;
  if (target.ticket != ticket) {
    dropped = std::move(files);
    return;
  }
  target.status = files ? DataResultStatus::Delivered : failure;
  target.files = std::move(files);
}

std::optional<TaskService::RepositoryListing> TaskService::listRepository() {
  try {
    const std::optional<Context> context = loadContext();
    if (!context || context->settings.password.isEmpty()) return std::nullopt;
    // One opening serves both calls: unlocking the key is most of what a refresh costs.
    auto repository = ResticRepositoryAccessor(vault()).openRepository(
        context->config, ResticRepository::OpenPurpose::Read);
    if (!repository.ok) return std::nullopt;
    auto listed = repository.value.listSnapshots();
    if (!listed.ok) return std::nullopt;
    RepositoryListing listing{std::move(listed.value), std::nullopt};
    if (!listing.snapshots.empty()) {
      auto stats = repository.value.getRepositoryStats();
      if (stats.ok) listing.stats = stats.value;
    }
    return listing;
  } catch (const std::exception& e) {
    Logger::instance().log("TaskService", LogWarning, "listSnapshots error: %s", e.what());
    return std::nullopt;
  }
}

void TaskService::refreshAllCaches() {
  try {
    // The names before the listing: a change made between the two shows at the next check.
    std::optional<std::vector<std::string>> names = storedSnapshotFileNames();
    std::optional<RepositoryListing> listed = listRepository();
    replaceSnapshotCache(listed ? listed->snapshots : std::vector<SnapshotInfo>{},
                         std::move(names));
    QList<AuditEntry> rows = store_.auditEntries(kAuditRows);
    {
      std::lock_guard<std::mutex> guard(cacheLock_);
      auditCache_ = std::move(rows);
    }
    // Without a listing the figures shown stay as they were; a listing of no snapshots is a
    // real answer and clears them.
    if (!listed) return;
    StatusSummary summary = computeStatusSummary(listed->snapshots, listed->stats);
    std::lock_guard<std::mutex> guard(summaryLock_);
    summary_ = std::move(summary);
  } catch (const std::exception& e) {
    Logger::instance().log("TaskService", LogWarning, "refreshAllCaches error: %s", e.what());
  }
}

}  // namespace brimlow
