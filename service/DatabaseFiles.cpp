#include "service/DatabaseFiles.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include <QDateTime>

#include "platform/DataFolder.h"
#include "platform/FileSystem.h"

namespace brimlow {
namespace {

std::filesystem::path withSuffix(const std::filesystem::path& file, const char* suffix) {
  return std::filesystem::path(file.native() + suffix);
}

// The journal first: a database moved without it would lose the changes not yet written back,
// while a journal moved alone is only applied once its database follows.
int moveWithJournal(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::filesystem::path wal = withSuffix(from, "-wal");
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(wal, ec))) {
    std::filesystem::remove(withSuffix(to, "-wal"), ec);  // an orphan, without its database
    if (const int err = platform::moveFileNoReplace(wal, withSuffix(to, "-wal")); err != 0)
      return err;
  }
  const int err = platform::moveFileNoReplace(from, to);
  if (err != 0) {
    platform::moveFileNoReplace(withSuffix(to, "-wal"), wal);  // put the journal back
    return err;
  }
  ::unlink(withSuffix(from, "-shm").c_str());
  return 0;
}

}  // namespace

int quickCheckDatabase(sqlite3* db, QString* problem) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return sqlite3_errcode(db);
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  const int rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  QString first = QString::fromUtf8(text ? text : "");
  if (first == QLatin1String("ok")) return SQLITE_OK;
  // "*** in database main ***\nPage 5: ..." on one line, without the banner.
  first.remove(QStringLiteral("*** in database main ***"));
  *problem = first.simplified();
  return SQLITE_OK;
}

bool isEmptyDatabaseFile(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

bool makeDatabasePrivate(const std::filesystem::path& file) {
  const bool ok = platform::makePrivateFile(file);
  platform::narrowToOwner(withSuffix(file, "-wal"));
  platform::narrowToOwner(withSuffix(file, "-shm"));
  return ok;
}

std::filesystem::path setDatabaseAside(const std::filesystem::path& file, QString* error) {
  const std::string stamp =
      QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss")).toStdString();
  const std::string base = file.native() + ".damaged-" + stamp;
  int err = EEXIST;
  for (int attempt = 1; attempt <= 100 && err == EEXIST; ++attempt) {
    const std::filesystem::path candidate =
        attempt == 1 ? base : base + "-" + std::to_string(attempt);
    // Neither the candidate nor its journal may exist: nothing already there is overwritten.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(withSuffix(candidate, "-wal"), ec)))
      continue;
    err = moveWithJournal(file, candidate);
    if (err == 0) return candidate;
  }
  if (error) *error = QString::fromStdString(platform::errnoText(err));
  return {};
}

SettleOutcome settleDatabase(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
  if (opened != SQLITE_OK) return SettleOutcome::Unreadable;
  // Long enough for another connection's ordinary write to end, far too short to wait on a
  // program that keeps the file open.
  sqlite3_busy_timeout(raw, 1000);
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(raw, "PRAGMA journal_mode=DELETE", -1, &statement, nullptr);
  QString mode;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      mode = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(statement);
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) return SettleOutcome::InUse;
  if (rc != SQLITE_OK || mode != QLatin1String("delete")) return SettleOutcome::Unreadable;
  db.reset();
  // The one connection's close removes the -wal; one that is still there belongs to another.
  std::error_code ec;
  return std::filesystem::exists(
             std::filesystem::symlink_status(withSuffix(file, "-wal"), ec))
             ? SettleOutcome::InUse
             : SettleOutcome::Settled;
}

bool moveDatabase(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) return false;
  return moveWithJournal(from, to) == 0;
}

}  // namespace brimlow
