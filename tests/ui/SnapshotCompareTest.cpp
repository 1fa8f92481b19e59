// The compare of two snapshots: modification times read as Qt reads them, counts equal to those
// of the hash-map diff the page ran before, and a diff of large listings that leaves the GUI
// thread free.
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLabel>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "UiTestSupport.h"
#include "service/CompactFileList.h"
#include "ui/SnapshotCompare.h"
#include "ui/SnapshotsPage.h"
#include "ui/SnapshotsPageState.h"

using namespace brimlow;
using brimlow::test::child;
using brimlow::test::saveScreenshot;
using brimlow::test::waitUntil;

namespace {

// The diff as the page computed it on its own thread before: one hash map per listing, times
// compared through QDateTime. It is the measure of "the same counts".
SnapshotDiff hashMapDiff(const std::vector<SnapshotFileInfo>& base,
                         const std::vector<SnapshotFileInfo>& target) {
  using FileMap = std::unordered_map<std::string_view, const SnapshotFileInfo*>;
  const auto regularFiles = [](const std::vector<SnapshotFileInfo>& files) {
    FileMap map;
    for (const SnapshotFileInfo& file : files)
      if (file.type == "file") map[file.path] = &file;
    return map;
  };
  const auto timesDiffer = [](const std::string& a, const std::string& b) {
    if (a == b) return false;
    const QDateTime first = QDateTime::fromString(QString::fromStdString(a), Qt::ISODate);
    const QDateTime second = QDateTime::fromString(QString::fromStdString(b), Qt::ISODate);
    if (!first.isValid() || !second.isValid()) return false;
    return std::llabs(first.secsTo(second)) > 1;
  };
  const FileMap before = regularFiles(base), after = regularFiles(target);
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
  const auto order = [](char kind) { return kind == '-' ? 0 : kind == '~' ? 1 : 2; };
  std::sort(diff.entries.begin(), diff.entries.end(), [&](const DiffEntry& a, const DiffEntry& b) {
    if (a.kind != b.kind) return order(a.kind) < order(b.kind);
    return a.path < b.path;
  });
  return diff;
}

std::vector<std::string> lines(const SnapshotDiff& diff) {
  std::vector<std::string> out;
  for (const DiffEntry& e : diff.entries)
    out.push_back(std::string(1, e.kind) + e.path + " " + std::to_string(e.oldSize) + ">" +
                  std::to_string(e.newSize));
  out.push_back("counts " + std::to_string(diff.added) + "/" + std::to_string(diff.modified) +
                "/" + std::to_string(diff.removed) + " files " + std::to_string(diff.baseFiles) +
                "/" + std::to_string(diff.targetFiles));
  return out;
}

SnapshotFileInfo file(std::string path, uint64_t size, std::string mtime) {
  return SnapshotFileInfo{std::move(path), "file", size, std::move(mtime)};
}

}  // namespace

TEST(FileTimes, ReadAsQtReadsThem) {
  const char* const texts[] = {
      "2026-01-01T10:00:00Z",
      "2026-01-01T10:00:00.123456789+01:00",
      "2026-01-01T10:00:00.0004+00:00",     // rounds down
      "2026-01-01T10:00:00.0005+00:00",     // half a millisecond rounds up
      "2026-01-01T10:00:00.00049999Z",
      "2026-01-01T10:00:00.0025Z",
      "2026-01-01T23:59:59.9995Z",          // rounds into the next day
      "2026-01-01T10:00:00.5Z",
      "2026-01-01T10:00:00.9996-05:30",
      "2026-01-01T10:00:00+23:59",
      "2024-02-29T00:00:00Z",               // leap day
      "1969-12-31T23:59:59.5Z",             // before 1970
      "1000-01-01T00:00:00Z",
      // Forms left to Qt: local time, a comma, hour 24, long fractions, short offsets.
      "2026-01-01T10:00:00",
      "2026-01-01T10:00:00,5Z",
      "2026-01-01T24:00:00Z",
      "2026-01-01T10:00:00.1234567890123Z",
      "2026-01-01T10:00:00+0100",
      "2026-01-01T10:00:00+01",
      "2026-01-01T10:00Z",
      "2026-01-01 10:00:00Z",
      "2026-01-01T10:00:00z",
      // Not times at all.
      "", "not a time", "2026-02-30T10:00:00Z", "2100-02-29T00:00:00Z", "2026-01-01T10:00:60Z",
      "2026-01-01T10:00:00.Z", "2026-01-01T10:00:00+00:60", "2026-01-01T10:00:00+25:00",
      "2026-01-01T10:00:00.1234abc+01:00", "0000-01-01T00:00:00Z", "2026-13-01T10:00:00Z",
  };
  for (const char* text : texts) {
    const QDateTime qt = QDateTime::fromString(QString::fromUtf8(text), Qt::ISODate);
    EXPECT_EQ(fileTimeMs(text), qt.isValid() ? qt.toMSecsSinceEpoch() : CompactFileList::kNoTime)
        << text;
  }
}

