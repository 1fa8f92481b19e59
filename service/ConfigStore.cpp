#include "service/ConfigStore.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include <QByteArray>
#include <QDebug>

#include "core/DataProtection.h"
#include "core/Encoding.h"
#include "platform/DataFolder.h"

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

// The password's protected form in Base64, or empty for an empty password; false when it could
// not be protected.
bool protectPassword(const QString& password, QString* stored) {
  stored->clear();
  if (password.isEmpty()) return true;
  QByteArray utf8 = password.toUtf8();
  const ResticResult<Bytes> sealed =
      protectForUser(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
  OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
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
  OPENSSL_cleanse(opened.value.data(), opened.value.size());
  return password;
}

}  // namespace

ConfigStore::ConfigStore() {
  std::filesystem::path folder = platform::dataFolder();
  if (folder.empty()) {
    std::error_code ec;
    folder = std::filesystem::current_path(ec);
  }
  open(QString::fromStdString(pathToUtf8(folder / kFileName)));
}

ConfigStore::ConfigStore(const QString& filePath) { open(filePath); }

ConfigStore::~ConfigStore() {
  if (db_) sqlite3_close_v2(db_);
}

void ConfigStore::open(const QString& filePath) {
  path_ = filePath;
  const std::string utf8 = filePath.toStdString();
  // The file holds every backed-up path: it is created private before SQLite opens it, and
  // SQLite gives its -wal and -shm files the database's own mode.
  platform::makePrivateFile(utf8);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(utf8.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    qWarning().noquote() << "ConfigStore: cannot open" << filePath;
    sqlite3_close_v2(db);
    return;
  }
  db_ = db;
  execute(db_, "PRAGMA journal_mode=WAL");
  execute(db_, "PRAGMA synchronous=NORMAL");
  execute(db_, "PRAGMA busy_timeout=3000");
  execute(db_, "CREATE TABLE IF NOT EXISTS config (  key   TEXT PRIMARY KEY,  value TEXT)");
  execute(db_,
          "CREATE TABLE IF NOT EXISTS audit_log (  id       INTEGER PRIMARY KEY AUTOINCREMENT,"
          "  time     TEXT NOT NULL,  type     TEXT NOT NULL,  status   TEXT NOT NULL,"
          "  detail   TEXT,  duration INTEGER NOT NULL DEFAULT 0)");
  // Files from before the duration column get it; on newer files this fails harmlessly.
  execute(db_, "ALTER TABLE audit_log ADD COLUMN duration INTEGER NOT NULL DEFAULT 0");
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path side = utf8 + suffix;
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(side, ec))) {
      platform::makePrivateFile(side);
    }
  }
}

QString ConfigStore::readValue(const QString& key, const QString& defaultValue) const {
  Statement statement = prepare(db_, "SELECT value FROM config WHERE key = ?1");
  if (!statement || !bindText(statement.get(), 1, key)) return defaultValue;
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return defaultValue;
  return columnText(statement.get(), 0);
}

bool ConfigStore::writeValue(const QString& key, const QString& value) {
  Statement statement = prepare(db_, "INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)");
  return statement && bindText(statement.get(), 1, key) && bindText(statement.get(), 2, value) &&
         sqlite3_step(statement.get()) == SQLITE_DONE;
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
  settings.repoPath = readValue(kRepoPathKey, QString());
  settings.password = unprotectPassword(readValue(kPasswordKey, QString()));
  settings.sources = splitSettingsList(readValue(kSourcesKey, QString()));
  settings.sourceExcludes = splitSettingsList(readValue(kSourceExcludesKey, QString()));
  settings.backupIntervalHours = parseBackupInterval(readValue(kIntervalKey, QString()));
  settings.prunePreset = readValue(kPrunePresetKey, QStringLiteral("Standard"));
  settings.autoStart = readValue(kAutoStartKey, QStringLiteral("0")) == QLatin1String("1");
  return true;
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

void ConfigStore::addAuditEntry(const QString& time, const QString& type, const QString& status,
                                const QString& detail, uint64_t durationMs) {
  if (!db_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Statement statement = prepare(
      db_, "INSERT INTO audit_log (time, type, status, detail, duration) VALUES (?1,?2,?3,?4,?5)");
  if (!statement) return;
  bindText(statement.get(), 1, time);
  bindText(statement.get(), 2, type);
  bindText(statement.get(), 3, status);
  bindText(statement.get(), 4, detail);
  sqlite3_bind_int64(statement.get(), 5, static_cast<sqlite3_int64>(durationMs));
  sqlite3_step(statement.get());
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
void ConfigStore::setLastBackupTime(const QString& when) { setValue(kLastBackupKey, when); }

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
