// Repository statistics: a quick picture from directory listings and the in-memory index.
//
// The figures are for a status display, so they never fail the call: a folder that cannot be
// listed, an entry whose status or size cannot be read, is left out of the sums (with one
// warning per folder) and the rest is still reported.

#include <string>
#include <vector>

#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/ResticRepository.h"

namespace brimlow {
namespace {

constexpr const char* kCategory = "ResticRepository";

// The entries of `folder` (links followed), or none when it is missing or cannot be listed;
// an unreadable folder is counted as empty, with a warning.
std::vector<platform::FolderEntry> entriesOf(platform::FileSystem& files,
                                             const std::string& folder) {
  ResticResult<std::vector<platform::FolderEntry>> listed =
      listFolder(folder, "Failed to list folder", &files, Links::Follow);
  if (listed.ok) return std::move(listed.value);
  if (!listed.error.notFound()) {
    Logger::instance().log(kCategory, LogWarning,
                           "getRepositoryStats: cannot read '%s' - counted as empty: %s",
                           folder.c_str(), listed.error.detail.c_str());
  }
  return {};
}

}  // namespace

ResticResult<RepositoryStats> ResticRepository::getRepositoryStats() const {
  ResticError notOpen;
  if (!requireOpen(dataDir, &notOpen) || !requireOpen(snapshotsDir, &notOpen)) return notOpen;
  try {
    RepositoryStats stats;

    // Counted like the listing reads them, so the figure matches the snapshot list: temporary
    // leftovers of interrupted writes are not snapshots; damaged snapshot files are counted.
    for (const platform::FolderEntry& entry : entriesOf(files(), snapshotsDir)) {
      if (isObjectId(entry.name) && entry.type == platform::FileType::Regular) {
        ++stats.snapshotCount;
      }
    }

    {
      std::lock_guard<std::mutex> lock(*indexMutex_);
      for (const auto& [blobId, locations] : blobIndex_) {
        for (const BlobLocation& location : locations) stats.indexedBytes += location.length;
      }
      stats.blobCount = blobIndex_.size();
    }

    // Pack files lie exactly one level below data/, whatever their names; files directly in
    // data/ and anything deeper are not packs.
    for (const platform::FolderEntry& sub : entriesOf(files(), dataDir)) {
      if (sub.type != platform::FileType::Folder) continue;
      const std::string folder = pathToUtf8(utf8ToWidePath(dataDir) / utf8ToWidePath(sub.name));
      for (const platform::FolderEntry& entry : entriesOf(files(), folder)) {
        if (entry.type != platform::FileType::Regular) continue;
        platform::FileStatus info;
        const std::string path = pathToUtf8(utf8ToWidePath(folder) / utf8ToWidePath(entry.name));
        if (files().stat(path, &info) != 0) continue;
        stats.packBytes += info.size;
        ++stats.packCount;
      }
    }
    return stats;
  } catch (const std::exception& e) {
    // Nothing above throws by design (every file-system call takes an error code); this keeps
    // an allocation failure inside the result.
    return ResticError(InternalError, "Failed to compute repository statistics",
                       repositoryPath + ": " + e.what());
  }
}

}  // namespace brimlow
