#pragma once
// What every part of a backup walk shares: the context one backup's walk works with, how a
// file's content read went, the thread count, and the skip warnings with the result's lists of
// entries left out or changed while read. The parts (WalkScanner, WalkPipeline,
// FileContentCutting, WalkCommitter) build on this; backup/DirectoryWalker.h puts them
// together.

#include <cstdint>
#include <string>

#include "backup/DirectBackupOptions.h"

namespace brimlow {

class BackupWriter;
class ParentTreeCache;
struct ExcludeFilterContext;
namespace platform {
class FileMetadata;
class FileSystem;
}  // namespace platform

// What one backup's walk works with; set up once by the direct backup and shared by every
// folder of the walk. Holds references and owns nothing. The writer's options supply
// continueOnError and the progress callback; its result record receives the file and folder
// counters (and, through the savers, the blob and byte counters).
struct BackupWalkContext {
  BackupWriter& writer;
  const ExcludeFilterContext& filter;
  ParentTreeCache& parentTrees;
  platform::FileMetadata* metadata = nullptr;  // nullptr: platform::FileMetadata::real()
  // The source's listings and file contents; nullptr: platform::FileSystem::real().
  platform::FileSystem* files = nullptr;
  // Threads of the pipeline: 0 chooses by the hardware (at most 8), 1 runs everything on the
  // calling thread. The results are the same for every value.
  unsigned workerThreads = 0;
};

// The file system a context reads its source through.
platform::FileSystem& sourceFilesOf(const BackupWalkContext& context);

// The number of threads a context's workerThreads value stands for.
unsigned effectiveWorkerThreads(unsigned requested);

// How the read of one file's content went, besides the content itself.
struct ContentReadOutcome {
  // The file could not be opened or read, or was not the file listed: the entry is left out
  // (with continueOnError), never a failure of the repository.
  bool unreadable = false;
  // The bytes stored for the file: its node's size.
  uint64_t bytes = 0;
  // Its size or time at the end of the read differ from the listing's, or fewer bytes were
  // there: stored as read, and named in the result.
  bool changedWhileRead = false;
};

// One WARNING line of category "ResticRepository":
// "backupDirect: skipping '<path>' while <phase>: <reason>".
void logBackupSkip(const std::string& path, const std::string& phase, const std::string& reason);

// The skip warning, and the entry named in `result`'s skipped list. The reason loses a leading
// "<path>: " (an error's detail names the path already, the list has it beside the reason).
void recordBackupSkip(DirectBackupResult& result, const std::string& path,
                      const std::string& phase, const std::string& reason);

// One WARNING line of category "ResticRepository" for a file whose size or time changed while
// it was read, and the file named in `result`'s changedWhileRead list.
void recordChangedWhileRead(DirectBackupResult& result, const std::string& path);

}  // namespace brimlow
