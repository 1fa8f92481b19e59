/*
 * Carries a subcommand from parsed arguments to exit status: it looks up options, opens the
 * repository, resolves the snapshot, prints one JSON line and turns errors into a message and a
 * status. Results go to resultFd while errors go to standard error, so the two streams never mix,
 * and resultFd has to be set before the first result is written. Helpers that take a status
 * pointer print their own error, which lets the caller simply return that status.
 */
#include "bench/BenchSupport.h"

#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "bench/SnapshotSelection.h"
#include "core/Encoding.h"
#include "platform/FileSystem.h"

namespace brimlow::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set by main before any subcommand runs: the descriptor that was standard output at start-up.
extern int resultFd;
extern const char* const kUsage;

namespace {
// Set during static initialisation, so elapsedSeconds also counts the work done in main before the
// subcommand. The steady clock keeps it unaffected by changes to the system time.
const Clock::time_point startTime = Clock::now();
// Gives all() something that outlives the call to refer to when an option is absent.
const std::vector<std::string> kNoValues;
}  // namespace

// A repeated option is settled by its last occurrence: "--settle 5 --settle 9" yields "9".
std::string BenchArgs::value(const std::string& option, const std::string& fallback) const {
  auto it = values.find(option);
  return it == values.end() || it->second.empty() ? fallback : it->second.back();
}

const std::vector<std::string>& BenchArgs::all(const std::string& option) const {
  auto it = values.find(option);
  return it == values.end() ? kNoValues : it->second;
}

int fail(const ResticError& error, int exitCode) {
  // Pushes out buffered standard output first, so that earlier text does not turn up after the
  // error line.
  std::fflush(stdout);
  std::fprintf(stderr, "error: %d %s: %s\n", error.code, error.message.c_str(),
               error.detail.c_str());
  return exitCode;
}

int usageError(const std::string& problem) {
  return fail(ResticError(InvalidArgument, problem, kUsage), 2);
}

VoidResult writeResult(const void* data, size_t size) {
  const int err =
      platform::writeAllToDescriptor(resultFd, static_cast<const uint8_t*>(data), size);
  if (err != 0) return ResticError(IoError, "Failed to write output", platform::errnoText(err));
  return VoidResult::success();
}

// Names that are not UTF-8 are shown with replacement characters rather than failing the line.
VoidResult printJson(const Json& document) {
  // An indent of -1 keeps the document on one line, and line breaks inside strings are escaped, so
  // the only raw newline is the one appended here.
  const std::string line =
      document.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  return writeResult(line.data(), line.size());
}

int finish(const VoidResult& printed) { return printed.ok ? 0 : fail(printed.error); }

int finishReport(const Json& line, const nlohmann::json& report, const char* command) {
  const int printed = finish(printJson(line));
  // A result that could not be written takes precedence over what the report says.
  if (printed != 0) return printed;
  auto ok = report.find("ok");
  // A missing "ok", or one that is not a boolean, counts as not ok.
  if (ok != report.end() && ok->is_boolean() && ok->get<bool>()) return 0;
  std::fprintf(stderr, "%s: report not ok\n", command);
  return kReportNotOkExit;
}

double elapsedSeconds() {
  const std::chrono::duration<double> elapsed = Clock::now() - startTime;
  // Scales to milliseconds, rounds and scales back: 1.23456 s becomes 1234.56, then 1235, then
  // 1.235.
  return std::round(elapsed.count() * 1000.0) / 1000.0;
}

int64_t peakRssKb() {
  // Zero-initialised, so a failed call yields 0 rather than an indeterminate value.
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // kilobytes on Linux
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(utf8ToWidePath(path), ec);
  // When the absolute form cannot be determined, the path is normalised as given and may stay
  // relative.
  if (ec) absolute = utf8ToWidePath(path);
  // Works on the text alone: symbolic links are not resolved, and the path need not exist.
  fs::path normal = absolute.lexically_normal();
  // A trailing separator leaves an empty file name, so "/data/repo/" is cut to "/data/repo". The
  // root "/" has no relative part and is kept.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return pathToUtf8(normal);
}

// Accepts decimal digits only, and the whole text must be consumed: "", "-1", "+1", "12s" and
// values beyond 64 bits are refused. Callers must ignore *out after a refusal, since "12s" has
// already stored 12 there.
bool parseUnsigned(const std::string& text, uint64_t* out) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *out);
  return !text.empty() && error == std::errc() && stop == end;
}

Json stringArray(const nlohmann::json& document, const char* key) {
  Json array = Json::array();
  auto it = document.find(key);
  if (it == document.end() || !it->is_array()) return array;
  for (const nlohmann::json& element : *it) {
    // Elements that are not strings are skipped, so the result can be shorter than the source
    // array.
    if (element.is_string()) array.push_back(element.get<std::string>());
  }
  return array;
}

bool openRepository(const std::string& path, const std::string& password,
                    ResticRepository* repository, int* status,
                    ResticRepository::OpenPurpose purpose, UnlockMemory unlockMemory) {
  VoidResult opened = repository->open(path, password, purpose, unlockMemory);
  // *status is written only on failure; on success it keeps the caller's value.
  if (!opened.ok) *status = fail(opened.error);
  return opened.ok;
}

ResticResult<std::string> resolveSnapshot(const ResticRepository& repository,
                                          const std::string& spec) {
  // Lists the snapshots on each call, so the repository must already be open.
  ResticResult<std::vector<SnapshotInfo>> listed = repository.listSnapshots();
  if (!listed.ok) return forwardError<std::string>(listed);
  return selectSnapshot(listed.value, spec);
}

// Opens the repository of args[0] and resolves the SNAPSHOT argument args[1]; on failure the
// error is printed and *status holds the exit status.
bool openWithSnapshot(const BenchArgs& bench, const std::string& password,
                      ResticRepository* repository, std::string* snapshotId, int* status,
                      ResticRepository::OpenPurpose purpose, UnlockMemory unlockMemory) {
  // Both positionals must be present, as they are indexed without a check.
  const std::vector<std::string>& args = bench.positional;
  if (VoidResult wellFormed = checkSnapshotSpec(args[1]); !wellFormed.ok) {
    *status = fail(wellFormed.error);
    return false;
  }
  if (!openRepository(args[0], password, repository, status, purpose, unlockMemory)) {
    return false;
  }
  ResticResult<std::string> resolved = resolveSnapshot(*repository, args[1]);
  if (!resolved.ok) {
    *status = fail(resolved.error);
    return false;
  }
  *snapshotId = resolved.value;
  return true;
}

}  // namespace brimlow::bench
