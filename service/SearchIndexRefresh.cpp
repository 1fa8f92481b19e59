// Bringing the search index in step with the repository: one snapshot at a time, each in one
// transaction, on the task service's worker. A snapshot's entries are written as the engine's
// walk reads them, so the refresh holds one path of folders, never a whole listing: its memory
// does not grow with the snapshot's file count.

#include <optional>
#include <string_view>
#include <unordered_set>

#include <QString>

#include "backup/RepoLock.h"
#include "core/Logger.h"
#include "core/NodeName.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "service/SearchIndex.h"
#include "service/SearchIndexStatement.h"
#include "service/SearchIndexTransaction.h"

namespace brimlow::SearchIndex {
namespace {

constexpr const char* kCategory = "SearchIndex";

std::string shortId(const std::string& id) { return id.substr(0, 8); }

ResticError notOpen() { return ResticError(IoError, "Search index not open", ""); }

// The name lower-cased the way the searches lower-case what the user types (Qt's Unicode
// lower case). Bytes that are not UTF-8 stay as they are, so such a name is still stored under
// its own bytes and found by the text around them.
std::string lowerName(std::string_view name) {
  std::string lowered;
  lowered.reserve(name.size());
  size_t pos = 0;
  while (pos < name.size()) {
    size_t end = pos;
    bool ascii = true;
    while (end < name.size()) {
      const size_t length = utf8SequenceLength(name, end);
      if (length == 0) break;
      ascii = ascii && length == 1;
      end += length;
    }
    const std::string_view run = name.substr(pos, end - pos);
    if (ascii) {
      for (char c : run) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    } else {
      const QByteArray utf8 =
          QString::fromUtf8(run.data(), static_cast<qsizetype>(run.size())).toLower().toUtf8();
      lowered.append(utf8.constData(), static_cast<size_t>(utf8.size()));
    }
    if (end < name.size()) lowered += name[end++];  // one byte that begins no sequence
    pos = end;
  }
  return lowered;
}

// The last component of a snapshot path; the whole path when it ends in "/".
std::string_view lastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? path : name;
}

// The statements that write one snapshot's entries, prepared once per snapshot.
class SnapshotWriter {
 public:
  SnapshotWriter(sqlite3* db, int64_t snapshotRow)
      : db_(db),
        snapshotRow_(snapshotRow),
        findPath_(db, "SELECT id FROM paths WHERE full_path=?1"),
        findName_(db, "SELECT id FROM files WHERE file_name=?1"),
        addName_(db, "INSERT INTO files (file_name) VALUES (?1)"),
        addPath_(db, "INSERT INTO paths (file_id, full_path) VALUES (?1, ?2)"),
        addEntry_(db,
                  "INSERT INTO snapshot_files (snapshot_id, path_id, size) VALUES (?1, ?2, ?3)"
                  " ON CONFLICT DO NOTHING") {}

  bool prepared() const {
    return findPath_.prepared() && findName_.prepared() && addName_.prepared() &&
           addPath_.prepared() && addEntry_.prepared();
  }

  // Most paths of a new snapshot were in the one before it, so the path is looked up first and
  // the name is only touched for a path not seen yet.
  bool add(const std::string& path, uint64_t size) {
    int64_t pathId;
    if (!lookUp(findPath_, path, &pathId)) return false;
    if (pathId == 0) {
      const std::string name = lowerName(lastComponent(path));
      int64_t nameId;
      if (!lookUp(findName_, name, &nameId)) return false;
      if (nameId == 0) {
        addName_.reset();
        if (!addName_.bindText(1, name) || !addName_.run()) return false;
        nameId = sqlite3_last_insert_rowid(db_);
      }
      addPath_.reset();
      if (!addPath_.bindInt(1, nameId) || !addPath_.bindText(2, path) || !addPath_.run())
        return false;
      pathId = sqlite3_last_insert_rowid(db_);
    }
    addEntry_.reset();
    return addEntry_.bindInt(1, snapshotRow_) && addEntry_.bindInt(2, pathId) &&
           addEntry_.bindInt(3, size) && addEntry_.run();
  }

 private:
  // *id is the row's id, or 0 when there is no such row; false on a database error.
  static bool lookUp(SearchIndexStatement& query, const std::string& key, int64_t* id) {
    query.reset();
    if (!query.bindText(1, key)) return false;
    const int rc = query.step();
    *id = rc == SQLITE_ROW ? query.columnInt(0) : 0;
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  }

