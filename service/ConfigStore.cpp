#include "service/ConfigStore.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <QByteArray>
#include <QDebug>

#include "core/DataProtection.h"
#include "core/Encoding.h"
#include "core/Logger.h"
#include "core/SecretWipe.h"
#include "platform/DataFolder.h"
#include "platform/FileSystem.h"
#include "service/DatabaseFiles.h"
#include "service/FileNames.h"
#include "service/SecretText.h"

namespace brimlow {
namespace {

const QString kRepoPathKey = QStringLiteral("repo_path");
const QString kPasswordKey = QStringLiteral("password");
const QString kSourcesKey = QStringLiteral("sources");
const QString kSourceExcludesKey = QStringLiteral("source_excludes");
const QString kIntervalKey = QStringLiteral("backup_interval");
const QString kPrunePresetKey = QStringLiteral("prune_preset");
const QString kAutoStartKey = QStringLiteral("auto_start");
const QString kLastAuditCleanupKey = QStringLiteral("last_audit_cleanup");
// The last completed backup doubles as the stored schedule time: with an interval the service
// computes its next slot from it, without one it only says whether a backup was ever made.
const QString kLastBackupKey = QStringLiteral("last_backup");
const QString kLastForgetKey = QStringLiteral("last_forget");

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    raw = nullptr;
  }
  return Statement(raw, &sqlite3_finalize);
}

bool bindText(sqlite3_stmt* statement, int index, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return sqlite3_bind_text(statement, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT) ==
         SQLITE_OK;
}

QString columnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (!text) return QString();
  return QString::fromUtf8(text, sqlite3_column_bytes(statement, column));
}

bool execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// What a failed SQLite call says: the system's reason when the file system refused (the
// folder cannot be written, the disk is full), else SQLite's own.
QString sqliteFailure(sqlite3* db, int rc) {
  const int systemError = db ? sqlite3_system_errno(db) : 0;
  const int primary = rc & 0xff;
  if (systemError != 0 && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR ||
                           primary == SQLITE_READONLY || primary == SQLITE_PERM)) {
    return QString::fromStdString(platform::errnoText(systemError));
  }
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  return QString::fromUtf8(message && *message ? message : sqlite3_errstr(rc));
}

