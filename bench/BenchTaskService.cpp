// The task service's subcommands; the settings database of each lives in a scratch data folder
// that is removed afterwards.
//
// ready REPO: how long the task service takes from construction to its first "Ready" on a
// repository, and how much of that is unlocking the key (the scrypt derivation every repository
// open pays).
//
// jobs REPO SOURCE TARGET [--settle SECONDS] [--passes N]: the jobs the window runs, one after
// the other through the service's worker as the window requests them (a backup of SOURCE, a
// check, a prune, a restore of the newest snapshot into TARGET), N times over (default once),
// with the process's resident size before
// each and SECONDS (default 5) after it ended: what a job leaves behind in the window, and what
// of it the allocator holds free.

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "bench/BenchSupport.h"
#include "core/RepositoryFileNames.h"
#include "core/ResticKeyStore.h"
#include "platform/DataFolder.h"
#include "service/ConfigStore.h"
#include "service/TaskService.h"

namespace brimlow::bench {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A scratch data folder holding the settings of `repo` (and `source`, when given), made the
// process's data folder; nullopt (the error printed, *status set) when it cannot be made.
std::optional<std::string> scratchSettings(const std::string& repo, const std::string& password,
                                           const std::string& source, int* status) {
  std::string scratch = (std::filesystem::temp_directory_path() / "brimlow-bench-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) {
    *status = fail(ResticError(IoError, "Unable to create data folder", scratch));
    return std::nullopt;
  }
  platform::setDataFolder(scratch);
  AppSettings settings;
  settings.repoPath = QString::fromStdString(repo);
  settings.password = QString::fromStdString(password);
  if (!source.empty()) {
    settings.sources = {QString::fromStdString(source)};
    settings.sourceExcludes = {QStringLiteral("None")};
  }
  ConfigStore store;
  if (!store.saveSettings(settings)) {
    *status = fail(ResticError(IoError, "Unable to save settings", scratch));
    return std::nullopt;
  }
  return scratch;
}

// Waits until the service is idle with nothing pending.
void waitUntilIdle(const TaskService& service) {
  while (true) {
    const TaskProgress p = service.progress();
    if (p.state == 0 && !p.jobPending && !p.messageText().startsWith(QStringLiteral("Loading"))) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The process's resident size now (VmRSS), in KiB.
int64_t residentKb() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      int64_t kb = 0;
      status >> kb;
      return kb;
    }
  }
  return 0;
}

}  // namespace

int runReady(const BenchArgs& args, const std::string& password) {
  const std::string repo = absolutePath(args.positional[0]);
  int status = 0;
  const std::optional<std::string> scratch = scratchSettings(repo, password, {}, &status);
  if (!scratch) return status;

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
  const auto key = ResticKeyStore::unlockMasterKey(keysFolder(repo), password);
  const double unlockSeconds = secondsSince(unlockStart);
  std::error_code ignored;
  std::filesystem::remove_all(*scratch, ignored);
  if (!key.ok) return fail(key.error);

  // The refreshing pass opens the repository once for the snapshot list and the statistics.
  Json out = {{"snapshots", snapshots},
              {"readySeconds", readySeconds},
              {"keyUnlockSeconds", unlockSeconds},
              {"unlocksPerReady", 1},
              {"peakRssKb", peakRssKb()}};
  return finish(printJson(out));
}

int runJobs(const BenchArgs& args, const std::string& password) {
  uint64_t settle = 5;
  uint64_t passes = 1;
  if (!parseUnsigned(args.value("--settle", "5"), &settle) ||
      !parseUnsigned(args.value("--passes", "1"), &passes) || passes == 0) {
    return usageError("--settle takes a whole number of seconds, --passes a positive one");
  }
  const std::string target = absolutePath(args.positional[2]);
  int status = 0;
  const std::optional<std::string> scratch = scratchSettings(
      absolutePath(args.positional[0]), password, absolutePath(args.positional[1]), &status);
  if (!scratch) return status;

  Json jobs = Json::array();
  {
    TaskService service;
    waitUntilIdle(service);
    const std::pair<const char*, std::function<bool()>> requests[] = {
        {"backup", [&] { return service.requestBackup(); }},
        {"check", [&] { return service.requestCheck(); }},
        {"prune", [&] { return service.requestPrune(); }},
        {"restore",
         [&] {
           const std::vector<SnapshotInfo> listed = service.snapshots();
           const auto newest = std::max_element(
               listed.begin(), listed.end(),
               [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.time < b.time; });
           return newest != listed.end() &&
                  service.requestRestore(QString::fromStdString(newest->id),
                                         QString::fromStdString(target),
                                         QStringLiteral("overwrite"), false);
         }},
    };
    for (uint64_t pass = 0; pass < passes; ++pass) {
      for (const auto& [name, request] : requests) {
        const int64_t before = residentKb();
        const auto start = std::chrono::steady_clock::now();
        if (!request()) return fail(ResticError(InvalidArgument, "Job refused", name));
        waitUntilIdle(service);
        const double seconds = secondsSince(start);
        // The job's own last line, as its activity row keeps it (the newest row comes first).
        const QList<AuditEntry> rows = service.auditEntries();
        const QString line =
            rows.isEmpty() ? QString() : rows.front().status + ": " + rows.front().detail;
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        // What the allocator holds from the system and how much of it is free: memory a job
        // freed but the process did not give back shows as the free part.
        const struct mallinfo2 heap = ::mallinfo2();
        jobs.push_back({{"job", name},
                        {"seconds", seconds},
                        {"rssBeforeKb", before},
                        {"rssAfterKb", residentKb()},
                        {"heapKb", (heap.arena + heap.hblkhd) / 1024},
                        {"heapFreeKb", heap.fordblks / 1024},
                        {"line", line.toStdString()}});
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(*scratch, ignored);
  return finish(printJson(Json{{"jobs", jobs}, {"peakRssKb", peakRssKb()}}));
}

}  // namespace brimlow::bench
