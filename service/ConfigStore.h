#pragma once
// The settings-and-activity store: one SQLite file in the data folder holding the user's
// settings, the worker's schedule bookkeeping and the activity log.
//
// The file lies in dataFolder() (platform/DataFolder.h) and is created 0600, since it holds
// every backed-up path; the repository password is kept only in protected form
// (core/DataProtection.h) and never logged.
//
// A file that is not a sound SQLite database (truncated, cut to 0 bytes, overwritten, not
// SQLite at all) is never read as empty settings nor overwritten: it is moved aside under a new
// name, a fresh file takes its place, and problem() says which file it was, why, and where it
// now lies. A
// file that cannot be opened or written (a folder without write permission) leaves the store
// without a connection, and problem() says why.
//
// Thread safety: the one connection is opened in serialized mode and may be used from the GUI
// thread and the worker at once. Every operation also holds the store's own mutex while it uses
// the connection: a load never sees half a save, no other thread's statement slips into the
// save's transaction, and a purge counts only its own rows.
// Without a connection (the file could not be opened) every operation does nothing and returns
// false, an empty text, an empty list or 0.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "service/AppSettings.h"
#include "service/AuditEntry.h"

struct sqlite3;

namespace brimlow {

// Why the settings database found at opening could not be used as it was.
struct StoreProblem {
  QString file;    // the database file
  QString reason;  // what was wrong with it ("file is not a database", "Permission denied")
  QString keptAs;  // where the damaged file now lies; empty when nothing was moved
};

class ConfigStore {
 public:
  static constexpr const char* kFileName = "brimlow_settings.db";

  // An earlier build kept the store beside its executable: moves `oldFolder`'s store into
  // `dataFolder` when that holds none yet and the old file is a regular file of this user's,
  // with what its journal holds written into it first; a store that another program has open
  // stays where it is. True when a file was moved.
  static bool adoptEarlierStore(const std::filesystem::path& oldFolder,
                                const std::filesystem::path& dataFolder);

  // Opens or creates kFileName in dataFolder().
  ConfigStore();
  // Opens or creates the database at `filePath` (UTF-8).
  explicit ConfigStore(const QString& filePath);
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  bool isOpen() const { return db_ != nullptr; }
  const QString& filePath() const { return path_; }
  // Set when the file found at opening was damaged or could not be used; see the header.
  const std::optional<StoreProblem>& problem() const { return problem_; }

  // The stored text of `key`, or `defaultValue` when there is no row.
  QString value(const QString& key, const QString& defaultValue = QString()) const;
  // A list stored by setValueList; an empty value gives an empty list.
  QStringList valueList(const QString& key) const;
  // True when the row was written.
  bool setValue(const QString& key, const QString& value);
  bool setValueList(const QString& key, const QStringList& values);

  // Fills `settings` from the store (fields not stored keep their defaults); false without a
  // connection or when a value could not be read (what was read is filled in all the same).
  bool loadSettings(AppSettings& settings) const;
  // Writes every value in one transaction; false when any write fails (nothing is changed
  // then) or when the password cannot be protected (it is stored empty, the rest is written).
  bool saveSettings(const AppSettings& settings);

  // False, with SQLite's reason in `error`, when the row could not be written.
  bool addAuditEntry(const QString& time, const QString& type, const QString& status,
                     const QString& detail, uint64_t durationMs, QString* error = nullptr);
  // Deletes the rows older than `days` days before the current local time; the number deleted,
  // or -1 when the statement fails.
  int purgeAuditOlderThan(int days);
  // The newest `limit` rows, newest first.
  QList<AuditEntry> auditEntries(int limit) const;

  // Schedule bookkeeping, ISO 8601 texts; empty when nothing is stored.
  QString lastAuditCleanupDate() const;
  void setLastAuditCleanupDate(const QString& when);
  QString scheduleTime() const;
  QString lastForgetDate() const;
  void setLastForgetDate(const QString& when);
  // The last completed backup; shares its key with scheduleTime. False, with SQLite's reason
  // in `error`, when it could not be written.
  bool setLastBackupTime(const QString& when, QString* error = nullptr);

 private:
  enum class OpenOutcome { Opened, Damaged, Unusable };

  void open(const std::filesystem::path& file);
  // Opens file_ and checks that it is a sound database that can be written; db_ is set only on
  // success. `reason` says what failed.
  OpenOutcome openChecked(QString* reason);
  // The statements themselves; the caller holds mutex_.
  // `failed` is set when the statement failed, as against finding no row.
  QString readValue(const QString& key, const QString& defaultValue,
                    bool* failed = nullptr) const;
  bool writeValue(const QString& key, const QString& value, QString* error = nullptr);

  sqlite3* db_ = nullptr;
  // The file with its own bytes, and its text form for the window and the log: a folder whose
  // name is not UTF-8 has no exact text form.
  std::filesystem::path file_;
  QString path_;
  std::optional<StoreProblem> problem_;
  // Held by every operation around its statements.
  mutable std::mutex mutex_;
};

// The window's warning for a store problem: which file, why, and what happens now.
QString storeProblemText(const StoreProblem& problem);

// "|"-joined lists: a "|" or "\" inside an entry is escaped with "\", and empty entries are
// kept, so that two lists stay paired entry by entry.
QString joinSettingsList(const QStringList& values);
QStringList splitSettingsList(const QString& text);

// An activity row's duration: "m:ss" for a positive count of milliseconds, else empty.
QString auditDurationText(int64_t durationMs);

// The backup interval text as hours: "Every N hour(s)" or the number, "Daily" or "24"; any
// other text is 0 (manual).
int parseBackupInterval(const QString& text);

}  // namespace brimlow
