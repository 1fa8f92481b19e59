// The snapshot pages' pure parts: the size text, the rows built from a snapshot list (groups,
// order, counts from odd documents), the model's roles and flags, the file compare, and which
// restore targets are refused.
#include <QColor>
#include <QDir>
#include <QFont>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "ui/FormatSize.h"
#include "ui/RestoreTarget.h"
#include "ui/SnapshotCompare.h"
#include "ui/SnapshotRow.h"
#include "ui/SnapshotTableModel.h"

using namespace brimlow;

namespace {

// Builds the list entry the row builder gets. Tags are written only in the JSON document; the
// joined text is derived from them here, so the two agree at the start of each test. A document
// without "tags", or one that is not an object, leaves the text empty, and a tag that is not a
// string would throw.
SnapshotInfo snapshot(const std::string& id, const std::string& time, const std::string& paths,
                      nlohmann::json document = nlohmann::json::object()) {
  SnapshotInfo info;
  info.id = id;
  info.time = time;
  info.paths = paths;
  // The parameter is empty of meaning after this move, so the code below reads info.document.
  info.document = std::move(document);
  if (info.document.is_object() && info.document.contains("tags")) {
    std::string joined;
    for (const auto& tag : info.document["tags"])
      joined += (joined.empty() ? "" : ", ") + tag.get<std::string>();
    info.tags = joined;
  }
  return info;
}

// Flattens rows to one text each, with "H " before a header, so a single list comparison checks
// grouping, order and time text together.
QStringList labels(const QList<SnapshotRow>& rows) {
  QStringList result;
  for (const SnapshotRow& row : rows)
    result << (row.isGroupHeader ? "H " + row.headerLabel : row.timeText);
  return result;
}

}  // namespace

// The unit is chosen before rounding: 1048575 bytes is still below 1 MB, so it is divided by 1024
// and rounds to "1024.0 KB". GB is the largest unit, so 2^40 bytes reads "1024.0 GB". Negative
// sizes stay in bytes.
TEST(FormatSize, UnitsAndBoundaries) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},       {-5, "-5 B"},
      {1024, "1.0 KB"},     {1536, "1.5 KB"},       {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},  {1073741824, "1.0 GB"}, {int64_t(1) << 40, "1024.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatSize(bytes), text) << bytes;
}

TEST(SnapshotRows, GroupsByDayAndSourceNewestFirst) {
  // The input is deliberately out of order, and 2026-12-14 has two sources, which must give two
  // groups under the same date.
  const std::vector<SnapshotInfo> list = {
      snapshot("a1", "2026-12-16T09:00:00.1+01:00", "/home/u/docs"),
      snapshot("a3", "2026-12-16T15:00:00.1+01:00", "/home/u/docs"),
      snapshot("b1", "2026-12-14T10:00:00.5+01:00", "/data/d"),
      snapshot("a2", "2026-12-16T12:00:00.1+01:00", "/home/u/docs"),
      snapshot("b2", "2026-12-14T11:00:00.5+01:00", "/data/e"),
      snapshot("c1", "2025-03-14T09:30:12.123456789+01:00", "[\"/x\",\"/y\"]"),
  };
  // The second argument is the current day as text; passing it in keeps the "TODAY" label
  // independent of the clock. Times lose their fraction and zone but are not converted:
  // 15:00:00.1+01:00 shows as 15:00:00.
  const QList<SnapshotRow> rows = buildSnapshotRows(list, "2026-12-16");
  const QString dash = QStringLiteral("  \u2014  ");
  EXPECT_EQ(labels(rows), QStringList({"H TODAY  2026-12-16" + dash + "/home/u/docs",
                                       "2026-12-16 15:00:00", "2026-12-16 12:00:00",
                                       "2026-12-16 09:00:00", "H 2026-12-14" + dash + "/data/e",
                                       "2026-12-14 11:00:00", "H 2026-12-14" + dash + "/data/d",
                                       "2026-12-14 10:00:00",
                                       "H 2025-03-14" + dash + "[\"/x\",\"/y\"]",
                                       "2025-03-14 09:30:12"}));
  // A paths text that is a JSON array shows as its paths; the header keeps the raw text.
  EXPECT_EQ(rows.last().sourcePath, "/x, /y");
  EXPECT_EQ(rows[1].snapshotId, "a3");
  // An id shorter than the shortened form is shown whole.
  EXPECT_EQ(rows[1].idText, "a3");
}

