#include "service/DatabaseFiles.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <QDateTime>
#include <QFile>

#include "platform/DataFolder.h"
#include "platform/FileSystem.h"

namespace brimlow {
namespace {

std::filesystem::path fsPath(const QString& path) {
  return std::filesystem::path(QFile::encodeName(path).toStdString());
}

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

bool makeDatabasePrivate(const QString& file) {
  const std::filesystem::path path = fsPath(file);
  const bool ok = platform::makePrivateFile(path);
  platform::narrowToOwner(withSuffix(path, "-wal"));
  platform::narrowToOwner(withSuffix(path, "-shm"));
  return ok;
}

QString setDatabaseAside(const QString& file, QString* error) {
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
  const QString base = file + QStringLiteral(".damaged-") + stamp;
  int err = EEXIST;
  for (int attempt = 1; attempt <= 100 && err == EEXIST; ++attempt) {
    const QString candidate =
        attempt == 1 ? base : base + QLatin1Char('-') + QString::number(attempt);
    // Neither the candidate nor its journal may exist: nothing already there is overwritten.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(fsPath(candidate + "-wal"), ec)))
      continue;
    err = moveWithJournal(fsPath(file), fsPath(candidate));
    if (err == 0) return candidate;
  }
  if (error) *error = QString::fromStdString(platform::errnoText(err));
  return QString();
}

bool moveDatabase(const QString& from, const QString& to) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(fsPath(to), ec))) return false;
  return moveWithJournal(fsPath(from), fsPath(to)) == 0;
}

}  // namespace brimlow
