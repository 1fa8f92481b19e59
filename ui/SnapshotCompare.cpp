#include "ui/SnapshotCompare.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include <QDateTime>

namespace brimlow {

namespace {

using FileMap = std::unordered_map<std::string_view, const SnapshotFileInfo*>;

FileMap regularFiles(const std::vector<SnapshotFileInfo>& files) {
  FileMap map;
  map.reserve(files.size());
  for (const SnapshotFileInfo& file : files)
    if (file.type == "file") map[file.path] = &file;  // a later entry replaces an earlier one
  return map;
}

int kindOrder(char kind) { return kind == '-' ? 0 : kind == '~' ? 1 : 2; }

bool timesDiffer(const std::string& a, const std::string& b) {
  if (a == b) return false;
  const QDateTime first = QDateTime::fromString(QString::fromStdString(a), Qt::ISODate);
  const QDateTime second = QDateTime::fromString(QString::fromStdString(b), Qt::ISODate);
  if (!first.isValid() || !second.isValid()) return false;
  return std::llabs(first.secsTo(second)) > 1;
}

}  // namespace

SnapshotDiff diffSnapshots(const std::vector<SnapshotFileInfo>& base,
                           const std::vector<SnapshotFileInfo>& target) {
  const FileMap before = regularFiles(base);
  const FileMap after = regularFiles(target);
  SnapshotDiff diff;
  diff.baseFiles = before.size();
  diff.targetFiles = after.size();
  for (const auto& [path, file] : before) {
    const auto found = after.find(path);
    if (found == after.end()) {
      diff.entries.push_back({std::string(path), '-', int64_t(file->size), 0});
      ++diff.removed;
    } else if (file->size != found->second->size ||
               timesDiffer(file->mtime, found->second->mtime)) {
      diff.entries.push_back(
          {std::string(path), '~', int64_t(file->size), int64_t(found->second->size)});
      ++diff.modified;
    }
  }
  for (const auto& [path, file] : after) {
    if (before.count(path)) continue;
    diff.entries.push_back({std::string(path), '+', 0, int64_t(file->size)});
    ++diff.added;
  }
  // std::string compares as unsigned bytes, which is the order the table promises.
  std::sort(diff.entries.begin(), diff.entries.end(), [](const DiffEntry& a, const DiffEntry& b) {
    if (a.kind != b.kind) return kindOrder(a.kind) < kindOrder(b.kind);
    return a.path < b.path;
  });
  return diff;
}

}  // namespace brimlow