  sqlite3* db_;
  int64_t snapshotRow_;
  SearchIndexStatement findPath_, findName_, addName_, addPath_, addEntry_;
};

ResticResult<bool> isIndexed(sqlite3* db, const std::string& snapshotId) {
  SearchIndexStatement query(
      db, "SELECT index_status FROM snapshots WHERE snapshot_id=?1 AND index_status=2");
  if (!query.bindText(1, snapshotId)) return searchDatabaseError(db, "read snapshot");
  const int rc = query.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return searchDatabaseError(db, "read snapshot");
  return rc == SQLITE_ROW;
}

// Writes the snapshot's rows inside the caller's transaction; the value is the entry count.
ResticResult<size_t> insertSnapshotFiles(sqlite3* db, const ResticRepository& repository,
                                         const SnapshotInfo& snapshot) {
  // The time as the instant it names, its zone offset applied; 0 when it cannot be read.
  const int64_t time = parseLockTime(snapshot.time).value_or(0);
  SearchIndexStatement addSnapshot(
      db,
      "INSERT INTO snapshots (snapshot_id, snapshot_time, indexed_at, index_status)"
      " VALUES (?1, ?2, strftime('%s','now'), 1)");
  if (!addSnapshot.bindText(1, snapshot.id) || !addSnapshot.bindInt(2, time) ||
      !addSnapshot.run()) {
    return searchDatabaseError(db, "insert snapshot");
  }
  const int64_t snapshotRow = sqlite3_last_insert_rowid(db);

  SnapshotWriter writer(db, snapshotRow);
  if (!writer.prepared()) return searchDatabaseError(db, "prepare file inserts");
  // Each entry is written as the walk reads it: the refresh holds one path of folders, never a
  // whole listing. Paths, types and sizes are all the index keeps; folders are not rows.
  size_t count = 0;
  VoidResult walked = repository.visitSnapshotFiles(
      snapshot.id, {},
      [&](SnapshotFileInfo& entry) -> VoidResult {
        if (entry.type == "dir") return VoidResult::success();
        if (!writer.add(entry.path, entry.size)) return searchDatabaseError(db, "insert file");
        ++count;
        return VoidResult::success();
      },
      ResticRepository::ListedFields::PathTypeSize);
  if (!walked.ok) return walked.error;

  SearchIndexStatement complete(db, "UPDATE snapshots SET index_status=2 WHERE id=?1");
  if (!complete.bindInt(1, snapshotRow) || !complete.run())
    return searchDatabaseError(db, "complete snapshot");
  return count;
}

ResticResult<std::unordered_set<std::string>> indexedSnapshots(sqlite3* db) {
  SearchIndexStatement query(db, "SELECT snapshot_id FROM snapshots WHERE index_status=2");
  std::unordered_set<std::string> ids;
  int rc;
  while ((rc = query.step()) == SQLITE_ROW) ids.insert(query.columnText(0));
  if (rc != SQLITE_DONE) return searchDatabaseError(db, "read snapshots");
  return ids;
}

// The message of a per-snapshot failure names the snapshot, since the refresh goes on after it
// and only the first failure is reported.
ResticError forSnapshot(const char* what, const std::string& id, const ResticError& error) {
  return ResticError(error.code, std::string(what) + " " + shortId(id) + ": " + error.message,
                     error.detail);
}

}  // namespace

ResticResult<size_t> indexSnapshot(sqlite3* db, const ResticRepository& repository,
                                   const SnapshotInfo& snapshot) {
  if (!db) return notOpen();
  const ResticResult<bool> indexed = isIndexed(db, snapshot.id);
  if (!indexed.ok) return forwardError<size_t>(indexed);
  if (indexed.value) {
    Logger::instance().log(kCategory, LogInfo, "[SearchIndex] Snapshot %s already indexed, skip",
                           shortId(snapshot.id).c_str());
    return size_t{0};
  }
  Logger::instance().log(kCategory, LogInfo, "[SearchIndex] Indexing snapshot %s",
                         shortId(snapshot.id).c_str());

  // The transaction stays open while the trees are read; searches on this connection see the
  // snapshot's rows only once it is complete (index_status 2), and a failure anywhere rolls the
  // whole snapshot back.
  SearchIndexTransaction transaction(db);
  if (!transaction.begun()) return searchDatabaseError(db, "begin");
  ResticResult<size_t> written = insertSnapshotFiles(db, repository, snapshot);
  ResticError error;
  if (written.ok && !transaction.commit(&error)) written = error;
  if (!written.ok) {
    Logger::instance().log(kCategory, LogWarning, "[SearchIndex] Snapshot %s not indexed: %s %s",
                           shortId(snapshot.id).c_str(), written.error.message.c_str(),
                           written.error.detail.c_str());
    return written;  // the transaction's guard rolls everything back
  }
  Logger::instance().log(kCategory, LogInfo, "[SearchIndex] Snapshot %s indexed: %zu files",
                         shortId(snapshot.id).c_str(), written.value);
  return written;
}