TEST(SnapshotRows, CountsAndTagsComeFromTheDocument) {
  const std::string id(64, 'f');
  struct Case {
    const char* name;
    nlohmann::json document;
    int added, changed, removed;
  };
  // In nlohmann braces, a list made up solely of pairs that start with a string becomes an object;
  // other lists become arrays. So {{"summary", ...}} is an object, while {1} is an array and
  // therefore a wrong type for a count. Numbers are cut, not rounded (7.9 gives 7), true counts as
  // 1, and text, null or a missing member gives 0.
  const Case cases[] = {
      {"engine summary",
       {{"summary", {{"files_new", 5}, {"files_changed", 2}, {"files_removed", 1}}}}, 5, 2, 1},
      {"missing member", {{"summary", {{"files_new", 5}, {"files_changed", 0}}}}, 5, 0, 0},
      {"no summary", nlohmann::json::object(), 0, 0, 0},
      {"summary not an object", {{"summary", "x"}}, 0, 0, 0},
      {"document not an object", nlohmann::json::array(), 0, 0, 0},
      {"float and bool", {{"summary", {{"files_new", 7.9}, {"files_changed", true}}}}, 7, 1, 0},
      {"wrong types",
       {{"summary", {{"files_new", "12"}, {"files_changed", nullptr}, {"files_removed", {1}}}}},
       0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QList<SnapshotRow> rows =
        buildSnapshotRows({snapshot(id, "2026-01-01T00:00:00Z", "/s", c.document)}, "");
    // One snapshot gives two rows: its group header at 0 and the snapshot itself at 1.
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1].filesNew, c.added);
    EXPECT_EQ(rows[1].filesChanged, c.changed);
    EXPECT_EQ(rows[1].filesRemoved, c.removed);
  }
  // A tag holding ", " stays one tag: the edit starts from the document's array.
  const QList<SnapshotRow> rows = buildSnapshotRows(
      {snapshot(id, "2026-01-01T00:00:00Z", "/s", {{"tags", {"protected", "a, b"}}})}, "");
  EXPECT_EQ(rows[1].tagList, QStringList({"protected", "a, b"}));
  // Splitting this text at ", " would give three tags where the document has two, so it serves for
  // display only.
  EXPECT_EQ(rows[1].tags, "protected, a, b");
}

