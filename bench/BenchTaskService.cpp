// ready REPO: how long the task service takes from construction to its first "Ready" on a
// repository, and how much of that is unlocking the key (the scrypt derivation every repository
// open pays). The settings database lives in a scratch data folder that is removed afterwards.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bench/BenchSupport.h"
#include "core/ResticKeyStore.h"
#include "platform/DataFolder.h"
#include "service/ConfigStore.h"
#include "service/TaskService.h"

namespace brimlow::bench {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int runReady(const BenchArgs& args, const std::string& password) {
  const std::string repo = absolutePath(args.positional[0]);
  std::string scratch = (std::filesystem::temp_directory_path() / "brimlow-ready-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) {
    return fail(ResticError(IoError, "Unable to create data folder", scratch));
  }
  platform::setDataFolder(scratch);
  {
    AppSettings settings;
    settings.repoPath = QString::fromStdString(repo);
    settings.password = QString::fromStdString(password);
    ConfigStore store;
    if (!store.saveSettings(settings)) {
      return fail(ResticError(IoError, "Unable to save settings", scratch));
    }
  }

  double readySeconds = 0;
  size_t snapshots = 0;
  {
    const auto start = std::chrono::steady_clock::now();
    TaskService service;
    while (true) {
      const TaskProgress p = service.progress();
      if (p.state == 0 && p.messageText().startsWith(QStringLiteral("Ready"))) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    readySeconds = secondsSince(start);
    snapshots = service.snapshots().size();
  }

  const auto unlockStart = std::chrono::steady_clock::now();
  const auto key = ResticKeyStore::unlockMasterKey(repo + "/keys", password);
  const double unlockSeconds = secondsSince(unlockStart);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  if (!key.ok) return fail(key.error);

  // The refreshing pass opens the repository once for the snapshot list and the statistics.
  Json out = {{"snapshots", snapshots},
              {"readySeconds", readySeconds},
              {"keyUnlockSeconds", unlockSeconds},
              {"unlocksPerReady", 1},
              {"peakRssKb", peakRssKb()}};
  return finish(printJson(out));
}

}  // namespace brimlow::bench
