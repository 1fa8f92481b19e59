/*
 * A prepared statement is held as one pointer, and null stands for a failed prepare: binds then
 * return false and step returns SQLITE_MISUSE, so the failure still reaches a caller that never
 * asks prepared(). Use runs bind, step, read columns while a row is current, then reset before
 * binding again.
 */
#include "service/SearchIndexStatement.h"

namespace brimlow {

// Call it right after the failure, since sqlite3_errmsg describes the connection's most recent
// call.
ResticError searchDatabaseError(sqlite3* db, std::string_view doing) {
  std::string detail(doing);
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  detail += ": ";
  detail += message ? message : "unknown";
  return ResticError(IoError, "Search database error", detail);
}

bool execSearchSql(sqlite3* db, const char* sql, ResticError* error) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK && error) {
    *error = ResticError(IoError, "Search database error",
                         std::string(message ? message : sqlite3_errstr(rc)));
  }
  // SQLite allocated the message, so it is freed after the copy above; null is accepted.
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

bool searchTableExists(sqlite3* db, const char* name) {
  SearchIndexStatement query(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?1");
  return query.bindText(1, name) && query.step() == SQLITE_ROW;
}

SearchIndexStatement::SearchIndexStatement(sqlite3* db, std::string_view sql) {
  // The null tail argument means only the first statement in `sql` is compiled.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

SearchIndexStatement::~SearchIndexStatement() { sqlite3_finalize(stmt_); }

// SQLite refuses new bindings on a statement that was stepped and not reset.
void SearchIndexStatement::reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary may be passed.
bool SearchIndexStatement::bindText(int index, std::string_view text) {
  return stmt_ && sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                    SQLITE_TRANSIENT) == SQLITE_OK;
}

bool SearchIndexStatement::bindInt(int index, int64_t value) {
  return stmt_ && sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

int SearchIndexStatement::step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

int64_t SearchIndexStatement::columnInt(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string SearchIndexStatement::columnText(int column) const {
  // The bytes as stored: SQLite hands text back without checking or converting it.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is read after the text pointer, so it counts the UTF-8 bytes; NULL gives an empty
  // string.
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
              : std::string();
}

}  // namespace brimlow
