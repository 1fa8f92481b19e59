// The check subcommand: `check REPO` opens the repository, walks every snapshot down its trees,
// reads every referenced pack and decodes every blob in it, and prints one line
// {"report": <the check report>, "seconds": <wall time since start>, "peak_rss_kb": <peak
// resident set>}. The report sits under its own key, so its members can never collide with the
// harness's figures. The exit status is the verdict, as scripts use the reference client's: 0
// when the report is "ok", kReportNotOkExit (1) when the check found damage (the report is
// printed all the same). Opening or checking failures exit non-zero with the engine's message.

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
  return finishReport(line, checked.value, "check");
}

}  // namespace brimlow::bench
