// Measures the window against a real repository in a temporary folder, offscreen:
//   startup:  a repository of N snapshots (default 200); the time until the main window is shown
//             and until the Status page shows the service's first summary (filled on the worker);
//   stall:    during a backup of a generated source, the largest lateness of a 10 ms timer on the
//             GUI thread, which measures how long the GUI thread was kept from its events.
// Prints one JSON line. Usage: brimlow-ui-bench [SNAPSHOTS] [BACKUP_MB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>

#include "ui/bench/BenchWaiting.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "platform/DataFolder.h"
#include "service/ConfigStore.h"
#include "service/TaskService.h"
#include "ui/MainWindow.h"
#include "ui/Resources.h"

namespace fs = std::filesystem;

namespace {

void writeNoise(const fs::path& file, size_t bytes, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string data(bytes, '\0');
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    const uint64_t word = random();
    std::memcpy(&data[i], &word, 8);
  }
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(bytes));
}

using brimlow::bench::waitFor;

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int snapshots = argc > 1 ? std::atoi(argv[1]) : 200;
  const int backupMb = argc > 2 ? std::atoi(argv[2]) : 256;

  char pattern[] = "/tmp/brimlow-ui-bench-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  fs::create_directories(root / "data");
  fs::create_directories(root / "config");
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  brimlow::platform::setDataFolder(root / "data");

  // The repository with its snapshots, made through the engine before the window exists.
  auto vault = std::make_shared<brimlow::ResticCredentialVault>();
  vault->storePassword("bench", u"bench-password");
  brimlow::RepositoryConfig config;
  config.repositoryPath = (root / "repo").string();
  config.credentialId = "bench";
  brimlow::ResticRepositoryAccessor accessor(vault);
  if (!accessor.initRepository(config).ok) return 1;
  fs::create_directories(root / "small");
  for (int i = 0; i < snapshots; ++i) {
    std::ofstream(root / "small" / "note.txt") << "version " << i << "\n";
    if (!accessor.backupDirect(config, (root / "small").string(), "", {}).ok) return 1;
  }
  fs::create_directories(root / "large");
  for (int i = 0; i < backupMb / 16; ++i)
    writeNoise(root / "large" / ("part" + std::to_string(i)), 16u << 20, i + 1);
  {
    brimlow::ConfigStore store;
    brimlow::AppSettings settings;
    settings.repoPath = QString::fromStdString(config.repositoryPath);
    settings.password = "bench-password";
    settings.sources = {QString::fromStdString((root / "large").string())};
    settings.sourceExcludes = {"Standard"};
    if (!store.saveSettings(settings)) return 1;
  }

  QApplication app(argc, argv);
  brimlow::initResources();
  QElapsedTimer clock;
  clock.start();
  brimlow::MainWindow window;
  window.show();
  QApplication::processEvents();
  const qint64 shownMs = clock.elapsed();
  QLabel* snapshotCount = window.findChildren<QLabel*>("metricValue").value(0);
  const bool filled = waitFor(
      [&] { return snapshotCount->text() == QString::number(snapshots); }, 120000);
  const qint64 filledMs = clock.elapsed();

  // Timer lateness on the GUI thread while the backup runs.
  brimlow::TaskService* service = window.taskService();
  qint64 worstLateMs = 0;
  QElapsedTimer sinceTick;
  sinceTick.start();
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(10);
  int lateTicks = 0;  // ticks more than 20 ms late
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 late = sinceTick.elapsed() - 10;
    worstLateMs = std::max(worstLateMs, late);
    if (late > 20) {
      ++lateTicks;
      if (getenv("BRIMLOW_BENCH_TRACE"))
        std::fprintf(stderr, "late %lld ms in state %d\n", static_cast<long long>(late),
                     service->progress().state);
    }
    sinceTick.restart();
  });
  // The same timer for three seconds before the backup: the machine's own scheduling noise,
  // to read the figure during the backup against.
  tick.start();
  waitFor([] { return false; }, 3000);
  const qint64 idleWorstLateMs = worstLateMs;
  const int idleLateTicks = lateTicks;
  worstLateMs = 0;
  lateTicks = 0;
  if (!service->requestBackup()) return 1;
  QElapsedTimer backupClock;
  backupClock.start();
  waitFor([&] { return service->progress().state != 0; }, 5000);
  waitFor([&] { return service->progress().state == 0; }, 600000);
  const qint64 backupMs = backupClock.elapsed();
  tick.stop();
  const auto entries = service->auditEntries();
  const QString outcome = entries.empty() ? "none" : entries.front().status;

  std::printf(
      "{\"snapshots\":%d,\"window_shown_ms\":%lld,\"summary_filled\":%s,\"summary_ms\":%lld,"
      "\"backup_mb\":%d,\"backup_ms\":%lld,\"backup_outcome\":\"%s\",\"gui_worst_late_ms\":%lld,"
      "\"gui_ticks_late_over_20ms\":%d,\"idle_worst_late_ms\":%lld,\"idle_ticks_late_over_20ms\":%d}\n",
      snapshots, static_cast<long long>(shownMs), filled ? "true" : "false",
      static_cast<long long>(filledMs), backupMb, static_cast<long long>(backupMs),
      outcome.toUtf8().constData(), static_cast<long long>(worstLateMs), lateTicks,
      static_cast<long long>(idleWorstLateMs), idleLateTicks);
  fs::remove_all(root);
  return 0;
}
