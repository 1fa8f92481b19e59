/*
 * Two flags track the transaction, so ROLLBACK is sent only if BEGIN succeeded and COMMIT did not.
 */
#include "service/SearchIndexTransaction.h"

#include "service/SearchIndexStatement.h"

namespace brimlow {

SearchIndexTransaction::SearchIndexTransaction(sqlite3* db) : db_(db) {
  begun_ = execSearchSql(db_, "BEGIN");
}

SearchIndexTransaction::~SearchIndexTransaction() {
  if (begun_ && !done_) execSearchSql(db_, "ROLLBACK");
}

bool SearchIndexTransaction::commit(ResticError* error) {
  // This refusal leaves *error as it was.
  if (!begun_ || done_) return false;
  if (!execSearchSql(db_, "COMMIT", error)) return false;  // the destructor rolls back
  done_ = true;
  return true;
}

}  // namespace brimlow
