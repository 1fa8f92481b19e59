// Repository statistics: a quick picture from directory listings and the in-memory index.
//
// The figures are for a status display, so they never fail the call: a folder that cannot be
// listed, an entry whose status or size cannot be read, is left out of the sums (with one
// warning per folder) and the rest is still reported.

#include <filesystem>
#include <string>
#include <system_error>

#include "core/Encoding.h"
#include "core/Logger.h"
#include "core/ResticRepository.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCategory = "ResticRepository";

void warnUnreadable(const fs::path& folder, const std::error_code& ec) {
  Logger::instance().log(kCategory, LogWarning,
                         "getRepositoryStats: cannot read '%s' - counted as empty: %s",
                         pathToUtf8(folder).c_str(), ec.message().c_str());
}

// Calls `visit` for every entry of `folder` that the listing can reach; false when the folder
// could not be read completely (entries reached before the error were visited).
template <typename Visit>
bool forEachEntry(const fs::path& folder, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) visit(*it);
  if (ec) {
    warnUnreadable(folder, ec);
    return false;
  }
  return true;
}

bool isRegularFile(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_regular_file(ec) && !ec;
}

bool isDirectory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !ec;
}

bool folderExists(const std::string& folder) {
  std::error_code ec;
  return fs::is_directory(utf8ToWidePath(folder), ec) && !ec;
}

}  // namespace

ResticResult<RepositoryStats> ResticRepository::getRepositoryStats() const {
  ResticError notOpen;
  if (!requireOpen(dataDir, &notOpen) || !requireOpen(snapshotsDir, &notOpen)) return notOpen;
  try {
    RepositoryStats stats;

    // Counted like the listing reads them, so the figure matches the snapshot list: temporary
    // leftovers of interrupted writes are not snapshots; damaged snapshot files are counted.
    if (folderExists(snapshotsDir)) {
      forEachEntry(utf8ToWidePath(snapshotsDir), [&](const fs::directory_entry& entry) {
        if (isObjectId(pathFilenameToUtf8(entry.path())) && isRegularFile(entry)) {
          ++stats.snapshotCount;
        }
      });
    }

    {
      std::lock_guard<std::mutex> lock(*indexMutex);
      for (const auto& [blobId, locations] : blobIndex) {
        for (const BlobLocation& location : locations) stats.indexedBytes += location.length;
      }
      stats.blobCount = blobIndex.size();
    }

    // Pack files lie exactly one level below data/, whatever their names; files directly in
    // data/ and anything deeper are not packs.
    if (folderExists(dataDir)) {
      forEachEntry(utf8ToWidePath(dataDir), [&](const fs::directory_entry& sub) {
        if (!isDirectory(sub)) return;
        forEachEntry(sub.path(), [&](const fs::directory_entry& entry) {
          if (!isRegularFile(entry)) return;
          std::error_code ec;
          const uintmax_t size = entry.file_size(ec);
          if (ec) return;
          stats.packBytes += size;
          ++stats.packCount;
        });
      });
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
