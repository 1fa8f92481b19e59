// The search database's file, connection and schema.

#include <filesystem>
#include <memory>

#include "core/Logger.h"
#include "service/DatabaseFiles.h"
#include "service/SearchIndex.h"
#include "service/SearchIndexStatement.h"
#include "service/SearchIndexTransaction.h"

namespace brimlow::SearchIndex {
namespace {

constexpr const char* kCategory = "SearchIndex";

// One row per distinct lower-cased name and one per distinct path; a snapshot refers to its
// paths by id. Twenty snapshots of one folder share almost every path, so each (snapshot, path)
// costs a few bytes instead of the path's text, and the file stays well below the size of the
// plain list of its paths.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS snapshots ("
    "id INTEGER PRIMARY KEY,"
    "snapshot_id TEXT NOT NULL UNIQUE,"
    "snapshot_time INTEGER NOT NULL DEFAULT 0,"
    "indexed_at INTEGER,"
    "index_status INTEGER NOT NULL DEFAULT 0"
    ");"
    "CREATE TABLE IF NOT EXISTS files ("
    "id INTEGER PRIMARY KEY,"
    "file_name TEXT NOT NULL UNIQUE"
    ");"
    "CREATE TABLE IF NOT EXISTS paths ("
    "id INTEGER PRIMARY KEY,"
    "file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,"
    "full_path TEXT NOT NULL UNIQUE"
    ");"
    "CREATE TABLE IF NOT EXISTS snapshot_files ("
    "snapshot_id INTEGER NOT NULL REFERENCES snapshots(id) ON DELETE CASCADE,"
    "path_id INTEGER NOT NULL REFERENCES paths(id) ON DELETE CASCADE,"
    "size INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY(snapshot_id, path_id)"
    ") WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS idx_paths_file ON paths(file_id);"
    "CREATE INDEX IF NOT EXISTS idx_sf_path ON snapshot_files(path_id);"
    "PRAGMA user_version = 1;";

constexpr const char* kCreateFts =
    "CREATE VIRTUAL TABLE IF NOT EXISTS files_fts USING fts5(  file_name, tokenize='trigram')";

// files_fts is an ordinary FTS5 table (it keeps its own copy of the names), so rows leave it by
// a plain DELETE; the 'delete' command exists only for external-content tables and fails here.
constexpr const char* kTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS files_ai AFTER INSERT ON files BEGIN "
    "  INSERT INTO files_fts(rowid, file_name) VALUES (new.id, new.file_name); END;",
    "CREATE TRIGGER IF NOT EXISTS files_ad AFTER DELETE ON files BEGIN "
    "  DELETE FROM files_fts WHERE rowid = old.id; END;",
    "CREATE TRIGGER IF NOT EXISTS files_au AFTER UPDATE ON files BEGIN "
    "  DELETE FROM files_fts WHERE rowid = old.id; "
    "  INSERT INTO files_fts(rowid, file_name) VALUES (new.id, new.file_name); END;",
};

}  // namespace