VoidResult removeSnapshot(sqlite3* db, const std::string& snapshotId) {
  if (!db) return notOpen();
  Logger::instance().log(kCategory, LogInfo, "[SearchIndex] Removing snapshot %s",
                         shortId(snapshotId).c_str());
  SearchIndexTransaction transaction(db);
  if (!transaction.begun()) return searchDatabaseError(db, "begin");

  SearchIndexStatement find(db, "SELECT id FROM snapshots WHERE snapshot_id=?1");
  if (!find.bindText(1, snapshotId)) return searchDatabaseError(db, "find snapshot");
  const int rc = find.step();
  if (rc == SQLITE_DONE) return VoidResult::success();  // not indexed: nothing to remove
  if (rc != SQLITE_ROW) return searchDatabaseError(db, "find snapshot");
  const int64_t row = find.columnInt(0);
  find.reset();

  // Its entries go first, then every path and name no other snapshot holds (the trigger takes
  // the names out of the full-text table), then the snapshot's row.
  SearchIndexStatement entries(db, "DELETE FROM snapshot_files WHERE snapshot_id=?1");
  if (!entries.bindInt(1, row) || !entries.run()) return searchDatabaseError(db, "remove entries");
  ResticError error;
  if (!execSearchSql(db,
                     "DELETE FROM paths WHERE NOT EXISTS"
                     " (SELECT 1 FROM snapshot_files sf WHERE sf.path_id = paths.id);"
                     "DELETE FROM files WHERE NOT EXISTS"
                     " (SELECT 1 FROM paths p WHERE p.file_id = files.id);",
                     &error)) {
    return error;
  }
  SearchIndexStatement snapshotRow(db, "DELETE FROM snapshots WHERE id=?1");
  if (!snapshotRow.bindInt(1, row) || !snapshotRow.run())
    return searchDatabaseError(db, "remove snapshot");
  if (!transaction.commit(&error)) return error;
  return VoidResult::success();
}

ResticResult<SearchRefreshReport> refresh(sqlite3* db,
                                          std::shared_ptr<const ResticCredentialVault> vault,
                                          const RepositoryConfig& config) {
  if (!db) return notOpen();
  Logger& log = Logger::instance();
  log.log(kCategory, LogInfo, "[SearchIndex] Refresh started");

  // One open for the whole refresh: the key derivation and the index load cost more than
  // listing a snapshot's files, so opening per snapshot would double the cost of each.
  ResticResult<ResticRepository> opened =
      ResticRepositoryAccessor(std::move(vault))
          .openRepository(config, ResticRepository::OpenPurpose::Read);
  ResticResult<std::vector<SnapshotInfo>> listed =
      opened.ok ? opened.value.listSnapshots() : forwardError<std::vector<SnapshotInfo>>(opened);
  if (!listed.ok) {
    log.log(kCategory, LogWarning, "[SearchIndex] Refresh: listSnapshots failed: %s",
            listed.error.message.c_str());
    return forwardError<SearchRefreshReport>(listed);
  }
  const ResticResult<std::unordered_set<std::string>> cached = indexedSnapshots(db);
  if (!cached.ok) return forwardError<SearchRefreshReport>(cached);

  std::unordered_set<std::string> inRepository;
  std::vector<const SnapshotInfo*> added;
  for (const SnapshotInfo& snapshot : listed.value) {
    if (inRepository.insert(snapshot.id).second && !cached.value.count(snapshot.id))
      added.push_back(&snapshot);
  }
  std::vector<std::string> deleted;
  for (const std::string& id : cached.value) {
    if (!inRepository.count(id)) deleted.push_back(id);
  }

  SearchRefreshReport report;
  report.repositorySnapshots = inRepository.size();
  report.cachedSnapshots = cached.value.size();
  log.log(kCategory, LogInfo,
          "[SearchIndex] Repository snapshots=%zu, cached=%zu, new=%zu, deleted=%zu",
          inRepository.size(), cached.value.size(), added.size(), deleted.size());

  std::optional<ResticError> firstFailure;
  for (const std::string& id : deleted) {
    const VoidResult removed = removeSnapshot(db, id);
    if (removed.ok) {
      ++report.removedSnapshots;
    } else {
      log.log(kCategory, LogWarning, "[SearchIndex] Failed to remove snapshot: %s", id.c_str());
      if (!firstFailure) firstFailure = forSnapshot("Failed to remove snapshot", id, removed.error);
    }
  }
  for (const SnapshotInfo* snapshot : added) {
    const ResticResult<size_t> indexed = indexSnapshot(db, opened.value, *snapshot);
    if (indexed.ok) {
      ++report.indexedSnapshots;
      report.indexedFiles += indexed.value;
    } else {
      log.log(kCategory, LogWarning, "[SearchIndex] Failed to index snapshot: %s",
              snapshot->id.c_str());
      if (!firstFailure)
        firstFailure = forSnapshot("Failed to index snapshot", snapshot->id, indexed.error);
    }
  }
  log.log(kCategory, LogInfo, "[SearchIndex] Refresh completed, indexed=%zu snapshots",
          inRepository.size());
  if (firstFailure) return *firstFailure;
  return report;
}

}  // namespace brimlow::SearchIndex
