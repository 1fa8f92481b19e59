// The repository check: every pack the index references is read through, its SHA-256 compared
// with its name and its header compared with what the index says about it; pack files that no
// index location names are reported as orphans. It only reads: no lock, no write session,
// nothing written, removed or repaired.
//
// The packs are shared among up to eight worker threads by fixed index ranges. Before they
// start, the index is grouped once by pack, so a worker compares its pack against that pack's
// own locations instead of walking the whole index for every pack.

#include "maintenance/RepositoryCheck.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BufferPool.h"
#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/PackFile.h"
#include "core/ResticRepository.h"
#include "maintenance/MaintenanceOptions.h"
#include "platform/System.h"

namespace brimlow {

std::vector<CheckWorkerRange> checkWorkerRanges(size_t packCount, unsigned hardwareThreads) {
  const size_t workers = std::clamp<unsigned>(hardwareThreads, 1, kMaxCheckWorkers);
  const size_t rangeSize = std::max<size_t>(1, packCount / workers);
  std::vector<CheckWorkerRange> ranges;
  ranges.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    CheckWorkerRange range;
    range.first = i * rangeSize;
    range.end = (i + 1 == workers) ? packCount : range.first + rangeSize;
    ranges.push_back(range);
  }
  return ranges;
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A referenced pack and the numbers of every index location that places a blob in it, in
// index order; the numbers lead into the repository's blobIndex, which does not change while a
// check runs.
struct PackToCheck {
  std::string id;
  std::vector<uint32_t> locations;
};

// What the workers of one check share. The counters and the flag are atomics; `issues` is
// appended only under issuesMutex; everything else is read only while the workers run.
struct PackCheckState {
  const ResticRepository* repository = nullptr;
  // The workers' read buffers: one each, at most kMaxCheckWorkers.
  BufferPool readBuffers{{{kPackDigestBufferSize, kMaxCheckWorkers, 0}}};
  std::vector<PackToCheck> packs;
  std::function<void(int64_t, int64_t)> progress;
  std::function<bool()> cancel;
  std::atomic<bool> cancelled{false};

  std::atomic<int64_t> checkedPacks{0};
  std::atomic<int64_t> badPacks{0};
  std::atomic<int64_t> truncatedPacks{0};
  std::atomic<int64_t> badBlobs{0};
  std::atomic<int64_t> metadataMismatches{0};

  std::mutex issuesMutex;
  json issues = json::array();

  int64_t packCount() const { return static_cast<int64_t>(packs.size()); }