TEST(SnapshotCompare, CountsAsTheHashMapDiffDid) {
  const std::string t0 = "2026-01-01T10:00:00.000000000+01:00";
  // Each case: the target's time of "/f" (base: t0) and whether the size grows.
  const std::vector<std::pair<std::string, bool>> cases = {
      {t0, false},
      {"2026-01-01T10:00:01.999499999+01:00", false},  // 1.999 s after
      {"2026-01-01T10:00:01.9995+01:00", false},       // rounds to 2.000 s after
      {"2026-01-01T10:00:02.0000000+01:00", false},
      {"2026-01-01T09:59:58.0004+01:00", false},       // 2 s before
      {"2026-01-01T09:59:58.0005+01:00", false},       // rounds to 1.9995 s before
      {"2026-01-01T09:00:00Z", false},                  // the same instant in another zone
      {"2026-01-01T09:00:03Z", false},
      {"2026-01-01T10:00:03", false},                   // local time
      {"not a time", false},
      {"", true},
      {t0, true},
  };
  for (const auto& [time, grown] : cases) {
    SCOPED_TRACE(time);
    const std::vector<SnapshotFileInfo> base = {file("/f", 5, t0), file("/gone", 1, t0)};
    const std::vector<SnapshotFileInfo> target = {file("/f", grown ? 6 : 5, time)};
    EXPECT_EQ(lines(diffSnapshots(base, target)), lines(hashMapDiff(base, target)));
  }
  // A later entry for the same path replaces an earlier one; other types never count, even
  // under a file's path; the byte order puts "/a-b" before "/a/b" and "B" before "a".
  const std::vector<SnapshotFileInfo> base = {
      file("/dup", 1, t0), file("/dup", 2, t0), file("/a/b", 1, t0), {"/x", "dir", 0, t0},
      file("/y", 1, t0),   {"/y", "symlink", 0, t0}, file("/\xff", 1, t0)};
  const std::vector<SnapshotFileInfo> target = {
      file("/dup", 2, t0), file("/a-b", 1, t0), file("/B", 1, t0), file("/x", 1, t0),
      {"/y", "dir", 0, t0}, file("/\xff", 3, t0), file("/dup", 2, t0)};
  EXPECT_EQ(lines(diffSnapshots(base, target)), lines(hashMapDiff(base, target)));
  EXPECT_EQ(lines(diffSnapshots(target, base)), lines(hashMapDiff(target, base)));
}

TEST(SnapshotCompareView, ALargeDiffLeavesTheGuiThreadFree) {
  // Two listings of 400,000 files in 400 folders, listed in walk order (not byte order), with a
  // file grown, one touched, one removed and two added.
  std::vector<SnapshotFileInfo> base, target;
  const std::string t0 = "2026-03-05T10:20:30.123456789+01:00";
  for (int folder = 0; folder < 400; ++folder)
    for (int i = 0; i < 1000; ++i) {
      const std::string path = "/data " + std::to_string(folder) + "/file-" + std::to_string(i);
      base.push_back(file(path, 100 + i, t0));
      target.push_back(file(path, 100 + i, t0));
    }
  target[1234].size += 1;
  target[2345].mtime = "2026-03-05T10:21:30Z";
  target.erase(target.begin() + 3456);
  target.push_back(file("/data 7/new", 1, t0));
  target.push_back(file("/new", 2, t0));
  const SnapshotDiff expected = hashMapDiff(base, target);
  auto compactBase = std::make_shared<const CompactFileList>(CompactFileList::fromListing(base));
  auto compactTarget =
      std::make_shared<const CompactFileList>(CompactFileList::fromListing(target));
  base.clear();
  target.clear();

  SnapshotsPage page(SnapshotsPageState{}, nullptr);
  page.resize(1040, 640);
  page.show();
  child<QStackedWidget>(&page, "snapshotsViewStack")->setCurrentIndex(2);  // for the screenshots
  auto* model = child<QTableView>(&page, "compareTable")->model();
  const auto badges = [&] {
    QStringList counts;
    for (QLabel* label : page.findChildren<QLabel*>("compareBadgeNum")) counts << label->text();
    return counts.join(' ');
  };
  QApplication::processEvents();

  qint64 worstGapMs = 0;
  int ticks = 0;
  QElapsedTimer sinceTick;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    worstGapMs = std::max(worstGapMs, sinceTick.restart());
    ++ticks;
  });
  sinceTick.start();
  timer.start();
  page.showDiff(compactBase, compactTarget);
  // The page says it is comparing, not "0 added": the result is not there yet.
  EXPECT_EQ(badges(), QStringLiteral("\u2014 \u2014 \u2014"));
  ASSERT_EQ(model->rowCount(), 1);
  EXPECT_EQ(model->index(0, 0).data().toString(), QStringLiteral("Comparing the two snapshots\u2026"));
  const int ticksAtStart = ticks;
  ASSERT_TRUE(waitUntil([&] { return model->index(0, 1).data().toString() == "Removed"; }, 60000));
  timer.stop();
  EXPECT_GT(ticks, ticksAtStart);
  EXPECT_LT(worstGapMs, 100);
  EXPECT_EQ(badges(), QString("%1 %2 %3").arg(expected.added).arg(expected.modified).arg(expected.removed));
  EXPECT_EQ(badges(), "2 2 1");
  ASSERT_EQ(model->rowCount(), int(expected.entries.size()));
  for (int row = 0; row < model->rowCount(); ++row)
    EXPECT_EQ(model->index(row, 0).data().toString().toStdString(), expected.entries[row].path);
  saveScreenshot(&page, "snapshots_compare_large");

  // A newer diff voids the older one: only the newer result is shown.
  page.showDiff(compactBase, compactTarget);
  page.showDiff(compactTarget, compactBase);
  saveScreenshot(&page, "snapshots_compare_running");
  ASSERT_TRUE(waitUntil([&] { return model->index(0, 1).data().toString() == "Removed"; }, 60000));
  QApplication::processEvents();
  EXPECT_EQ(badges(), "1 2 2");
}
