#pragma once
// What every subcommand of the benchmark harness shares: parsed arguments, result output on the
// descriptor that was standard output at start-up, the error line, timing and memory figures.
// Each subcommand lives in the file of its area (BenchRepository.cpp, BenchRestore.cpp,
// BenchCheck.cpp, BenchPrune.cpp, BenchSnapshots.cpp, BenchSearch.cpp); BenchMain.cpp holds the
// command table.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ResticRepository.h"
#include "core/ResticResult.h"

namespace brimlow::bench {

using Json = nlohmann::ordered_json;

// The command line after the subcommand name: positional arguments in order, options that take
// a value (each occurrence kept, in order) and flags.
struct BenchArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> flags;

  // The last value given for `option`, or `fallback` when it was not given.
  std::string value(const std::string& option, const std::string& fallback = {}) const;
  const std::vector<std::string>& all(const std::string& option) const;
  bool has(const std::string& flag) const { return flags.count(flag) != 0; }
};

// Prints "error: <code> <message>: <detail>" on standard error and returns `exitCode`.
int fail(const ResticError& error, int exitCode = 1);
// A command-line mistake: code 1 with the usage text as detail, exit status 2.
int usageError(const std::string& problem);

// Writes raw bytes, or one JSON document on one line, to the results descriptor.
VoidResult writeResult(const void* data, size_t size);
VoidResult printJson(const Json& document);
// 0 when the result line was printed, the failure otherwise.
int finish(const VoidResult& printed);
// The exit status of a command that ran but whose report is not "ok" (a check that found
// damage, a prune that could not remove a pack, a repair that skipped one), as the reference
// client's check exits when it finds damage.
inline constexpr int kReportNotOkExit = 1;
// Prints `line`, then answers as finish does, except that a `report` whose "ok" is not true
// gives kReportNotOkExit, with "<command>: report not ok" on standard error.
int finishReport(const Json& line, const nlohmann::json& report, const char* command);

// Seconds since the process started, rounded to milliseconds; the peak resident set in KiB.
double elapsedSeconds();
int64_t peakRssKb();

// The absolute form of a path, "." and ".." folded, no trailing separator.
std::string absolutePath(const std::string& path);
bool parseUnsigned(const std::string& text, uint64_t* out);
// The string members of an array member of `document` (empty when absent or not an array).
Json stringArray(const nlohmann::json& document, const char* key);

// Opens the repository (for reading: see ResticRepository::open; the unlock's memory as the
// task service gives it for the same job); on failure prints the error and sets *status to the
// exit status.
bool openRepository(const std::string& path, const std::string& password,
                    ResticRepository* repository, int* status,
                    ResticRepository::OpenPurpose purpose = ResticRepository::OpenPurpose::Write,
                    UnlockMemory unlockMemory = UnlockMemory::Compact);
// Opens the repository of positional[0] and resolves the SNAPSHOT argument positional[1] (its
// form is checked before anything is opened); on failure prints the error and sets *status.
bool openWithSnapshot(const BenchArgs& bench, const std::string& password,
                      ResticRepository* repository, std::string* snapshotId, int* status,
                      ResticRepository::OpenPurpose purpose = ResticRepository::OpenPurpose::Write,
                      UnlockMemory unlockMemory = UnlockMemory::Compact);
// The id that a SNAPSHOT argument (full id, unique prefix of 8+ hex digits, "latest") names.
ResticResult<std::string> resolveSnapshot(const ResticRepository& repository,
                                          const std::string& spec);

// The subcommands; `password` is the repository password from the environment.
int runInit(const BenchArgs& args, const std::string& password);
int runBackup(const BenchArgs& args, const std::string& password);
int runSnapshots(const BenchArgs& args, const std::string& password);
int runLs(const BenchArgs& args, const std::string& password);
int runCat(const BenchArgs& args, const std::string& password);
int runRestore(const BenchArgs& args, const std::string& password);
int runCheck(const BenchArgs& args, const std::string& password);
int runPrune(const BenchArgs& args, const std::string& password);
int runRepairIndex(const BenchArgs& args, const std::string& password);
int runForget(const BenchArgs& args, const std::string& password);
int runDelete(const BenchArgs& args, const std::string& password);
int runTag(const BenchArgs& args, const std::string& password);
int runIndex(const BenchArgs& args, const std::string& password);
int runSearch(const BenchArgs& args, const std::string& password);
int runStats(const BenchArgs& args, const std::string& password);
int runReady(const BenchArgs& args, const std::string& password);
int runJobs(const BenchArgs& args, const std::string& password);
int runMount(const BenchArgs& args, const std::string& password);

}  // namespace brimlow::bench
