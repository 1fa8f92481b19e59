// Measures the snapshot pages on the GUI thread against a real repository in a temporary
// folder, offscreen:
//   table:    the snapshot table's load with SNAPSHOTS snapshots (default 1000);
//   tree:     the restore view's contents tree of a snapshot of FILES files (default 20000);
//   compare:  the diff and table fill of two such snapshots (500 grown, 200 deleted, 300 new),
//             from the delivered listings until the table shows the result;
//   search:   the longest synchronous search a debounced keystroke runs, over the index of
//             those snapshots, and the longest keystroke itself (which only restarts a timer).
// Prints one JSON line. With --keep the folder stays, ready for the real program: copy
// build/ui/brimlow into <folder>/data and start it with XDG_CONFIG_HOME=<folder>/config.
// --reuse FOLDER measures a kept folder again without building it; --no-search leaves out the
// search (indexing a thousand snapshots takes minutes).
// Usage: brimlow-snapshots-bench [SNAPSHOTS] [FILES] [--keep] [--no-search] [--reuse FOLDER]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QTreeView>

#include "ui/bench/BenchWaiting.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "platform/DataFolder.h"
#include "service/ConfigStore.h"
#include "service/TaskService.h"
#include "ui/Resources.h"
#include "ui/SearchFilesPage.h"
#include "ui/SnapshotsPage.h"

namespace fs = std::filesystem;

