// The prune subcommand: prune REPO [--max-unused 5%] [--dry-run]. Prints the prune report, with
// the run's time and peak memory, as one JSON line; applies unless --dry-run is given. A report
// that is not "ok" (a pack it could not remove) exits with kReportNotOkExit.

#include <string>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "core/ResticRepository.h"
#include "core/ResticResult.h"
#include "maintenance/MaintenanceOptions.h"

namespace brimlow::bench {

int runPrune(const BenchArgs& bench, const std::string& password) {
  ResticRepository repository;
  int status = 0;
  if (!openRepository(bench.positional[0], password, &repository, &status)) return status;

  DirectPruneOptions options;
  options.apply = !bench.has("--dry-run");
  options.maxUnused = bench.value("--max-unused", "5%");
  ResticResult<nlohmann::json> pruned = repository.pruneOrphanPacks(options);
  if (!pruned.ok) return fail(pruned.error);

  Json line = Json::parse(pruned.value.dump());
  line["seconds"] = elapsedSeconds();
  line["peak_rss_kb"] = peakRssKb();
  return finishReport(line, pruned.value, "prune");
}

}  // namespace brimlow::bench
