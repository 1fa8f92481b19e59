// The search index's reads: file-name search, a name's history, the counts. They run on the GUI
// thread and only read; a statement that fails contributes no rows.

#include <algorithm>
#include <unordered_set>

#include <QDateTime>

#include "service/SearchIndex.h"
#include "service/SearchIndexStatement.h"

namespace brimlow {
namespace SearchIndex {
namespace {

constexpr int kFullTextCandidates = 2000;
constexpr int kShortOnlyCandidates = 500;

std::string utf8(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The trigram table holds three code points per trigram, so a shorter word cannot match
// through it; such words (two letters, or one letter and one emoji) go through LIKE.
bool isLongToken(const QString& token) {
  return token.size() >= 3 && token.toUcs4().size() >= 3;
}

// The text as a LIKE operand that matches only itself: "%", "_" and the escape character are
// escaped with "\" (the statements say ESCAPE '\').
std::string escapeLike(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Each word as a quoted phrase, inner quotation marks doubled, so that no word is read as
// query syntax; every phrase must occur.
std::string fullTextExpression(const QStringList& tokens) {
  std::string expression;
  for (const QString& token : tokens) {
    if (!expression.empty()) expression += " AND ";
    expression += '"';
    for (char c : utf8(token)) {
      if (c == '"') expression += '"';
      expression += c;
    }
    expression += '"';
  }
  return expression;
}

std::vector<int64_t> collectIds(SearchIndexStatement& query) {
  std::vector<int64_t> ids;
  while (query.step() == SQLITE_ROW) ids.push_back(query.columnInt(0));
  return ids;
}

std::vector<int64_t> namesLike(sqlite3* db, const QString& token, int limit) {
  SearchIndexStatement query(
      db, "SELECT id FROM files WHERE file_name LIKE ?1 ESCAPE '\\' LIMIT " +
              std::to_string(limit));
  if (!query.bindText(1, "%" + escapeLike(utf8(token)) + "%")) return {};
  return collectIds(query);
}

// The candidates that also hold `token`, in the order the database returns them.
std::vector<int64_t> narrow(sqlite3* db, const std::vector<int64_t>& candidates,
                            const QString& token) {
  SearchIndexStatement query(
      db, "SELECT id FROM files WHERE id IN (" + joinIds(candidates).toStdString() +
              ") AND file_name LIKE ?1 ESCAPE '\\'");
  if (!query.bindText(1, "%" + escapeLike(utf8(token)) + "%")) return {};
  return collectIds(query);
}

int64_t count(sqlite3* db, const char* sql) {
  SearchIndexStatement query(db, sql);
  return query.step() == SQLITE_ROW ? query.columnInt(0) : 0;
}

}  // namespace

QStringList tokenizeQuery(const QString& text) {
  const QStringList words = text.trimmed().toLower().simplified().split(' ', Qt::SkipEmptyParts);
  QStringList tokens;
  for (const QString& word : words) {
    if (!tokens.contains(word)) tokens.append(word);
  }
  return tokens;
}

SearchResults search(sqlite3* db, const SearchQuery& query) {
  SearchResults results;
  if (!db) return results;
  results.ok = true;
  const QStringList tokens = tokenizeQuery(query.text);
  if (tokens.isEmpty()) return results;

  QStringList longTokens, shortTokens;
  for (const QString& token : tokens) (isLongToken(token) ? longTokens : shortTokens).append(token);

  std::vector<int64_t> candidates;
  QStringList narrowing = shortTokens;
  if (!longTokens.isEmpty() && searchTableExists(db, "files_fts")) {
    SearchIndexStatement match(db,
                               "SELECT rowid FROM files_fts WHERE files_fts MATCH ?1"
                               " ORDER BY rank LIMIT " + std::to_string(kFullTextCandidates));
    if (match.bindText(1, fullTextExpression(longTokens))) candidates = collectIds(match);
  } else if (longTokens.isEmpty()) {
    candidates = namesLike(db, shortTokens.front(), kShortOnlyCandidates);
    narrowing.removeFirst();
  } else {
    candidates = namesLike(db, longTokens.front(), kFullTextCandidates);
    narrowing = longTokens.mid(1) + shortTokens;
  }
  for (const QString& token : narrowing) {
    if (candidates.empty()) break;
    candidates = narrow(db, candidates, token);
  }

  results.total = static_cast<int>(candidates.size());
  // In 64 bits, so that no offset or limit can overflow or reach before the first candidate.
  const int64_t begin = std::max(query.offset, 0);
  const int64_t end = std::min<int64_t>(begin + std::max(query.limit, 0), results.total);
  if (begin >= end) return results;
  const std::vector<int64_t> slice(candidates.begin() + begin, candidates.begin() + end);

  // Grouped by name, the path and size are those of a row with the latest snapshot time
  // (SQLite takes bare columns from the row that gives MAX).
  SearchIndexStatement rank(
      db,
      "SELECT f.id, f.file_name, p.full_path, sf.size,"
      " COUNT(DISTINCT sf.snapshot_id) AS snap_count, MAX(s.snapshot_time) AS latest_time"
      " FROM files f JOIN paths p ON p.file_id = f.id"
      " JOIN snapshot_files sf ON sf.path_id = p.id"
      " JOIN snapshots s ON s.id = sf.snapshot_id AND s.index_status = 2"
      " WHERE f.id IN (" + joinIds(slice).toStdString() + ")"
      " GROUP BY f.id ORDER BY"
      " CASE WHEN f.file_name = ?1 THEN 0 WHEN f.file_name LIKE ?2 ESCAPE '\\' THEN 1 ELSE 2 END,"
      " latest_time DESC, f.id");
  const std::string whole = utf8(query.text.trimmed().toLower());
  if (!rank.bindText(1, whole) || !rank.bindText(2, escapeLike(whole) + "%")) return results;
  while (rank.step() == SQLITE_ROW) {
    SearchResult hit;
    hit.fileId = rank.columnInt(0);
    hit.fileName = rank.columnText(1);
    hit.fullPath = rank.columnText(2);
    hit.size = rank.columnInt(3);
    hit.snapCount = static_cast<int>(rank.columnInt(4));
    hit.latestTime = rank.columnInt(5);
    results.hits.push_back(std::move(hit));
  }
  return results;
}

std::vector<FileHistoryEntry> fileHistory(sqlite3* db, int64_t fileId) {
  std::vector<FileHistoryEntry> history;
  if (!db) return history;
  SearchIndexStatement query(
      db,
      "SELECT s.snapshot_id, s.snapshot_time, sf.size, p.full_path"
      " FROM paths p JOIN snapshot_files sf ON sf.path_id = p.id"
      " JOIN snapshots s ON s.id = sf.snapshot_id AND s.index_status = 2"
      " WHERE p.file_id = ?1 ORDER BY s.snapshot_time DESC, p.full_path");
  if (!query.bindInt(1, fileId)) return history;
  while (query.step() == SQLITE_ROW) {
    FileHistoryEntry entry;
    entry.snapshotId = QString::fromStdString(query.columnText(0));
    entry.snapshotTime = QDateTime::fromSecsSinceEpoch(query.columnInt(1))
                             .toLocalTime()
                             .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    entry.size = query.columnInt(2);
    entry.fullPath = query.columnText(3);
    history.push_back(std::move(entry));
  }
  return history;
}

IndexStatus stats(sqlite3* db) {
  IndexStatus status;
  if (!db) return status;
  status.snapshotCount =
      static_cast<uint64_t>(count(db, "SELECT COUNT(*) FROM snapshots WHERE index_status=2"));
  status.fileCount = static_cast<uint64_t>(count(db, "SELECT COUNT(*) FROM files"));
  status.ready = status.snapshotCount > 0 && status.fileCount > 0;
  return status;
}

}  // namespace SearchIndex

QString joinIds(const std::vector<int64_t>& ids) {
  QString joined;
  for (int64_t id : ids) {
    if (!joined.isEmpty()) joined += ',';
    joined += QString::number(id);
  }
  return joined;
}

}  // namespace brimlow