// Only a file whose content is wrong is set aside; one the system will not let us use is left
// alone, since a new file would fail the same way.
bool contentDamaged(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// The password's protected form in Base64, or empty for an empty password; false when it could
// not be protected.
bool protectPassword(const QString& password, QString* stored) {
  stored->clear();
  if (password.isEmpty()) return true;
  QByteArray utf8 = password.toUtf8();
  const ResticResult<Bytes> sealed =
      protectForUser(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
  wipeSecret(utf8);
  if (!sealed.ok) {
    qWarning().noquote() << "ConfigStore: cannot protect the password:"
                         << QString::fromStdString(sealed.error.message);
    return false;
  }
  *stored = QString::fromStdString(base64Encode(sealed.value));
  return true;
}

// A stored value that does not authenticate (another user's key file, a changed byte, the
// earlier unprotected form) reads as no password: the user types it again in Settings.
QString unprotectPassword(const QString& stored) {
  if (stored.isEmpty()) return QString();
  ResticResult<std::string> opened = unprotectForUser(base64Decode(stored.toStdString()));
  if (!opened.ok) {
    qWarning().noquote() << "ConfigStore: the stored password cannot be read back ("
                         << QString::fromStdString(opened.error.message)
                         << "); it must be entered again";
    return QString();
  }
  const QString password =
      QString::fromUtf8(opened.value.data(), static_cast<qsizetype>(opened.value.size()));
  wipeSecret(opened.value);
  return password;
}

}  // namespace

ConfigStore::ConfigStore() {
  const std::filesystem::path folder = platform::dataFolder();
  if (folder.empty()) {
    // Never the current folder instead: the file would land wherever the program was started.
    path_ = QLatin1String(kFileName);
    problem_ = StoreProblem{path_,
                            QStringLiteral("the data folder ($XDG_DATA_HOME/brimlow or "
                                           "~/.local/share/brimlow) cannot be created"),
                            QString()};
    return;
  }
  open(folder / kFileName);
}

ConfigStore::ConfigStore(const QString& filePath) { open(fileSystemPath(filePath)); }

ConfigStore::~ConfigStore() {
  if (db_) sqlite3_close_v2(db_);
}

void ConfigStore::open(const std::filesystem::path& file) {
  file_ = file;
  path_ = pathText(file);
  QString reason;
  const OpenOutcome outcome = openChecked(&reason);
  if (outcome == OpenOutcome::Opened) return;
  if (outcome == OpenOutcome::Unusable) {
    problem_ = StoreProblem{path_, reason, QString()};
    Logger::instance().log("TaskService", LogWarning, "ConfigStore: cannot use %s: %s",
                           path_.toUtf8().constData(), reason.toUtf8().constData());
    return;
  }
  // Damaged: the user's settings may still be recovered from it by hand, so it is kept under a
  // name of its own before a fresh file takes its place.
  QString asideError;
  const std::filesystem::path aside = setDatabaseAside(file_, &asideError);
  if (aside.empty()) {
    problem_ = StoreProblem{
        path_, reason + QStringLiteral("; it could not be moved aside: ") + asideError, QString()};
    Logger::instance().log("TaskService", LogWarning, "ConfigStore: %s is damaged: %s",
                           path_.toUtf8().constData(), problem_->reason.toUtf8().constData());
    return;
  }
  const QString keptAs = pathText(aside);
  Logger::instance().log("TaskService", LogWarning, "ConfigStore: %s is damaged (%s); kept as %s",
                         path_.toUtf8().constData(), reason.toUtf8().constData(),
                         keptAs.toUtf8().constData());
  QString freshReason;
  if (openChecked(&freshReason) != OpenOutcome::Opened) {
    problem_ = StoreProblem{path_, reason + QStringLiteral("; a new file cannot be used: ") +
                                       freshReason,
                            keptAs};
    return;
  }
  problem_ = StoreProblem{path_, reason, keptAs};
}

ConfigStore::OpenOutcome ConfigStore::openChecked(QString* reason) {
  // Looked at before anything creates the file: an empty file would otherwise pass every check
  // below as a new database, and the settings would vanish without a word.
  if (isEmptyDatabaseFile(file_)) {
    *reason = QLatin1String(kEmptyDatabaseReason);
    return OpenOutcome::Damaged;
  }
  // The file holds every backed-up path: it is created private before SQLite opens it, and
  // SQLite gives its -wal and -shm files the database's own mode.
  makeDatabasePrivate(file_);
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(
      file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  if (opened != SQLITE_OK) {
    qWarning().noquote() << "ConfigStore: cannot open" << path_;
    *reason = sqliteFailure(db, opened);
    sqlite3_close_v2(db);
    return contentDamaged(opened) ? OpenOutcome::Damaged : OpenOutcome::Unusable;
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> guard(db, &sqlite3_close_v2);
  execute(db, "PRAGMA busy_timeout=3000");
  // SQLite reads the file lazily: the first statements are where a file that is not a
  // database, or a damaged one, shows; the write probe is where a folder that cannot be
  // written shows.
  int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  // A commit is in the -wal as soon as it returns, which a killed process cannot undo; FULL
  // also syncs the -wal at every commit, so a settings save or an activity row outlives a
  // power cut too. Commits here are a handful a job, so the sync costs nothing to notice.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, 0);
  if (rc == SQLITE_OK) {
    QString problem;
    rc = quickCheckDatabase(db, &problem);
    if (rc == SQLITE_OK && !problem.isEmpty()) {
      *reason = QStringLiteral("it fails the database check (") + problem + QLatin1Char(')');
      return OpenOutcome::Damaged;
    }
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db,
                      "CREATE TABLE IF NOT EXISTS config (  key   TEXT PRIMARY KEY,  value TEXT);"
                      "CREATE TABLE IF NOT EXISTS audit_log ("
                      "  id       INTEGER PRIMARY KEY AUTOINCREMENT,"
                      "  time     TEXT NOT NULL,  type     TEXT NOT NULL,"
                      "  status   TEXT NOT NULL,  detail   TEXT,"
                      "  duration INTEGER NOT NULL DEFAULT 0)",
                      nullptr, nullptr, nullptr);
  }
  // Files from before the duration column get it; on newer files this fails harmlessly.
  if (rc == SQLITE_OK) {
    execute(db, "ALTER TABLE audit_log ADD COLUMN duration INTEGER NOT NULL DEFAULT 0");
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    *reason = sqliteFailure(db, rc);
    return contentDamaged(rc) ? OpenOutcome::Damaged : OpenOutcome::Unusable;
  }
  // Nothing here touches the files again while the connection is open (see DatabaseFiles.h):
  // the -wal and -shm SQLite made already have the database's own mode.
  db_ = guard.release();
  return OpenOutcome::Opened;
}

QString ConfigStore::readValue(const QString& key, const QString& defaultValue,
                               bool* failed) const {
  Statement statement = prepare(db_, "SELECT value FROM config WHERE key = ?1");
  const int rc = statement && bindText(statement.get(), 1, key) ? sqlite3_step(statement.get())
                                                                 : SQLITE_ERROR;
  if (rc == SQLITE_ROW) return columnText(statement.get(), 0);
  if (rc != SQLITE_DONE && failed) *failed = true;
  return defaultValue;
}

bool ConfigStore::writeValue(const QString& key, const QString& value, QString* error) {
  Statement statement = prepare(db_, "INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)");
  const bool written = statement && bindText(statement.get(), 1, key) &&
                       bindText(statement.get(), 2, value) &&
                       sqlite3_step(statement.get()) == SQLITE_DONE;
  if (!written && error) *error = sqliteFailure(db_, sqlite3_errcode(db_));
  return written;
}

QString ConfigStore::value(const QString& key, const QString& defaultValue) const {
  if (!db_) return defaultValue;
  std::lock_guard<std::mutex> lock(mutex_);
  return readValue(key, defaultValue);
}

QStringList ConfigStore::valueList(const QString& key) const {
  return splitSettingsList(value(key));
}

bool ConfigStore::setValue(const QString& key, const QString& value) {
  if (!db_) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return writeValue(key, value);
}

bool ConfigStore::setValueList(const QString& key, const QStringList& values) {
  return setValue(key, joinSettingsList(values));
}

bool ConfigStore::loadSettings(AppSettings& settings) const {
  if (!db_) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // A read that fails (the file busy past the time-out, an I/O error) must not pass for a value
  // never stored: an empty repository path would start the setup wizard, whose save would then
  // replace the user's settings with a first start's.
  bool failed = false;
  settings.repoPath = readValue(kRepoPathKey, QString(), &failed);
  settings.password = unprotectPassword(readValue(kPasswordKey, QString(), &failed));
  settings.sources = splitSettingsList(readValue(kSourcesKey, QString(), &failed));
  settings.sourceExcludes = splitSettingsList(readValue(kSourceExcludesKey, QString(), &failed));
  settings.backupIntervalHours =
      parseBackupInterval(readValue(kIntervalKey, QString(), &failed));
  settings.prunePreset = readValue(kPrunePresetKey, QStringLiteral("Standard"), &failed);
  settings.autoStart =
      readValue(kAutoStartKey, QStringLiteral("0"), &failed) == QLatin1String("1");
  return !failed;
}

bool ConfigStore::saveSettings(const AppSettings& settings) {
  if (!db_) return false;
  // Protected before the transaction: a password that cannot be protected is not stored, but
  // the other settings still are, so the user loses nothing else.
  QString storedPassword;
  const bool passwordProtected = protectPassword(settings.password, &storedPassword);

  std::lock_guard<std::mutex> lock(mutex_);
  if (!execute(db_, "BEGIN IMMEDIATE")) return false;
  const bool written =
      writeValue(kRepoPathKey, settings.repoPath) && writeValue(kPasswordKey, storedPassword) &&
      writeValue(kSourcesKey, joinSettingsList(settings.sources)) &&
      writeValue(kSourceExcludesKey, joinSettingsList(settings.sourceExcludes)) &&
      writeValue(kIntervalKey, QString::number(settings.backupIntervalHours)) &&
      writeValue(kPrunePresetKey, settings.prunePreset) &&
      writeValue(kAutoStartKey, settings.autoStart ? QStringLiteral("1") : QStringLiteral("0"));
  if (!written || !execute(db_, "COMMIT")) {
    execute(db_, "ROLLBACK");
    return false;
  }
  qDebug().noquote() << "ConfigStore: saved to" << path_;
  return passwordProtected;
}

bool ConfigStore::addAuditEntry(const QString& time, const QString& type, const QString& status,
                                const QString& detail, uint64_t durationMs, QString* error) {
  if (!db_) {
    if (error) *error = QStringLiteral("the settings database is not open");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Statement statement = prepare(
      db_, "INSERT INTO audit_log (time, type, status, detail, duration) VALUES (?1,?2,?3,?4,?5)");
  const bool written =
      statement && bindText(statement.get(), 1, time) && bindText(statement.get(), 2, type) &&
      bindText(statement.get(), 3, status) && bindText(statement.get(), 4, detail) &&
      sqlite3_bind_int64(statement.get(), 5, static_cast<sqlite3_int64>(durationMs)) ==
          SQLITE_OK &&
      sqlite3_step(statement.get()) == SQLITE_DONE;
  if (!written && error) *error = sqliteFailure(db_, sqlite3_errcode(db_));
  return written;
}

int ConfigStore::purgeAuditOlderThan(int days) {
  if (!db_) return 0;
  // Under the store's mutex no other statement runs on the connection between the delete and
  // the count, so the count is this delete's own.
  std::lock_guard<std::mutex> lock(mutex_);
  Statement statement = prepare(
      db_, "DELETE FROM audit_log WHERE datetime(time) < datetime('now','localtime',?1)");
  if (!statement || !bindText(statement.get(), 1, QStringLiteral("-%1 days").arg(days)) ||
      sqlite3_step(statement.get()) != SQLITE_DONE) {
    return -1;
  }
  return sqlite3_changes(db_);
}

QList<AuditEntry> ConfigStore::auditEntries(int limit) const {
  QList<AuditEntry> entries;
  if (!db_) return entries;
  std::lock_guard<std::mutex> lock(mutex_);
  Statement statement = prepare(db_,
                                "SELECT time, type, status, detail, COALESCE(duration,0) FROM "
                                "audit_log ORDER BY id DESC LIMIT ?1");
  if (!statement) return entries;
  sqlite3_bind_int(statement.get(), 1, limit);
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    AuditEntry entry;
    entry.time = columnText(statement.get(), 0);
    entry.type = columnText(statement.get(), 1);
    entry.status = columnText(statement.get(), 2);
    entry.detail = columnText(statement.get(), 3);
    entry.duration = auditDurationText(sqlite3_column_int64(statement.get(), 4));
    entries.append(entry);
  }
  return entries;
}

QString ConfigStore::lastAuditCleanupDate() const { return value(kLastAuditCleanupKey); }
void ConfigStore::setLastAuditCleanupDate(const QString& when) {
  setValue(kLastAuditCleanupKey, when);
}
QString ConfigStore::scheduleTime() const { return value(kLastBackupKey); }
QString ConfigStore::lastForgetDate() const { return value(kLastForgetKey); }
void ConfigStore::setLastForgetDate(const QString& when) { setValue(kLastForgetKey, when); }
bool ConfigStore::setLastBackupTime(const QString& when, QString* error) {
  if (!db_) {
    if (error) *error = QStringLiteral("the settings database is not open");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return writeValue(kLastBackupKey, when, error);
}

bool ConfigStore::adoptEarlierStore(const std::filesystem::path& oldFolder,
                                    const std::filesystem::path& dataFolder) {
  if (oldFolder.empty() || dataFolder.empty()) return false;
  const std::filesystem::path from = oldFolder / kFileName;
  const std::filesystem::path to = dataFolder / kFileName;
  struct stat old {};
  struct stat target {};
  // Only the user's own file: a shared program folder may hold anyone's.
  if (::lstat(from.c_str(), &old) != 0 || !S_ISREG(old.st_mode) ||
      old.st_uid != ::getuid()) {
    return false;
  }
  // The same folder under two names moves nothing.
  if (::stat(dataFolder.c_str(), &target) == 0) {
    struct stat oldDir {};
    if (::stat(oldFolder.c_str(), &oldDir) == 0 &&
        oldDir.st_dev == target.st_dev && oldDir.st_ino == target.st_ino) {
      return false;
    }
  }
  // Moved as one whole file: a -wal moved apart from its database, or a database still open in
  // a program that keeps writing it, would lose what that -wal holds or gets.
  if (settleDatabase(from) == SettleOutcome::InUse) {
    Logger::instance().log("TaskService", LogWarning,
                           "ConfigStore: %s is in use by another program; it moves at a later "
                           "start",
                           from.c_str());
    return false;
  }
  if (!moveDatabase(from, to)) return false;
  makeDatabasePrivate(to);
  Logger::instance().log("TaskService", LogInfo, "ConfigStore: moved the settings from %s to %s",
                         from.c_str(), to.c_str());
  return true;
}

QString storeProblemText(const StoreProblem& problem) {
  if (!problem.keptAs.isEmpty()) {
    return QStringLiteral(
               "The settings file\n%1\ncould not be read: %2.\n\nIt was kept as\n%3\nand the "
               "settings start afresh.")
        .arg(problem.file, problem.reason, problem.keptAs);
  }
  return QStringLiteral(
             "The settings file\n%1\ncannot be used: %2.\n\nSettings and activity cannot be "
             "saved until this is put right.")
      .arg(problem.file, problem.reason);
}

QString joinSettingsList(const QStringList& values) {
  QString joined;
  for (qsizetype i = 0; i < values.size(); ++i) {
    if (i > 0) joined += QLatin1Char('|');
    for (const QChar c : values[i]) {
      if (c == QLatin1Char('|') || c == QLatin1Char('\\')) joined += QLatin1Char('\\');
      joined += c;
    }
  }
  return joined;
}

QStringList splitSettingsList(const QString& text) {
  QStringList values;
  if (text.isEmpty()) return values;
  QString current;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == QLatin1Char('\\') && i + 1 < text.size() &&
        (text[i + 1] == QLatin1Char('|') || text[i + 1] == QLatin1Char('\\'))) {
      current += text[++i];
    } else if (c == QLatin1Char('|')) {
      values.append(current);
      current.clear();
    } else {
      // Any other backslash is an ordinary character, as in lists written before escaping.
      current += c;
    }
  }
  values.append(current);
  return values;
}

QString auditDurationText(int64_t durationMs) {
  if (durationMs <= 0) return QString();
  const int64_t minutes = durationMs / 60000;
  const int64_t seconds = durationMs / 1000 - minutes * 60;
  return QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
}

int parseBackupInterval(const QString& text) {
  if (text.isEmpty()) return 0;
  struct Interval {
    int hours;
    const char* name;
    const char* number;
  };
  static constexpr Interval kIntervals[] = {
      {1, "Every 1 hour", "1"},   {2, "Every 2 hour", "2"},   {4, "Every 4 hour", "4"},
      {8, "Every 8 hour", "8"},   {12, "Every 12 hour", "12"}, {24, "Daily", "24"},
  };
  for (const Interval& interval : kIntervals) {
    if (text.contains(QLatin1String(interval.name)) || text == QLatin1String(interval.number)) {
      return interval.hours;
    }
  }
  return 0;
}

}  // namespace brimlow
