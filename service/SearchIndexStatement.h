#pragma once
// The small SQLite layer the search index's two units share: a prepared statement that finalises
// itself, and the error record of a failed call.
// Text is bound and read as raw bytes with explicit lengths, so paths that are not UTF-8 pass
// through unchanged.
//
// Thread safety: an object belongs to the thread that made it; the connection it uses is in
// serialized mode and may be shared. Not copyable.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ResticResult.h"

namespace brimlow {

// Code 3, "Search database error", with SQLite's message and what was being done as detail.
ResticError searchDatabaseError(sqlite3* db, std::string_view doing);

// Runs one or more statements without results. On failure fills *error when given.
bool execSearchSql(sqlite3* db, const char* sql, ResticError* error = nullptr);

// True when the database holds a table (virtual ones included) of that name.
bool searchTableExists(sqlite3* db, const char* name);

class SearchIndexStatement {
 public:
  SearchIndexStatement(sqlite3* db, std::string_view sql);
  ~SearchIndexStatement();
  SearchIndexStatement(const SearchIndexStatement&) = delete;
  SearchIndexStatement& operator=(const SearchIndexStatement&) = delete;

  bool prepared() const { return stmt_ != nullptr; }
  // Clears the bindings' results of the last run; the bindings themselves stay until rebound.
  void reset();
  bool bindText(int index, std::string_view text);
  bool bindInt(int index, int64_t value);
  // SQLITE_ROW, SQLITE_DONE or the error code.
  int step();
  // Steps once and expects the statement to finish (SQLITE_DONE).
  bool run() { return step() == SQLITE_DONE; }

  int64_t columnInt(int column) const;
  std::string columnText(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace brimlow
