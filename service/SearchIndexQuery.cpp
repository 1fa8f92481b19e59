#include "service/SearchIndex.h"

#include <sqlite3.h>

namespace brimlow {
namespace SearchIndex {

QStringList tokenizeQuery(const QString&) { return {}; }
SearchResults search(sqlite3*, const SearchQuery&) { return {}; }
std::vector<FileHistoryEntry> fileHistory(sqlite3*, int64_t) { return {}; }
IndexStatus stats(sqlite3*) { return {}; }

}  // namespace SearchIndex

QString joinIds(const std::vector<int64_t>&) { return {}; }

}  // namespace brimlow