SearchDatabase open(const std::filesystem::path& path) {
  // SQLite gives the -wal and -shm files the database file's mode, so making the database file
  // the owner's alone before SQLite first opens it covers all three; files left by an earlier
  // run with a wider mode are narrowed.
  makeDatabasePrivate(path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  if (rc != SQLITE_OK) {
    Logger::instance().log(kCategory, LogWarning, "[SearchIndex] Cannot open DB: %s",
                           raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    return {};
  }
  SearchDatabase db(raw, [](sqlite3* handle) { sqlite3_close_v2(handle); });
  ResticError error;
  // Without WAL the searches on the GUI thread would wait on the worker's writes to the file;
  // the index still works, only slower, so this is a warning.
  if (!execSearchSql(raw, "PRAGMA journal_mode=WAL", &error)) {
    Logger::instance().log(kCategory, LogWarning, "[SearchIndex] WAL journal unavailable: %s",
                           error.detail.c_str());
  }
  // The removal of a snapshot relies on the cascades.
  if (!execSearchSql(raw, "PRAGMA foreign_keys=ON", &error)) {
    Logger::instance().log(kCategory, LogWarning, "[SearchIndex] Cannot open DB: %s",
                           error.detail.c_str());
    return {};
  }
  return db;
}

bool createSchema(sqlite3* db) {
  if (!db) return false;
  ResticError error;
  if (!execSearchSql(db, kSchema, &error)) {
    Logger::instance().log(kCategory, LogWarning, "[SearchIndex] Schema error: %s",
                           error.detail.c_str());
    return false;
  }
  if (!execSearchSql(db, kCreateFts, &error)) {
    // The triggers would make every insert into files fail without their table, so they are
    // only created with it; the searches then use their LIKE branch.
    Logger::instance().log(kCategory, LogWarning,
                           "[SearchIndex] FTS5 unavailable, using LIKE fallback: %s",
                           error.detail.c_str());
    return true;
  }
  for (const char* trigger : kTriggers) {
    if (!execSearchSql(db, trigger, &error)) {
      Logger::instance().log(kCategory, LogWarning, "[SearchIndex] Schema error: %s",
                             error.detail.c_str());
      return false;
    }
  }
  Logger::instance().log(kCategory, LogInfo, "[SearchIndex] FTS5 trigram index ready");
  return true;
}

void rebuildFts(sqlite3* db) {
  if (!db || !searchTableExists(db, "files_fts")) return;
  // The triggers keep both tables in step; only a full-text table that was dropped, emptied or
  // created after its names (an older file) needs the copy, and on a large index it costs
  // seconds, so it is made only when the counts or the highest ids disagree. The full-text
  // table's rows are counted in its docsize table (one row per name): counting the table itself
  // reads every name.
  SearchIndexStatement compare(
      db,
      "SELECT (SELECT count(*) FROM files), (SELECT coalesce(max(id), 0) FROM files),"
      " (SELECT count(*) FROM files_fts_docsize), (SELECT coalesce(max(id), 0) FROM"
      " files_fts_docsize)");
  if (compare.step() != SQLITE_ROW) return;
  if (compare.columnInt(0) == compare.columnInt(2) && compare.columnInt(1) == compare.columnInt(3))
    return;
  compare.reset();

  ResticError error;
  SearchIndexTransaction transaction(db);
  if (!transaction.begun() ||
      !execSearchSql(db,
                     "DELETE FROM files_fts;"
                     "INSERT INTO files_fts(rowid, file_name) SELECT id, file_name FROM files;",
                     &error) ||
      !transaction.commit(&error)) {
    Logger::instance().log(kCategory, LogWarning, "[SearchIndex] Full-text rebuild failed: %s",
                           error.detail.c_str());
    return;
  }
  Logger::instance().log(kCategory, LogInfo, "[SearchIndex] Full-text table rebuilt");
}

namespace {

// The database at `path`, checked and with its schema; null with the reason otherwise.
SearchDatabase openChecked(const std::filesystem::path& path, std::string* problem) {
  // Before open() creates the file: an empty one would pass as a new index, and the index
  // would then silently start from nothing without the rebuild that follows damage.
  if (isEmptyDatabaseFile(path)) {
    *problem = kEmptyDatabaseReason;
    return {};
  }
  SearchDatabase db = open(path);
  if (!db) {
    *problem = "it cannot be opened";
    return {};
  }
  QString finding;
  const int rc = quickCheckDatabase(db.get(), &finding);
  if (rc != SQLITE_OK || !finding.isEmpty()) {
    *problem = rc != SQLITE_OK ? sqlite3_errstr(rc) : finding.toStdString();
    return {};
  }
  if (!createSchema(db.get())) {
    *problem = "its tables cannot be created";
    return {};
  }
  return db;
}

}  // namespace

SearchDatabase openIndex(const std::filesystem::path& path, bool* rebuilt) {
  if (rebuilt) *rebuilt = false;
  std::string problem;
  SearchDatabase db = openChecked(path, &problem);
  if (!db) {
    Logger& log = Logger::instance();
    // Everything in it comes from the repository: a new file costs one full refresh, a damaged
    // one would answer searches wrongly for good.
    QString asideError;
    const std::filesystem::path aside = setDatabaseAside(path, &asideError);
    log.log(kCategory, LogWarning, "[SearchIndex] %s is unusable (%s); %s, starting a new index",
            path.c_str(), problem.c_str(),
            aside.empty() ? ("not moved aside: " + asideError.toStdString()).c_str()
                          : ("kept as " + aside.native()).c_str());
    db = openChecked(path, &problem);
    if (!db) {
      log.log(kCategory, LogWarning, "[SearchIndex] A new index cannot be used either: %s",
              problem.c_str());
      return {};
    }
    if (rebuilt) *rebuilt = true;
  }
  rebuildFts(db.get());
  return db;
}

bool isSoundIndexFile(const std::filesystem::path& path, std::string* problem) {
  if (isEmptyDatabaseFile(path)) {
    *problem = kEmptyDatabaseReason;
    return false;
  }
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
  if (opened != SQLITE_OK) {
    *problem = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened);
    return false;
  }
  QString finding;
  const int rc = quickCheckDatabase(raw, &finding);
  if (rc != SQLITE_OK || !finding.isEmpty()) {
    *problem = rc != SQLITE_OK ? sqlite3_errstr(rc) : finding.toStdString();
    return false;
  }
  return true;
}

}  // namespace brimlow::SearchIndex
