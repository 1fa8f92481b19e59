#pragma once
// The file-name search index: a local SQLite database that lists, for every snapshot of the
// repository, the files it holds, keyed by lower-cased file name, so that a file can be found by
// name across all snapshots without opening the repository. It is a cache: a refresh on the
// task service's worker brings it in step with the repository's snapshot list, one transaction
// per snapshot, and everything in it can be rebuilt from the repository.
//
// Thread safety: one connection serves the whole process, opened in serialized (full-mutex)
// mode, so the worker's refresh and the GUI thread's searches, counts and file histories may use
// it at the same time; every SQLite call is atomic. Refresh and removal run on one thread at a
// time (the worker). A read during a refresh sees the uncommitted rows of the snapshot being
// indexed, so searches and file histories take only the rows of complete snapshots; the
// candidate names (and the total) may include a name that only that snapshot holds.
//
// Ownership: `open` hands back the connection as a shared pointer whose deleter closes it; the
// task service keeps it. The functions below borrow the raw handle and return their failure
// value at once, without a log line, when it is null.
//
// Paths are the engine's bytes: UTF-8 when the name is, raw bytes when it is not. Names and paths
// are stored, returned and compared as those bytes, and a name that is not UTF-8 is found by the
// UTF-8 text around its odd bytes. Convert to QString only for display.
//
// The database holds every backed-up path, so the file and its -wal and -shm files are kept
// readable by their owner only. Log lines use the category "SearchIndex".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "core/ResticCredentialVault.h"
#include "core/ResticResult.h"
#include "core/SnapshotInfo.h"
#include "maintenance/RepositoryConfig.h"

struct sqlite3;

namespace brimlow {

class ResticRepository;

// A search request. Negative values of `limit` and `offset` count as 0.
struct SearchQuery {
  QString text;     // what the user typed
  int limit = 200;  // how many hits to return at most
  int offset = 0;   // index of the first hit within all matching names
};

// One hit: one matching file name, shown with the path and size it has in its newest snapshot.
struct SearchResult {
  int64_t fileId = 0;     // id of the name's row
  std::string fileName;   // the lower-cased name (bytes)
  std::string fullPath;   // a path of the name in a snapshot with the latest time (bytes)
  int64_t size = 0;       // the size recorded with that path
  int snapCount = 0;      // distinct snapshots holding the name under any path
  int64_t latestTime = 0; // the newest of those snapshots' times, seconds since 1970 UTC
};

struct SearchResults {
  std::vector<SearchResult> hits;  // the requested slice, in ranking order
  int total = 0;                   // matching names before slicing (at most 2000, or 500)
  bool ok = false;                 // false only when the index is not open
};

// One occurrence of a file name in one snapshot.
struct FileHistoryEntry {
  QString snapshotId;    // the full id
  QString snapshotTime;  // local time, "yyyy-MM-dd hh:mm:ss"
  int64_t size = 0;
  std::string fullPath;  // bytes
};

struct IndexStatus {
  uint64_t snapshotCount = 0;  // indexed snapshots
  uint64_t fileCount = 0;      // distinct file names
  bool ready = false;          // both counts above zero
};

// What one refresh did.
struct SearchRefreshReport {
  size_t repositorySnapshots = 0;  // snapshots the repository lists
  size_t cachedSnapshots = 0;      // snapshots the index held before
  size_t indexedSnapshots = 0;     // new snapshots indexed
  size_t removedSnapshots = 0;     // snapshots removed because the repository no longer has them
  size_t indexedFiles = 0;         // file entries written for the new snapshots
};

using SearchDatabase = std::shared_ptr<sqlite3>;

namespace SearchIndex {

// Opens (creating when absent) the database file read-write in serialized mode, WAL journal,
// foreign keys on. Null, with a warning, when the file cannot be opened.
SearchDatabase open(const std::filesystem::path& path);
// Creates the tables, indexes, full-text table and triggers that are missing. False when the
// tables could not be created; a missing full-text module is only a warning (searches then use
// their LIKE branch).
bool createSchema(sqlite3* db);
// Refills the full-text table from `files` when the two are out of step (different row counts
// or highest ids); does nothing when they agree, which is the usual case.
void rebuildFts(sqlite3* db);
// open, createSchema and rebuildFts in one: the start-up sequence of the task service. The index
// is a cache, so a file that cannot be opened, is empty (0 bytes), fails SQLite's quick check
// or takes no schema is moved aside (DatabaseFiles.h) and a new, empty one takes its place; `rebuilt` (when given)
// says so, and the caller refills it from the repository. Null only when the new file fails
// too.
SearchDatabase openIndex(const std::filesystem::path& path, bool* rebuilt = nullptr);
// Whether the file at `path` is not empty and passes SQLite's quick check, read through a connection of its own
// (so that no page cached by another connection hides damage on disk). `problem` says why not.
bool isSoundIndexFile(const std::filesystem::path& path, std::string* problem);

// Brings the index in step with the repository's snapshot list: removes the snapshots it no
// longer lists and indexes the new ones. The repository is opened once, through an accessor
// over the vault, for the list and every new snapshot's files. A snapshot that fails is rolled
// back whole and tried again at the next refresh; the others go on. Fails when the list cannot
// be read or any snapshot could not be indexed or removed, with the first such error (the
// message names the snapshot).
ResticResult<SearchRefreshReport> refresh(sqlite3* db,
                                          std::shared_ptr<const ResticCredentialVault> vault,
                                          const RepositoryConfig& config);
// Indexes one listed snapshot in one transaction: its row, names, paths and sizes, or nothing.
// An already indexed snapshot is left alone. The value is the number of file entries written.
ResticResult<size_t> indexSnapshot(sqlite3* db, const ResticRepository& repository,
                                   const SnapshotInfo& snapshot);
// Removes one snapshot (by its hex id) and every name and path that only it held, in one
// transaction. Removing a snapshot the index does not hold succeeds.
VoidResult removeSnapshot(sqlite3* db, const std::string& snapshotId);

// The query's words: trimmed, lower-cased, split at runs of white space, repeats dropped (first
// occurrence kept).
QStringList tokenizeQuery(const QString& text);
// The file names holding every word of the query. Words of three or more code points go through
// the trigram full-text table (LIKE when it is missing), shorter ones through LIKE. Ranking:
// names equal to the whole query, then names beginning with it, then the rest; newest snapshot
// first within each group.
SearchResults search(sqlite3* db, const SearchQuery& query);
// Every snapshot and path holding the name, newest snapshot first.
std::vector<FileHistoryEntry> fileHistory(sqlite3* db, int64_t fileId);
IndexStatus stats(sqlite3* db);

}  // namespace SearchIndex

// The ids in decimal, separated by commas without blanks.
QString joinIds(const std::vector<int64_t>& ids);

}  // namespace brimlow
