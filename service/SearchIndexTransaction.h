#pragma once
// One transaction on the search database, held by a scope guard, so that a snapshot that fails
// half-way leaves nothing behind. Belongs to the thread that made it; not copyable.

#include <sqlite3.h>

#include "core/ResticResult.h"

namespace brimlow {

// BEGIN on construction (check `begun`); ROLLBACK on destruction unless `commit` succeeded.
class SearchIndexTransaction {
 public:
  explicit SearchIndexTransaction(sqlite3* db);
  ~SearchIndexTransaction();
  SearchIndexTransaction(const SearchIndexTransaction&) = delete;
  SearchIndexTransaction& operator=(const SearchIndexTransaction&) = delete;

  bool begun() const { return begun_; }
  bool commit(ResticError* error);

 private:
  sqlite3* db_;
  bool begun_ = false;
  bool done_ = false;
};

}  // namespace brimlow