TEST(SnapshotTableModel, RolesAndFlagsOfHeaderAndSnapshotRows) {
  // The 64 characters end differently from how they begin, so the shortened id in the cell and the
  // full one in the tooltip cannot be confused.
  const std::string id = std::string(60, 'a') + "bcde";
  SnapshotTableModel model;
  model.setRows(buildSnapshotRows(
      {snapshot(id, "2026-01-01T08:00:00Z", "/s",
                {{"tags", {"weekly"}}, {"summary", {{"files_new", 3}}}})},
      ""));
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_EQ(model.columnCount(), 5);
  const QModelIndex header = model.index(0, 0);
  EXPECT_EQ(header.data().toString(), QStringLiteral("2026-01-01  \u2014  /s"));
  // Enabled but not selectable: a header can never become a selected row.
  EXPECT_EQ(model.flags(header), Qt::ItemIsEnabled);
  EXPECT_TRUE(header.data(SnapshotTableModel::GroupHeaderRole).toBool());
  // An invalid variant, not an empty string, tells callers that the row has no snapshot.
  EXPECT_FALSE(header.data(SnapshotTableModel::SnapshotIdRole).isValid());
  EXPECT_EQ(header.data(Qt::FontRole).value<QFont>().weight(), QFont::Bold);
  EXPECT_EQ(header.data(Qt::BackgroundRole).value<QColor>(), QColor("#EEE7DF"));
  // The header's text sits in column 0 alone; the page spans that cell across all five columns.
  EXPECT_FALSE(model.index(0, 1).data().isValid());

  EXPECT_EQ(model.flags(model.index(1, 0)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  const QStringList shown = {model.index(1, 0).data().toString(),
                             model.index(1, 1).data().toString(),
                             model.index(1, 2).data().toString(),
                             model.index(1, 3).data().toString(),
                             model.index(1, 4).data().toString()};
  // The "Changes" cell has no display text; its counts are available through roles such as
  // FilesNewRole.
  EXPECT_EQ(shown, QStringList({"2026-01-01 08:00:00", "aaaaaaaaaaaa", "/s", "", "weekly"}));
  EXPECT_EQ(model.index(1, 1).data(Qt::ToolTipRole).toString(), QString::fromStdString(id));
  EXPECT_FALSE(model.index(1, 0).data(Qt::ToolTipRole).isValid());
  // The id is also answered from the last column, so a caller need not move to the id column
  // first.
  EXPECT_EQ(model.index(1, 4).data(SnapshotTableModel::SnapshotIdRole).toString(),
            QString::fromStdString(id));
  EXPECT_EQ(model.index(1, 3).data(SnapshotTableModel::FilesNewRole).toInt(), 3);
  EXPECT_FALSE(model.index(1, 0).data(Qt::FontRole).isValid());
  // 0x81 is Qt::AlignLeft (0x01) combined with Qt::AlignVCenter (0x80).
  EXPECT_EQ(model.index(1, 0).data(Qt::TextAlignmentRole).toInt(), 0x81);
  EXPECT_FALSE(model.index(5, 0).data().isValid());
  EXPECT_EQ(model.headerData(3, Qt::Horizontal).toString(), "Changes");
  EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
}

TEST(SnapshotCompare, KindsCountsAndOrder) {
  auto file = [](std::string path, uint64_t size, std::string mtime) {
    return SnapshotFileInfo{std::move(path), "file", size, std::move(mtime)};
  };
  // Against t0, one second of difference still counts as unchanged, while two seconds count as
  // modified.
  const std::string t0 = "2026-01-01T10:00:00.0000000+01:00";
  const std::string t1 = "2026-01-01T10:00:01.0000000+01:00";
  const std::string t2 = "2026-01-01T10:00:02.0000000+01:00";
  const std::vector<SnapshotFileInfo> base = {
      file("/same", 5, t0),     file("/one-second", 5, t0), file("/two-seconds", 5, t0),
      file("/grown", 5, t0),    file("/a/x", 1, t0),        file("/Case.txt", 1, t0),
      file("/odd-time", 5, "not a time"),
      {"/only-dir", "dir", 0, t0},
  };
  const std::vector<SnapshotFileInfo> target = {
      file("/same", 5, t0),     file("/one-second", 5, t1), file("/two-seconds", 5, t2),
      file("/grown", 9, t0),    file("/B/x", 1, t0),        file("/case.txt", 1, t0),
      file("/odd-time", 5, t2), file("/a", 1, t0),
      {"/only-link", "symlink", 0, t0},
  };
  // "/odd-time" has equal sizes and one unreadable time, which is not taken as a change.
  // "/Case.txt" and "/case.txt" are different paths, so they give one removal and one addition.
  const SnapshotDiff diff = diffSnapshots(base, target);
  std::vector<std::string> lines;
  for (const DiffEntry& e : diff.entries)
    lines.push_back(std::string(1, e.kind) + e.path + " " + std::to_string(e.oldSize) + ">" +
                    std::to_string(e.newSize));
  // Removed entries come first, then modified, then added, each by byte order, where "C" precedes
  // "a". The missing side has size 0, and "5>5" is a change of time alone.
  EXPECT_EQ(lines, (std::vector<std::string>{"-/Case.txt 1>0", "-/a/x 1>0", "~/grown 5>9",
                                             "~/two-seconds 5>5", "+/B/x 0>1", "+/a 0>1",
                                             "+/case.txt 0>1"}));
  EXPECT_EQ(diff.added, 3);
  EXPECT_EQ(diff.modified, 2);
  EXPECT_EQ(diff.removed, 2);
  // The folder is left out of the 8 base entries, and the symlink out of the 9 target entries.
  EXPECT_EQ(diff.baseFiles, 7u);
  EXPECT_EQ(diff.targetFiles, 8u);
  EXPECT_TRUE(diffSnapshots(base, base).entries.empty());
}

TEST(RestoreTarget, RefusesRelativeTargetsAndTheRepositoryFolder) {
  brimlow::test::TempDir dir;
  const QString root = QString::fromStdString(dir.str());
  // The folders and the link must really exist, because the link case can only be recognised by
  // resolving it on disk.
  QDir(root).mkpath("repo/data");
  QDir(root).mkpath("elsewhere");
  QFile::link(root + "/repo", root + "/link-to-repo");
  const QString repo = root + "/repo";
  // "/repository-sibling" begins with the same letters as "/repo" but is not inside it, so a plain
  // prefix test would wrongly refuse it. Targets need not exist yet: "new" below the link is still
  // refused, since its parent leads into the repository.
  const std::pair<QString, bool> cases[] = {
      {root + "/elsewhere", true},
      {root + "/elsewhere/new/deeper", true},
      {root + "/repository-sibling", true},
      {"", false},
      {"restore", false},
      {"./restore", false},
      {repo, false},
      {repo + "/", false},
      {repo + "/data/x", false},
      {root + "/elsewhere/../repo/new", false},
      {root + "/link-to-repo/new", false},
  };
  for (const auto& [target, accepted] : cases)
    EXPECT_EQ(restoreTargetRefusal(target, repo).isEmpty(), accepted) << target.toStdString();
  // With no repository path there is no folder to protect, so an absolute target is accepted.
  EXPECT_TRUE(restoreTargetRefusal(root + "/x", "").isEmpty());
}
