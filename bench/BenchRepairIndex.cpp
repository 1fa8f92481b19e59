// The repair-index subcommand: `repair-index REPO` rebuilds the index from the pack files
// (applying) and prints the repair report as one JSON line. A report that is not "ok" (a pack
// it had to skip) exits with kReportNotOkExit.

#include "bench/BenchSupport.h"

namespace brimlow::bench {

int runRepairIndex(const BenchArgs& bench, const std::string& password) {
  ResticRepository repository;
  int status = 0;
  if (!openRepository(bench.positional[0], password, &repository, &status)) return status;
  ResticResult<nlohmann::json> report = repository.repairIndex(true);
  if (!report.ok) return fail(report.error);
  return finishReport(Json::parse(report.value.dump()), report.value, "repair-index");
}

}  // namespace brimlow::bench
