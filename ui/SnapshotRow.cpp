/*
 * Turns a list of snapshots into flat table rows, grouped by day and source with a header row
 * before each group. The groups hold pointers into the caller's list and are kept in a sorted map
 * that is walked backwards. Each snapshot is then converted on its own, with its tags and change
 * counters read leniently from its JSON document.
 */
#include "ui/SnapshotRow.h"

#include <algorithm>
#include <map>

#include <QJsonArray>
#include <QJsonDocument>

namespace brimlow {

namespace {

// A counter of the snapshot's summary. Snapshots written by other clients may lack a counter
// or carry it as another JSON type; such a value counts as 0 rather than failing the load.
int summaryCount(const nlohmann::json& document, const char* name) {
  if (!document.is_object()) return 0;
  const auto summary = document.find("summary");
  if (summary == document.end() || !summary->is_object()) return 0;
  const auto value = summary->find(name);
  if (value == summary->end()) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_integer()) return int(value->get<int64_t>());
  // The fraction is dropped, so 3.7 counts as 3.
  if (value->is_number_float()) return int(value->get<double>());
  return 0;
}

// Elements that are not strings are skipped; a missing or differently typed "tags" gives an empty
// list.
QStringList documentTags(const nlohmann::json& document) {
  QStringList tags;
  if (!document.is_object()) return tags;
  const auto found = document.find("tags");
  if (found == document.end() || !found->is_array()) return tags;
  for (const nlohmann::json& tag : *found)
    if (tag.is_string()) tags << QString::fromStdString(tag.get<std::string>());
  return tags;
}

// Expects the text of a JSON array: ["/home","/etc"] becomes "/home, /etc". Text that does not
// parse as an array is returned unchanged.
QString sourceText(const std::string& paths) {
  const QJsonDocument parsed = QJsonDocument::fromJson(QByteArray::fromStdString(paths));
  if (!parsed.isArray()) return QString::fromStdString(paths);
  QStringList parts;
  for (const QJsonValue& element : parsed.array())
    if (element.isString()) parts << element.toString();
  return parts.join(", ");
}

SnapshotRow snapshotRow(const SnapshotInfo& snapshot) {
  SnapshotRow row;
  // 19 characters cover the date, the separator and the time down to seconds; fractions and the
  // zone are cut off.
  row.timeText = QString::fromStdString(snapshot.time).replace('T', ' ').left(19);
  row.snapshotId = QString::fromStdString(snapshot.id);
  row.idText = row.snapshotId.left(12);
  row.sourcePath = sourceText(snapshot.paths);
  row.tags = QString::fromStdString(snapshot.tags);
  row.tagList = documentTags(snapshot.document);
  row.filesNew = summaryCount(snapshot.document, "files_new");
  row.filesChanged = summaryCount(snapshot.document, "files_changed");
  row.filesRemoved = summaryCount(snapshot.document, "files_removed");
  return row;
}

}  // namespace

QList<SnapshotRow> buildSnapshotRows(const std::vector<SnapshotInfo>& snapshots,
                                     const QString& today) {
  std::map<QString, std::vector<const SnapshotInfo*>> groups;
  for (const SnapshotInfo& snapshot : snapshots) {
    // The date comes first in the key, so the map's text order is date order. The raw paths text
    // is used, so the same paths written in another order form another group.
    const QString key = QString::fromStdString(snapshot.time).left(10) + '|' +
                        QString::fromStdString(snapshot.paths);
    groups[key].push_back(&snapshot);
  }
  QList<SnapshotRow> rows;
  // One row per snapshot plus one per header: 5 snapshots in 2 groups reserve 7.
  rows.reserve(qsizetype(snapshots.size() + groups.size()));
  for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
    // Splits at the first bar, so a bar inside a path stays in the source part.
    const qsizetype bar = group->first.indexOf('|');
    const QString date = group->first.left(bar);
    SnapshotRow header;
    header.isGroupHeader = true;
    header.headerLabel = (date == today ? QStringLiteral("TODAY  ") + date : date) +
                         QStringLiteral("  \u2014  ") + group->first.mid(bar + 1);
    rows.append(header);
    std::vector<const SnapshotInfo*>& members = group->second;
    // Times are compared as text; snapshots with equal times keep their input order.
    std::stable_sort(members.begin(), members.end(),
                     [](const SnapshotInfo* a, const SnapshotInfo* b) { return a->time > b->time; });
    for (const SnapshotInfo* snapshot : members) rows.append(snapshotRow(*snapshot));
  }
  return rows;
}

}  // namespace brimlow
