// The search-index subcommands: index (refresh a search database from a repository) and search.

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include <QString>
#include <openssl/crypto.h>

#include "bench/BenchSupport.h"
#include "core/Encoding.h"
#include "core/ResticCredentialVault.h"
#include "service/SearchIndex.h"

namespace brimlow::bench {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A path that cannot be examined counts as 0 bytes, so a missing file adds nothing to a sum
// instead of failing the command.
int64_t fileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// On failure the error is already reported and *status holds the exit status, so the caller only
// tests the handle and returns. On success *status is left untouched.
SearchDatabase openDatabase(const std::string& path, int* status) {
  SearchDatabase db = SearchIndex::openIndex(path);
  if (!db) *status = fail(ResticError(IoError, "Cannot open search database", path));
  return db;
}

}  // namespace

int runIndex(const BenchArgs& bench, const std::string& password) {
  int status = 0;
  const std::string dbPath = bench.positional[0];
  SearchDatabase db = openDatabase(dbPath, &status);
  if (!db) return status;

  // The absolute path serves both as the key the password is stored under and as the repository
  // given to the refresh, so the two must stay the same string.
  RepositoryConfig config{absolutePath(bench.positional[1]), {}};
  auto vault = std::make_shared<ResticCredentialVault>();
  std::u16string wide = utf8ToWide(password);
  VoidResult stored = vault->storePassword(config.repositoryPath, wide);
  // Wiped before the result is checked, so the early return below leaves no wide copy behind. The
  // size is in bytes: 12 UTF-16 units take 24.
  OPENSSL_cleanse(wide.data(), wide.size() * sizeof(char16_t));
  if (!stored.ok) return fail(stored.error);

  // Times the refresh alone; opening the database and the checkpoint show only in "seconds".
  const Clock::time_point start = Clock::now();
  ResticResult<SearchRefreshReport> refreshed = SearchIndex::refresh(db.get(), vault, config);
  const double seconds = secondsSince(start);
  if (!refreshed.ok) return fail(refreshed.error);
  // The write-ahead log is folded back so that the size below is the database's own.
  sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  const IndexStatus counts = SearchIndex::stats(db.get());

  Json line;
  line["snapshots"] = refreshed.value.repositorySnapshots;
  line["indexed_snapshots"] = refreshed.value.indexedSnapshots;
  line["removed_snapshots"] = refreshed.value.removedSnapshots;
  line["indexed_files"] = refreshed.value.indexedFiles;
  line["names"] = counts.fileCount;
  // Anything the checkpoint left in the log is still counted; an absent log adds 0.
  line["db_bytes"] = fileBytes(dbPath) + fileBytes(dbPath + "-wal");
  line["refresh_seconds"] = seconds;
  line["seconds"] = elapsedSeconds();
  line["peak_rss_kb"] = peakRssKb();
  return finish(printJson(line));
}

// The password goes unused because the search reads only the database and opens no repository.
int runSearch(const BenchArgs& bench, const std::string&) {
  uint64_t limit = 200;
  // A missing or empty --limit keeps the default of 200.
  if (!bench.value("--limit").empty() && !parseUnsigned(bench.value("--limit"), &limit))
    return usageError("Invalid --limit value");
  int status = 0;
  SearchDatabase db = openDatabase(bench.positional[0], &status);
  if (!db) return status;

  SearchQuery query;
  query.text = QString::fromStdString(bench.positional[1]);
  // Capped while still 64 bits wide, as a large value might not fit an int: 5000000000 becomes
  // 1000000, while 200 passes unchanged.
  query.limit = limit > 1000000 ? 1000000 : static_cast<int>(limit);
  const Clock::time_point start = Clock::now();
  const SearchResults results = SearchIndex::search(db.get(), query);
  const double seconds = secondsSince(start);

  Json hits = Json::array();
  for (const SearchResult& hit : results.hits) {
    hits.push_back({{"name", hit.fileName},
                    {"path", hit.fullPath},
                    {"size", hit.size},
                    {"snapshots", hit.snapCount},
                    {"latest_time", hit.latestTime}});
  }
  Json line;
  line["total"] = results.total;
  line["hits"] = std::move(hits);
  line["search_seconds"] = seconds;
  line["seconds"] = elapsedSeconds();
  line["peak_rss_kb"] = peakRssKb();
  return finish(printJson(line));
}

}  // namespace brimlow::bench
