#include "service/SearchIndex.h"

#include <sqlite3.h>

#include "maintenance/ResticRepositoryAccessor.h"

namespace brimlow::SearchIndex {

SearchDatabase open(const QString&) { return {}; }
bool createSchema(sqlite3*) { return false; }
void rebuildFts(sqlite3*) {}
SearchDatabase openIndex(const QString&) { return {}; }

ResticResult<SearchRefreshReport> refresh(sqlite3*, std::shared_ptr<const ResticCredentialVault>,
                                          const RepositoryConfig&) {
  return ResticError(IoError, "Search index not open", "");
}

ResticResult<size_t> indexSnapshot(sqlite3*, const ResticRepositoryAccessor&,
                                   const RepositoryConfig&, const SnapshotInfo&) {
  return ResticError(IoError, "Search index not open", "");
}

VoidResult removeSnapshot(sqlite3*, const std::string&) {
  return ResticError(IoError, "Search index not open", "");
}

}  // namespace brimlow::SearchIndex