  void append(json issue) {
    std::lock_guard<std::mutex> lock(issuesMutex);
    issues.push_back(std::move(issue));
  }
  void append(std::vector<json>* found) {
    if (found->empty()) return;
    std::lock_guard<std::mutex> lock(issuesMutex);
    for (json& issue : *found) issues.push_back(std::move(issue));
  }
};

json packIssue(const char* type, const std::string& packId) {
  return json{{"type", type}, {"packId", packId}};
}

// The text under which a header entry and an index location are compared: id, type, offset
// and stored length must all agree.
std::string locationKey(const std::string& lowercaseId, const std::string& type, uint64_t offset,
                        uint64_t length) {
  return lowercaseId + "|" + type + "|" + std::to_string(offset) + "|" + std::to_string(length);
}

// Compares the index's locations in one pack with the pack's header entries.
void compareWithHeader(PackCheckState& state, const PackToCheck& pack,
                       const std::vector<PackBlobEntry>& entries) {
  std::unordered_set<std::string> headerIds;
  std::unordered_set<std::string> headerKeys;
  headerIds.reserve(entries.size());
  headerKeys.reserve(entries.size());
  for (const PackBlobEntry& entry : entries) {
    headerIds.insert(entry.id);
    headerKeys.insert(locationKey(entry.id, entry.type, entry.offset, entry.length));
  }

  std::vector<json> found;
  std::set<std::string> indexedIds;
  const BlobIndex& index = state.repository->blobIndex;
  for (uint32_t number : pack.locations) {
    const std::string blobId = index.idAt(number);
    const BlobLocation location = index.locationAt(number);
    indexedIds.insert(blobId);
    if (headerKeys.count(locationKey(toLowerAscii(blobId), location.type, location.offset,
                                     location.length)) != 0) {
      continue;
    }
    state.badBlobs.fetch_add(1);
    state.metadataMismatches.fetch_add(1);
    json issue = packIssue("index-blob-metadata-mismatch", pack.id);
    issue["blobId"] = blobId;
    issue["offset"] = location.offset;
    issue["length"] = location.length;
    issue["blobType"] = location.type;
    found.push_back(std::move(issue));
  }
  for (const std::string& blobId : indexedIds) {
    if (headerIds.count(blobId) != 0) continue;
    state.badBlobs.fetch_add(1);
    json issue = packIssue("index-blob-missing-in-pack", pack.id);
    issue["blobId"] = blobId;
    found.push_back(std::move(issue));
  }
  state.append(&found);
}

void checkPack(PackCheckState& state, const PackToCheck& pack, Bytes& readBuffer) {
  const ResticRepository& repository = *state.repository;
  const std::string path = repository.packPath(pack.id);

  // Only a file that is certainly absent is "missing"; a status that cannot be read is left to
  // the read below, which then reports why.
  platform::FileInfo info;
  if (platform::isNotFound(repository.files().stat(path, &info))) {
    state.badPacks.fetch_add(1);
    json issue = packIssue("missing-pack", pack.id);
    issue["path"] = path;
    state.append(std::move(issue));
    return;
  }

  std::vector<PackBlobEntry> entries;
  {
    // The pack is hashed a buffer at a time and only its header is kept: eight workers holding
    // whole packs would need more memory than everything else the check does.
    ResticResult<PackFileDigest> digest = digestPackFile(repository.files(), path, readBuffer);
    if (!digest.ok) {
      state.badPacks.fetch_add(1);
      json issue = packIssue("unreadable-pack", pack.id);
      issue["path"] = path;
      issue["error"] = digest.error.message;
      state.append(std::move(issue));
      return;
    }
    if (digest.value.sha256Hex != pack.id) {
      state.badPacks.fetch_add(1);
      json issue = packIssue("pack-id-mismatch", pack.id);
      issue["actual"] = digest.value.sha256Hex;
      state.append(std::move(issue));
      return;
    }
    ResticResult<std::vector<PackBlobEntry>> header = parsePackHeaderTail(
        digest.value.tail, digest.value.size, repository.masterKey, pack.id);
    if (!header.ok) {
      state.badPacks.fetch_add(1);
      state.truncatedPacks.fetch_add(1);
      json issue = packIssue("pack-parse-failed", pack.id);
      issue["error"] = header.error.message;
      issue["detail"] = header.error.detail;
      state.append(std::move(issue));
      return;
    }
    entries = std::move(header.value);
  }
  compareWithHeader(state, pack, entries);
}

// One worker: the packs from index `first` up to, not including, `end`.
void checkPackRange(PackCheckState& state, size_t first, size_t end) {
  try {
    // One read buffer from the check's pool for the worker's whole range, reused pack to pack.
    PooledBuffer readBuffer = state.readBuffers.acquire(kPackDigestBufferSize);
    if (!readBuffer) return;
    readBuffer.bytes().resize(kPackDigestBufferSize);
    for (size_t i = first; i < end && i < state.packs.size(); ++i) {
      if (state.cancelled.load()) return;
      if (state.cancel && state.cancel()) {
        state.cancelled.store(true);
        return;
      }
      const int64_t started = state.checkedPacks.fetch_add(1) + 1;
      if (state.progress) state.progress(started, state.packCount());
      checkPack(state, state.packs[i], readBuffer.bytes());
    }
  } catch (...) {
    // The check fails with this exception; the other workers need not finish their ranges.
    state.cancelled.store(true);
    throw;
  }
}

// The distinct names of the regular files in the data folder's subfolders (links followed).
ResticResult<std::set<std::string>> listOnDiskPacks(const ResticRepository& repository) {
  ResticResult<std::vector<ListedFile>> packs =
      listPackFiles(repository.dataDir, &repository.files());
  if (!packs.ok) return packs.error;
  std::set<std::string> names;
  for (ListedFile& file : packs.value) names.insert(std::move(file.name));
  return names;
}

// Groups the index by pack in one pass; the packs come out ordered by id, and each pack's
// locations keep the index's order.
std::vector<PackToCheck> groupIndexByPack(const ResticRepository& repository) {
  std::lock_guard<std::mutex> lock(*repository.indexMutex);
  std::vector<PackToCheck> packs;
  for (BlobIndex::PackLocations& pack : repository.blobIndex.locationsByPack()) {
    packs.push_back(PackToCheck{pack.packId, std::move(pack.locations)});
  }
  return packs;
}

json modeLabel(RepositoryCheckMode mode) {
  if (mode == kCheckModeStandard) return "standard";
  if (mode == kCheckModeDeep) return "deep";
  return "fast";
}

ResticResult<json> runCheck(const ResticRepository& repository, RepositoryCheckMode mode,
                            std::function<void(int64_t, int64_t)> progress,
                            std::function<bool()> cancel) {
  PackCheckState state;
  state.repository = &repository;
  state.progress = std::move(progress);
  state.cancel = std::move(cancel);
  state.packs = groupIndexByPack(repository);

  std::unordered_set<std::string> referenced;
  referenced.reserve(state.packs.size());
  for (const PackToCheck& pack : state.packs) referenced.insert(pack.id);

  ResticResult<std::set<std::string>> listed = listOnDiskPacks(repository);
  if (!listed.ok) return listed.error;
  const std::set<std::string>& onDisk = listed.value;
  json errors = json::array();
  int64_t orphanPacks = 0;
  for (const std::string& name : onDisk) {
    if (referenced.count(name) != 0) continue;
    ++orphanPacks;
    json issue = packIssue("orphan-pack", name);
    issue["path"] = repository.packPath(name);
    errors.push_back(std::move(issue));
  }

  {
    // Declared after the state they use, so that an exception thrown while starting a worker
    // still waits for the started ones (a std::async future blocks in its destructor).
    std::vector<std::future<void>> workers;
    for (const CheckWorkerRange& range :
         checkWorkerRanges(state.packs.size(), platform::availableProcessors())) {
      if (range.first >= state.packs.size()) continue;
      workers.push_back(std::async(std::launch::async, checkPackRange, std::ref(state),
                                   range.first, range.end));
    }
    for (std::future<void>& worker : workers) worker.get();
  }

  for (json& issue : state.issues) errors.push_back(std::move(issue));
  const int64_t checkedPacks = state.checkedPacks.load();
  const int64_t badPacks = state.badPacks.load();
  const int64_t badBlobs = state.badBlobs.load();

  json report = json::object();
  report["referencedPacks"] = static_cast<int64_t>(state.packs.size());
  report["onDiskPacks"] = static_cast<int64_t>(onDisk.size());
  report["checkedPacks"] = checkedPacks;
  // Orphans are never among the checked packs, yet they count against the total, so this can
  // fall below zero.
  report["okPacks"] = checkedPacks - badPacks - orphanPacks;
  report["badPacks"] = badPacks;
  report["badBlobs"] = badBlobs;
  report["orphanPacks"] = orphanPacks;
  report["truncatedPacks"] = state.truncatedPacks.load();
  report["metadataMismatches"] = state.metadataMismatches.load();
  report["checkMode"] = modeLabel(mode);
  report["readData"] = mode == kCheckModeDeep;
  report["sampledData"] = mode == kCheckModeStandard;
  report["blobsRead"] = int64_t{0};
  report["blobReadFailures"] = int64_t{0};
  report["errors"] = std::move(errors);
  report["ok"] = badPacks == 0 && badBlobs == 0 && orphanPacks == 0;
  return report;
}

}  // namespace

ResticResult<nlohmann::json> ResticRepository::checkRepository(
    RepositoryCheckMode mode, std::function<void(int64_t, int64_t)> progress,
    std::function<bool()> cancel) const {
  if (repositoryPath.empty() || dataDir.empty() || indexDir.empty() || !indexMutex) {
    return ResticError(IoError, "Repository is not open", "");
  }
  return guardedOperation<json>("checkRepository", "invalid check data", [&] {
    return runCheck(*this, mode, std::move(progress), std::move(cancel));
  });
}

}  // namespace brimlow
