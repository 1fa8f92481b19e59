// The check subcommand: `check REPO` opens the repository, checks every referenced pack and
// prints one line {"report": <the check report>, "seconds": <wall time since start>,
// "peak_rss_kb": <peak resident set>}. The report sits under its own key, so its members can
// never collide with the harness's figures. The exit status is 0 whenever the check ran,
// whatever it found: a script reads "report.ok" for the verdict. Opening or checking failures
// exit non-zero with the engine's message.

#include <string>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "core/ResticRepository.h"
#include "core/ResticResult.h"
#include "maintenance/MaintenanceOptions.h"

namespace brimlow::bench {

int runCheck(const BenchArgs& bench, const std::string& password) {
  ResticRepository repository;
  VoidResult opened = repository.open(bench.positional[0], password, ResticRepository::OpenPurpose::Read);
  if (!opened.ok) return fail(opened.error);
  // Every mode does the same work; the deep label says so in the report.
  ResticResult<nlohmann::json> checked = repository.checkRepository(kCheckModeDeep, {}, {});
  if (!checked.ok) return fail(checked.error);

  Json line;
  line["report"] = checked.value;
  line["seconds"] = elapsedSeconds();
  line["peak_rss_kb"] = peakRssKb();
  return finish(printJson(line));
}

}  // namespace brimlow::bench
