// brimlow-bench: drives the engine from the command line for benchmarks and interoperability
// scripts. Every subcommand prints its figures as JSON on standard output (cat prints the file's
// raw bytes instead) and exits 0; a failure prints "error: <code> <message>: <detail>" as the
// last line on standard error and exits non-zero. A subcommand that ran but whose result says
// it did not do all it should exits non-zero too, with its figures printed: a report whose "ok"
// is false (check, prune, repair-index: 1), a backup that left entries out (3). The repository
// password comes from BRIMLOW_PASSWORD and is never printed.
//
// The engine's log writes to standard output; the harness moves it to standard error at start-up
// so that standard output carries nothing but the results.
//
// Built twice (see CMakeLists.txt): brimlow-bench without the task service, which hands the
// subcommands that need it to brimlow-bench-service in its own folder before it does anything
// else, and brimlow-bench-service with every subcommand.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "bench/BenchSupport.h"
#include "core/ResticResult.h"
#include "platform/System.h"

namespace brimlow::bench {

int resultFd = -1;
extern const char* const kUsage =
    "usage: brimlow-bench init REPO | backup REPO SOURCE [--exclude PATTERN]... | snapshots REPO"
    " | ls REPO SNAPSHOT | cat REPO SNAPSHOT PATH [OFFSET LENGTH]"
    " | restore REPO SNAPSHOT TARGET [--include PATH]... [--exclude PATH]..."
    " [--overwrite overwrite|if-newer|never] [--root-folder NAME]"
    " | check REPO | prune REPO [--max-unused 5%] [--dry-run] | repair-index REPO"
    " | forget REPO [--preset Minimal|Standard|Maximum] | delete REPO SNAPSHOT"
    " | tag REPO SNAPSHOT [TAG]... | stats REPO | index DB REPO | search DB TEXT [--limit N]"
    " | ready REPO | jobs REPO SOURCE TARGET [--settle SECONDS] [--passes N] | mount REPO SNAPSHOT [FOLDER]";

namespace {

constexpr size_t kUnbounded = static_cast<size_t>(-1);

struct Command {
  const char* name;
  size_t minArgs;
  size_t maxArgs;
  std::vector<std::string> valueOptions;  // options followed by a value
  std::vector<std::string> flagOptions;
  int (*handler)(const BenchArgs&, const std::string&);
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"init", 1, 1, {}, {}, runInit},
      {"backup", 2, 2, {"--exclude"}, {}, runBackup},
      {"snapshots", 1, 1, {}, {}, runSnapshots},
      {"ls", 2, 2, {}, {}, runLs},
      {"cat", 3, 5, {}, {}, runCat},
      {"restore", 3, 3, {"--include", "--exclude", "--overwrite", "--root-folder"}, {},
       runRestore},
      {"check", 1, 1, {}, {}, runCheck},
      {"prune", 1, 1, {"--max-unused"}, {"--dry-run"}, runPrune},
      {"repair-index", 1, 1, {}, {}, runRepairIndex},
      {"forget", 1, 1, {"--preset"}, {}, runForget},
      {"delete", 2, 2, {}, {}, runDelete},
      {"tag", 2, kUnbounded, {}, {}, runTag},
      {"stats", 1, 1, {}, {}, runStats},
#ifdef BRIMLOW_BENCH_SERVICE
      {"index", 2, 2, {}, {}, runIndex},
      {"search", 2, 2, {"--limit"}, {}, runSearch},
      {"ready", 1, 1, {}, {}, runReady},
      {"jobs", 3, 3, {"--settle", "--passes"}, {}, runJobs},
#endif
      {"mount", 2, 3, {}, {}, runMount},
  };
  return table;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

#ifndef BRIMLOW_BENCH_SERVICE
// The subcommands brimlow-bench-service runs.
bool serviceCommand(const std::string& name) {
  return name == "index" || name == "search" || name == "ready" || name == "jobs";
}

// Replaces this process with brimlow-bench-service of the same folder, with the same arguments
// and descriptors (so that its figures, peak memory included, are this command's). Returns only
// on failure.
int runInService(char** argv) {
  std::string path = brimlow::platform::executablePath();
  if (path.empty()) {
    return fail(ResticError(IoError, "Failed to find the harness", std::strerror(errno)));
  }
  path = path.substr(0, path.rfind('/') + 1) + "brimlow-bench-service";
  ::execv(path.c_str(), argv);
  return fail(ResticError(IoError, "Failed to start " + path, std::strerror(errno)));
}
#endif

int run(int argc, char** argv) {
  if (argc < 2) return usageError("Missing subcommand");
  const std::string name = argv[1];

  const Command* command = nullptr;
  for (const Command& candidate : commands()) {
    if (name == candidate.name) command = &candidate;
  }
  if (!command) return usageError("Unknown subcommand " + name);

  BenchArgs args;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (listed(command->valueOptions, arg)) {
      if (i + 1 >= argc) return usageError("Missing value after " + arg);
      args.values[arg].emplace_back(argv[++i]);
    } else if (listed(command->flagOptions, arg)) {
      args.flags.insert(arg);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("Unknown option " + arg);
    } else {
      args.positional.push_back(arg);
    }
  }
  const size_t count = args.positional.size();
  if (count < command->minArgs || count > command->maxArgs || (name == "cat" && count == 4)) {
    return usageError("Wrong number of arguments for " + name);
  }

  const char* fromEnvironment = std::getenv("BRIMLOW_PASSWORD");
  if (!fromEnvironment || !*fromEnvironment) {
    return fail(
        ResticError(MissingCredential, "Repository password not set", "BRIMLOW_PASSWORD"));
  }
  std::string password = fromEnvironment;
  const int status = command->handler(args, password);
  OPENSSL_cleanse(password.data(), password.size());
  return status;
}

}  // namespace
}  // namespace brimlow::bench

int main(int argc, char** argv) {
  using namespace brimlow::bench;
#ifndef BRIMLOW_BENCH_SERVICE
  if (argc >= 2 && serviceCommand(argv[1])) return runInService(argv);
#endif
  resultFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (resultFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    return fail(brimlow::ResticError(brimlow::IoError, "Failed to set up output",
                                     std::strerror(errno)));
  }
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(brimlow::ResticError(brimlow::InternalError, "Unexpected failure", e.what()));
  }
}