namespace {

using brimlow::bench::waitFor;

template <typename F>
double millis(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  bool keep = false, searchToo = true;
  std::string reuse;
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0)
      keep = true;
    else if (std::strcmp(argv[i], "--no-search") == 0)
      searchToo = false;
    else if (std::strcmp(argv[i], "--reuse") == 0 && i + 1 < argc)
      reuse = argv[++i], keep = true;
    else
      numbers.push_back(std::atoi(argv[i]));
  }
  const int snapshots = numbers.size() > 0 ? numbers[0] : 1000;
  const int files = numbers.size() > 1 ? numbers[1] : 20000;

  char pattern[] = "/tmp/brimlow-snapshots-bench-XXXXXX";
  const fs::path root = reuse.empty() ? fs::path(mkdtemp(pattern)) : fs::path(reuse);
  fs::create_directories(root / "data");
  fs::create_directories(root / "config");
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  brimlow::platform::setDataFolder(root / "data");

  auto vault = std::make_shared<brimlow::ResticCredentialVault>();
  vault->storePassword("bench", u"bench-password");
  brimlow::RepositoryConfig config;
  config.repositoryPath = (root / "repo").string();
  config.credentialId = "bench";
  brimlow::ResticRepositoryAccessor accessor(vault);
  const fs::path large = root / "Projekte ü";
  if (reuse.empty() && !accessor.initRepository(config).ok) return 1;

  // The large source, backed up twice with changes between.
  for (bool build = reuse.empty(); build; build = false) {
  for (int i = 0; i < files; ++i) {
    const fs::path folder = large / ("folder " + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    writeText(folder / ("file-" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
  }
  if (!accessor.backupDirect(config, large.string(), "", {}).ok) return 1;
  for (int i = 0; i < 500; ++i)
    writeText(large / ("folder " + std::to_string(i / 100)) / ("file-" + std::to_string(i) + ".txt"),
              "grown content " + std::to_string(i));
  for (int i = 500; i < 700; ++i)
    fs::remove(large / ("folder " + std::to_string(i / 100)) / ("file-" + std::to_string(i) + ".txt"));
  for (int i = 0; i < 300; ++i) writeText(large / ("new-" + std::to_string(i) + ".txt"), "new");
  if (!accessor.backupDirect(config, large.string(), "", {}).ok) return 1;
  // Small snapshots up to the count, spread over a few days' worth of sources.
  fs::create_directories(root / "notes");
  for (int i = 2; i < snapshots; ++i) {
    writeText(root / "notes" / "note.txt", "version " + std::to_string(i));
    if (!accessor.backupDirect(config, (root / "notes").string(), "", {}).ok) return 1;
  }
  {
    brimlow::ConfigStore store;
    brimlow::AppSettings settings;
    settings.repoPath = QString::fromStdString(config.repositoryPath);
    settings.password = "bench-password";
    settings.sources = {QString::fromStdString(large.string()),
                        QString::fromStdString((root / "notes").string())};
    settings.sourceExcludes = {"Standard", "Standard"};
    if (!store.saveSettings(settings)) return 1;
  }
  }

  QApplication app(argc, argv);
  brimlow::initResources();
  brimlow::TaskService service;
  if (!waitFor([&] { return service.progress().state == 0 &&
                            service.snapshots().size() == size_t(snapshots); }, 600000))
    return 2;

  brimlow::SnapshotsPage page(brimlow::SnapshotsPageState{}, &service);
  page.resize(1040, 640);
  page.show();
  // The bench drives the page's poll itself, so that each measured tick does the one thing.
  for (QTimer* timer : page.findChildren<QTimer*>()) timer->stop();
  const double tableMs = millis([&] {
    page.loadRealSnapshots();
    QApplication::processEvents();
  });

  QString newest, oldest;
  for (const brimlow::SnapshotRow& row : page.snapshotRows())
    if (!row.isGroupHeader && row.sourcePath == QString::fromStdString(large.string()))
      (newest.isEmpty() ? newest : oldest) = row.snapshotId;
  auto* table = page.findChild<QTableView*>("snapshotTable");
  for (int row = 0; row < table->model()->rowCount(); ++row)
    if (page.snapshotRows()[row].snapshotId == newest)
      page.selectForCompare(table->model()->index(row, 0));
  page.showRestoreView();
  if (!waitFor([&] { return service.snapshotFilesResult().status ==
                            brimlow::DataResultStatus::Delivered; }, 120000))
    return 3;
  auto* tree = page.findChild<QTreeView*>("snapshotContentsTree");
  const double treeMs = millis([&] {
    page.onPollTick();
    QApplication::processEvents();
  });
  const int treeRows = tree->model()->rowCount();

  page.showCompareView(oldest, newest);
  if (!waitFor([&] {
        return service.compareResultA().status == brimlow::DataResultStatus::Delivered &&
               service.compareResultB().status == brimlow::DataResultStatus::Delivered;
      }, 120000))
    return 4;
  auto* compare = page.findChild<QTableView*>("compareTable");
  // The diff runs off the GUI thread: the figure is the time until the table shows it.
  const double compareMs = millis([&] {
    waitFor([&] {
      page.onPollTick();
      return !compare->model()->index(0, 1).data().toString().isEmpty();
    }, 120000);
  });
  const int compareRows = compare->model()->rowCount();

  // The index over every snapshot, then searches as the debounce runs them.
  double worstKeyMs = 0, worstSearchMs = 0;
  int results = -1;
  for (bool measure = searchToo; measure; measure = false) {
  service.initSearchIndex();
  waitFor([&] { return service.progress().state != 0; }, 5000);
  if (!waitFor([&] { return service.progress().state == 0; }, 600000)) return 6;
  if (!service.requestIndexRefresh()) return 5;
  waitFor([&] { return service.progress().state != 0; }, 5000);
  if (!waitFor([&] { return service.progress().state == 0; }, 600000)) return 6;
  brimlow::SearchFilesPage search(&service);
  search.resize(1040, 640);
  search.show();
  auto* input = search.findChild<QLineEdit*>("searchInput");
  const QString typed = QStringLiteral("file-12");
  for (qsizetype i = 1; i <= typed.size(); ++i) {
    worstKeyMs = std::max(worstKeyMs, millis([&] { input->setText(typed.left(i)); }));
    worstSearchMs = std::max(worstSearchMs, millis([&] {
                               search.onSearch();
                               QApplication::processEvents();
                             }));
  }
  results = search.findChild<QTableView*>("fileResultsTable")->model()->rowCount();
  }

  std::printf(
      "{\"snapshots\":%d,\"table_load_ms\":%.1f,\"files\":%d,\"tree_fill_ms\":%.1f,"
      "\"tree_top_rows\":%d,\"compare_ms\":%.1f,\"compare_rows\":%d,\"search_worst_ms\":%.1f,"
      "\"keystroke_worst_ms\":%.2f,\"search_rows\":%d}\n",
      snapshots, tableMs, files, treeMs, treeRows, compareMs, compareRows, worstSearchMs,
      worstKeyMs, results);
  if (keep)
    std::printf("kept: %s\n", root.c_str());
  else
    fs::remove_all(root);
  return 0;
}
