/*
 * Builds closures that own what they were given and report through the percentage, cancel flag and
 * status sink passed in when they are invoked. Each stores a starting percentage and writes its
 * status line, then calls the engine in the invoking thread and stores 100 at the end. Failures
 * that end a job leave as exceptions; a cancel seen at a checkpoint returns early, with the
 * percentage where it stood.
 */
#include "service/MaintenanceJobs.h"

#include <stdexcept>

#include "core/Logger.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "service/SearchIndex.h"

namespace brimlow {

TaskWork forgetAndPruneWork(VaultPtr vault, RepositoryConfig config, QString prunePreset) {
  return [vault = std::move(vault), config = std::move(config),
          prunePreset = std::move(prunePreset)](std::atomic<int>* percent,
                                                std::atomic<bool>* cancel, StatusSink* status) {
    percent->store(10);
    status->write("Running forget/prune...");
    if (cancel->load()) return;
    const std::optional<ForgetPolicy> policy = retentionPreset(prunePreset.toStdString());
    if (!policy) {
      throw std::runtime_error("Forget failed: Unknown retention preset \"" +
                               prunePreset.toStdString() + "\"");
    }
    const ResticRepositoryAccessor accessor(vault);
    const ResticResult<int32_t> forgotten = accessor.forgetSnapshots(config, *policy, "protected");
    if (!forgotten.ok) throw std::runtime_error("Forget failed: " + forgotten.error.message);
    percent->store(50);
    // A cancel seen here undoes nothing: the snapshots stay forgotten, the percentage stays at 50
    // and only the analysis is skipped.
    if (cancel->load()) return;
    // Only an analysis: the Prune job is the one that frees space.
    DirectPruneOptions analysis;
    analysis.apply = false;
    analysis.maxUnused = "5%";
    const ResticResult<nlohmann::json> pruned = accessor.pruneOrphanPacks(config, analysis);
    // The forget has already succeeded, so a failed analysis is only logged and the job still
    // reaches 100.
    if (!pruned.ok) {
      Logger::instance().log("Prune", LogWarning, "forgetAndPruneWork: prune analysis failed: %s",
                             pruned.error.message.c_str());
    }
    percent->store(100);
  };
}

TaskWork refreshSearchIndexWork(std::shared_ptr<sqlite3> searchDb, VaultPtr vault,
                                RepositoryConfig config) {
  return [searchDb = std::move(searchDb), vault = std::move(vault), config = std::move(config)](
             std::atomic<int>* percent, std::atomic<bool>*, StatusSink* status) {
    percent->store(10);
    status->write("Refreshing search index...");
    if (!searchDb) throw std::runtime_error("Index failed: Search database is not open");
    // The refresh borrows the raw handle; the captured shared pointer keeps the connection open
    // while it runs.
    const ResticResult<SearchRefreshReport> refreshed =
        SearchIndex::refresh(searchDb.get(), vault, config);
    if (!refreshed.ok) throw std::runtime_error("Index failed: " + refreshed.error.message);
    percent->store(100);
  };
}

TaskWork initRepositoryWork(VaultPtr vault, RepositoryConfig config) {
  return [vault = std::move(vault), config = std::move(config)](
             std::atomic<int>* percent, std::atomic<bool>* cancel, StatusSink* status) {
    percent->store(20);
    status->write("Initializing repository...");
    // The only checkpoint: a cancel set after it no longer stops the creation.
    if (cancel->load()) return;
    const VoidResult created = ResticRepositoryAccessor(vault).initRepository(config);
    if (!created.ok) {
      // Falls back from 20 to 0, whereas a failed forget or index refresh leaves its 10 standing.
      percent->store(0);
      throw std::runtime_error("Init failed: " + created.error.message);
    }
    percent->store(100);
  };
}

}  // namespace brimlow
