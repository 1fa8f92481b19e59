// The status summary and the size texts, computed from snapshot lists built in the test.

#include <gtest/gtest.h>

#include <stdexcept>

#include "service/TaskService.h"

namespace brimlow {
namespace {

SnapshotInfo snapshot(const std::string& time, const std::string& paths, nlohmann::json files,
                      nlohmann::json bytes) {
  SnapshotInfo info;
  info.id = std::string(64, 'a');
  info.time = time;
  info.hostname = "host";
  info.paths = paths;
  info.document = {{"time", time},
                   {"summary", {{"total_files_processed", files}, {"total_bytes_processed", bytes}}}};
  return info;
}

RepositoryStats packBytes(uint64_t bytes) {
  RepositoryStats stats;
  stats.packBytes = bytes;
  return stats;
}

TEST(StatusSummaryTest, FormatBytes) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.0 KB"},          {1536, "1.5 KB"},          {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},    {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"},
      {5368709120, "5.00 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatBytes(c.bytes).toStdString(), c.text) << c.bytes;
}

TEST(StatusSummaryTest, SnapshotInstantsApplyTheZoneOffset) {
  const auto utc = snapshotInstant("2026-06-10T09:30:00Z");
  const auto berlin = snapshotInstant("2026-06-10T11:30:00.5+02:00");
  const auto restic = snapshotInstant("2026-06-10T09:30:00.123456789+00:00");
  ASSERT_TRUE(utc && berlin && restic);
  EXPECT_EQ(*berlin - *utc, 500000000);
  EXPECT_EQ(*restic - *utc, 123456789);
  EXPECT_FALSE(snapshotInstant("yesterday"));
  EXPECT_FALSE(snapshotInstant(""));
}

TEST(StatusSummaryTest, LatestPerSourceAndTotals) {
  // One source backed up three times, listed out of order, and a second source once.
  const std::vector<SnapshotInfo> list = {
      snapshot("2026-06-10T10:00:00+00:00", "/home/a", 20, 2000),  // T2
      snapshot("2026-06-10T11:00:00+00:00", "/home/a", 30, 3000),  // T3
      snapshot("2026-06-10T09:00:00+00:00", "/home/a", 10, 1000),  // T1
      snapshot("2026-06-09T08:00:00+00:00", "/srv/b", 5, 500.75),
  };
  const StatusSummary summary = computeStatusSummary(list, packBytes(1536));
  EXPECT_TRUE(summary.valid);
  EXPECT_EQ(summary.snapshotCount, "4");
  EXPECT_EQ(summary.fileCount, "35");  // newest of each source only
  EXPECT_EQ(summary.lastBackup, "2026-06-10T11:00:00");
  EXPECT_EQ(summary.originalSize, "6.3 KB");  // 6500 bytes: every snapshot counts
  EXPECT_EQ(summary.storedSize, "1.5 KB");
  EXPECT_EQ(summary.savedSize, "4.8 KB");
}

TEST(StatusSummaryTest, NewestComparesInstantsNotText) {
  // As text the first is greater; as instants the second is an hour and a half later.
  const std::vector<SnapshotInfo> list = {
      snapshot("2026-06-10T10:00:00.000000000+02:00", "/home/a", 1, 100),
      snapshot("2026-06-10T09:30:00.000000000+00:00", "/home/a", 2, 100),
  };
  const StatusSummary summary = computeStatusSummary(list, std::nullopt);
  EXPECT_EQ(summary.lastBackup, "2026-06-10T09:30:00");
  EXPECT_EQ(summary.fileCount, "2");
}

TEST(StatusSummaryTest, SizesAndEdgeCases) {
  const std::vector<SnapshotInfo> tiny = {snapshot("2026-06-10T10:00:00Z", "/a", 1, 10)};
  // Packs larger than the data they hold: nothing saved.
  EXPECT_EQ(computeStatusSummary(tiny, packBytes(4096)).savedSize, "0 B");
  // Statistics failed: counts and time, but no sizes.
  const StatusSummary noStats = computeStatusSummary(tiny, std::nullopt);
  EXPECT_EQ(noStats.fileCount, "1");
  EXPECT_EQ(noStats.originalSize, "N/A");
  EXPECT_EQ(noStats.savedSize, "N/A");
  // No snapshots: the defaults.
  const StatusSummary empty = computeStatusSummary({}, packBytes(1));
  EXPECT_FALSE(empty.valid);
  EXPECT_EQ(empty.snapshotCount, "N/A");
  EXPECT_EQ(empty.lastBackup, "N/A");
  // A snapshot without a summary adds nothing; one with a text count is an error.
  SnapshotInfo bare = tiny[0];
  bare.document = nlohmann::json::object();
  EXPECT_EQ(computeStatusSummary({bare}, std::nullopt).fileCount, "0");
  EXPECT_THROW(computeStatusSummary({snapshot("2026-06-10T10:00:00Z", "/a", 1, "10")}, std::nullopt),
               std::runtime_error);
}

}  // namespace
}  // namespace brimlow
