// Measures a compare of the two newest snapshots of an existing repository through the task
// service and the Snapshots page, offscreen, as the user starts it from the context menu:
//   compare_seconds:   from the request until the compare table shows the result;
//   worst_stall_ms:    the largest lateness of a 10 ms timer on the GUI thread meanwhile;
//   peak_rss_kb:       the process's peak resident memory;
//   rss_before_kb:     resident memory with the snapshot list loaded, before the compare;
//   rss_after_kb:      resident memory once the compare is closed (Back) and the page idles;
//   rss_trimmed_kb:    the same after malloc_trim, which tells memory still held from freed
//                      memory the allocator has not yet handed back.
// Prints one JSON line. The repository's password comes from BRIMLOW_PASSWORD.
// Usage: brimlow-compare-bench REPO
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include "ui/bench/BenchWaiting.h"
#include "platform/DataFolder.h"
#include "service/ConfigStore.h"
#include "service/TaskService.h"
#include "ui/Resources.h"
#include "ui/SnapshotsPage.h"

namespace fs = std::filesystem;

namespace {

using brimlow::bench::waitFor;

long statusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const char* password = std::getenv("BRIMLOW_PASSWORD");
  if (argc < 2 || !password) {
    std::fprintf(stderr, "usage: BRIMLOW_PASSWORD=... brimlow-compare-bench REPO\n");
    return 2;
  }
  char pattern[] = "/tmp/brimlow-compare-bench-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  fs::create_directories(root / "data");
  fs::create_directories(root / "config");
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  brimlow::platform::setDataFolder(root / "data");
  {
    brimlow::ConfigStore store;
    brimlow::AppSettings settings;
    settings.repoPath = QString::fromStdString(fs::absolute(argv[1]).string());
    settings.password = password;
    if (!store.saveSettings(settings)) return 1;
  }

  QApplication app(argc, argv);
  brimlow::initResources();
  int status = 0;
  {
    brimlow::TaskService service;
    if (!waitFor([&] { return service.progress().state == 0 && service.snapshots().size() >= 2; },
                 600000))
      return 3;
    brimlow::SnapshotsPage page(brimlow::SnapshotsPageState{}, &service);
    page.resize(1040, 640);
    page.show();
    page.loadRealSnapshots();
    // The table lists the newest first; the page itself puts the older one on the base side.
    QStringList ids;
    for (const brimlow::SnapshotRow& row : page.snapshotRows())
      if (!row.isGroupHeader) ids << row.snapshotId;
    const QString newest = ids.value(0), older = ids.value(1);

    const long rssBeforeKb = statusKb("VmRSS:");
    qint64 worstLateMs = 0;
    QElapsedTimer sinceTick;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      worstLateMs = std::max(worstLateMs, sinceTick.elapsed() - 10);
      sinceTick.restart();
    });
    auto* table = page.findChild<QTableView*>("compareTable");
    const auto shown = [&] {
      const QAbstractItemModel* model = table->model();
      return model->rowCount() > 0 &&
             !model->index(0, 0).data().toString().startsWith(QStringLiteral("Comparing"));
    };
    QElapsedTimer clock;
    clock.start();
    sinceTick.start();
    tick.start();
    page.showCompareView(older, newest);
    if (!waitFor(shown, 600000)) return 4;
    const double seconds = clock.elapsed() / 1000.0;
    // The handler that filled the table may have held the GUI thread after the last tick: the
    // next tick's lateness tells how long.
    waitFor([] { return false; }, 50);
    tick.stop();
    QStringList counts;
    for (QLabel* label : page.findChildren<QLabel*>("compareBadgeNum")) counts << label->text();
    page.findChild<QPushButton*>("compareBackBtn")->click();
    waitFor([] { return false; }, 1500);
    const long rssAfterKb = statusKb("VmRSS:");
    malloc_trim(0);
    std::printf(
        "{\"compare_seconds\":%.2f,\"worst_stall_ms\":%lld,\"added_modified_removed\":\"%s\","
        "\"peak_rss_kb\":%ld,\"rss_before_kb\":%ld,\"rss_after_kb\":%ld,\"rss_trimmed_kb\":%ld}\n",
        seconds, static_cast<long long>(worstLateMs), qPrintable(counts.join('/')),
        statusKb("VmHWM:"), rssBeforeKb, rssAfterKb, statusKb("VmRSS:"));
  }
  fs::remove_all(root);
  return status;
}
