#pragma once
// The files of the program's SQLite databases (the settings-and-activity store and the search
// index): a database is the file itself plus its "-wal" and "-shm" companions, and all three
// hold backed-up paths, so they are kept readable by their owner only. A damaged database is
// never overwritten: it is moved aside, with its journal, under a name of its own.
//
// Free functions of their arguments; safe on any thread as long as no connection is open on
// the file being moved.
//
// While a connection of this process is open on a database, nothing else in the process may
// open and close the database file or its -shm: closing any descriptor of a file drops every
// POSIX lock the process holds on it, SQLite's own included. A connection without its locks
// looks to every other one like no connection at all: the next one to close checks the -wal
// into the file and deletes it, and the commits made after that go to a -wal that no longer has
// a name, lost with the first kill. makeDatabasePrivate only ever changes existing files by
// their name.

#include <filesystem>

#include <QString>

struct sqlite3;

namespace brimlow {

// SQLite's quick check of the open database: SQLITE_OK with `problem` empty when the file is
// sound, SQLITE_OK with the first finding (on one line) when it is not, or the error that
// stopped the check (SQLITE_NOTADB for a file that is not a database).
int quickCheckDatabase(sqlite3* db, QString* problem);

// Whether `file` exists as a regular file of 0 bytes. SQLite reads such a file as a new,
// empty database, but none of ours is ever left empty once opened (its first statements
// write the header), so it is a database cut short: damage, not a first start.
bool isEmptyDatabaseFile(const std::filesystem::path& file);

// The reason given for such a file.
inline constexpr const char* kEmptyDatabaseReason = "the file is empty (0 bytes)";

// Creates `file` private (0600) when it is missing and narrows it and its existing -wal and
// -shm files to 0600. False when the file itself could not be created or narrowed.
bool makeDatabasePrivate(const std::filesystem::path& file);

// Moves `file` and its -wal to "<file>.damaged-<yyyyMMdd-hhmmss>" (with "-2", "-3", ... when
// that name is taken) and drops its -shm, which SQLite rebuilds. The new name, or empty with
// the reason in `error` when the file could not be moved (it is then left where it was).
std::filesystem::path setDatabaseAside(const std::filesystem::path& file, QString* error);

// Brings what the -wal of the database `file` holds into the file and leaves it in the rollback
// journal mode, without a -wal, so that it can be moved as one file. SQLite lets only the one
// connection on a file leave WAL mode: InUse says another connection (another process) has it
// open, and then it must not be moved; Unreadable says SQLite cannot use it as a database (it
// is moved as it lies and set aside where it arrives).
enum class SettleOutcome { Settled, InUse, Unreadable };
SettleOutcome settleDatabase(const std::filesystem::path& file);

// Moves the database `from` (with its -wal) to `to`, which must not exist; its -shm is dropped.
// True when the file was moved; false, moving nothing, when `to` exists or the move fails.
bool moveDatabase(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace brimlow
