// The repository check: every pack the index references is read through, its SHA-256 compared
// with its name, its header compared with what the index says about it and every blob in it
// decoded as a restore would read it; pack files that no index location names are reported as
// orphans. Before the packs, every snapshot is walked down its trees (maintenance/SnapshotWalk.h),
// so that "ok" also means that every tree and data blob a snapshot needs is in the index. It only
// reads: no lock, no write session, nothing written, removed or repaired.
//
// Up to eight worker threads take the packs one at a time. Before they start, the index is
// grouped once by pack, so a worker compares its pack against that pack's own locations instead
// of walking the whole index for every pack. The blobs the workers decode share one budget of
// bytes in flight and one set of recycled buffers.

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
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BlobCrypto.h"
#include "core/BufferPool.h"
#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/PackFile.h"
#include "core/ResticRepository.h"
#include "core/RecycledBuffers.h"
#include "maintenance/ByteBudget.h"
#include "maintenance/MaintenanceOptions.h"
#include "maintenance/PackFileCheck.h"
#include "maintenance/SnapshotWalk.h"
#include "platform/System.h"

namespace brimlow {

unsigned checkWorkerCount(size_t packCount, unsigned hardwareThreads) {
  const unsigned workers = std::clamp<unsigned>(hardwareThreads, 1, kMaxCheckWorkers);
  return static_cast<unsigned>(std::min<size_t>(workers, packCount));
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A referenced pack and the numbers of every index location that places a blob in it, in
// index order; the numbers lead into the repository's index, which does not change while a
// check runs.
struct PackToCheck {
  std::string id;
  std::vector<uint32_t> locations;
};

// How much of the blobs being decoded the workers hold at once, and how much of the buffers they
// gave back is kept for the next blobs. Data chunks are at most 8 MiB; a larger blob still goes
// through, alone (see ByteBudget).
constexpr uint64_t kBlobBytesInFlight = 16u << 20;
constexpr uint64_t kRecycledBlobBytes = 16u << 20;
// Each worker's read window: blobs at least this large are read straight into their buffers.
constexpr size_t kPackWindowSize = 512u << 10;
// The walk's trees in flight.
constexpr uint64_t kTreeBytesInFlight = 32u << 20;

// What the workers of one check share. The counters and the flag are atomics; `issues` is
// appended only under issuesMutex; everything else is read only while the workers run.
struct PackCheckState {
  const ResticRepository* repository = nullptr;
  // The workers' read buffers: one each, at most kMaxCheckWorkers.
  BufferPool readBuffers{{{kPackWindowSize, kMaxCheckWorkers, 0}}};
  ByteBudget blobsInFlight{kBlobBytesInFlight};
  RecycledBuffers blobBuffers{kRecycledBlobBytes};
  std::vector<PackToCheck> packs;
  std::function<void(int64_t, int64_t)> progress;
  std::function<bool()> cancel;
  std::atomic<bool> cancelled{false};
  std::atomic<size_t> nextPack{0};  // the next pack a worker takes

  std::atomic<int64_t> checkedPacks{0};
  std::atomic<int64_t> badPacks{0};
  std::atomic<int64_t> truncatedPacks{0};
  std::atomic<int64_t> badBlobs{0};
  std::atomic<int64_t> metadataMismatches{0};
  std::atomic<int64_t> blobsRead{0};
  std::atomic<int64_t> blobReadFailures{0};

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

// What comparing one pack's header with the index found; counted only once the pack's bytes
// are known to be its name.
struct HeaderComparison {
  std::vector<json> issues;
  int64_t badBlobs = 0;
  int64_t metadataMismatches = 0;
};

// The entry at `offset`, or nullptr. The entries fill the pack's data section in header order,
// so their offsets rise and no two share one.
const PackBlobEntry* entryAt(const std::vector<PackBlobEntry>& entries, uint64_t offset) {
  auto it =
      std::lower_bound(entries.begin(), entries.end(), offset,
                       [](const PackBlobEntry& entry, uint64_t at) { return entry.offset < at; });
  return it != entries.end() && it->offset == offset ? &*it : nullptr;
}

// Compares the index's locations in one pack with the pack's header entries: a location
// matches the entry with the same id (compared in lower case), type, offset and stored length.
// The value is the plaintext length each entry must decode to: what the index says of the
// location that matches it, or what the entry says itself where none does.
std::vector<uint64_t> compareWithHeader(const PackCheckState& state, const PackToCheck& pack,
                                        const std::vector<PackBlobEntry>& entries,
                                        HeaderComparison* found) {
  std::vector<uint64_t> lengths;
  lengths.reserve(entries.size());
  for (const PackBlobEntry& entry : entries) lengths.push_back(headerPlaintextLength(entry));

  // The ids of the locations that match no entry; among them, those no entry has at all.
  std::set<std::string> unmatchedIds;
  const ResticRepository::IndexView view = state.repository->viewIndex();
  const BlobIndex& index = *view;
  for (uint32_t number : pack.locations) {
    const std::string blobId = index.idAt(number);
    const BlobLocation location = index.locationAt(number);
    const PackBlobEntry* entry = entryAt(entries, location.offset);
    if (entry != nullptr && entry->length == location.length && entry->type == location.type &&
        entry->id == (isObjectId(blobId) ? blobId : toLowerAscii(blobId))) {
      // The same stored length, so a location without a plaintext length says what the
      // header's uncompressed form of the entry would.
      PackBlobEntry indexed = *entry;
      indexed.uncompressedLength = static_cast<uint32_t>(location.uncompressedLength);
      lengths[static_cast<size_t>(entry - entries.data())] = headerPlaintextLength(indexed);
      continue;
    }
    unmatchedIds.insert(blobId);
    ++found->badBlobs;
    ++found->metadataMismatches;
    json issue = packIssue("index-blob-metadata-mismatch", pack.id);
    issue["blobId"] = blobId;
    issue["offset"] = location.offset;
    issue["length"] = location.length;
    issue["blobType"] = location.type;
    found->issues.push_back(std::move(issue));
  }
  if (unmatchedIds.empty()) return lengths;
  std::unordered_set<std::string> headerIds;
  for (const PackBlobEntry& entry : entries) headerIds.insert(entry.id);
  for (const std::string& blobId : unmatchedIds) {
    if (headerIds.count(blobId) != 0) continue;
    ++found->badBlobs;
    json issue = packIssue("index-blob-missing-in-pack", pack.id);
    issue["blobId"] = blobId;
    found->issues.push_back(std::move(issue));
  }
  return lengths;
}

void checkPack(PackCheckState& state, const PackToCheck& pack, Bytes& window) {
  const ResticRepository& repository = *state.repository;
  const std::string path = repository.packPath(pack.id);

  // Only a file that is certainly absent is "missing"; a status that cannot be read is left to
  // the read below, which then reports why.
  platform::FileStatus info;
  if (platform::isNotFound(repository.files().stat(path, &info))) {
    state.badPacks.fetch_add(1);
    json issue = packIssue("missing-pack", pack.id);
    issue["path"] = path;
    state.append(std::move(issue));
    return;
  }

  HeaderComparison compared;
  const PackCheckBuffers buffers{&window, &state.blobBuffers, &state.blobsInFlight};
  PackFileCheck checked = checkPackFile(
      repository.files(), path, pack.id, repository.masterKey, buffers,
      [&](const std::vector<PackBlobEntry>& entries) {
        return compareWithHeader(state, pack, entries, &compared);
      });
  switch (checked.fault) {
    case PackFileCheck::Fault::Unreadable: {
      state.badPacks.fetch_add(1);
      json issue = packIssue("unreadable-pack", pack.id);
      issue["path"] = path;
      issue["error"] = checked.error.message;
      state.append(std::move(issue));
      return;
    }
    case PackFileCheck::Fault::IdMismatch: {
      state.badPacks.fetch_add(1);
      json issue = packIssue("pack-id-mismatch", pack.id);
      issue["actual"] = checked.actualId;
      state.append(std::move(issue));
      return;
    }
    case PackFileCheck::Fault::HeaderInvalid: {
      state.badPacks.fetch_add(1);
      state.truncatedPacks.fetch_add(1);
      json issue = packIssue("pack-parse-failed", pack.id);
      issue["error"] = checked.error.message;
      issue["detail"] = checked.error.detail;
      state.append(std::move(issue));
      return;
    }
    case PackFileCheck::Fault::None:
      break;
  }

  state.badBlobs.fetch_add(compared.badBlobs + static_cast<int64_t>(checked.failedBlobs.size()));
  state.metadataMismatches.fetch_add(compared.metadataMismatches);
  state.blobsRead.fetch_add(static_cast<int64_t>(checked.blobsVerified));
  state.blobReadFailures.fetch_add(static_cast<int64_t>(checked.failedBlobs.size()));
  for (const PackFileCheck::FailedBlob& failed : checked.failedBlobs) {
    const PackBlobEntry& entry = checked.entries[failed.entry];
    json issue = packIssue("unreadable-blob", pack.id);
    issue["blobId"] = entry.id;
    issue["blobType"] = entry.type;
    issue["offset"] = entry.offset;
    issue["length"] = entry.length;
    issue["error"] = failed.error.message;
    compared.issues.push_back(std::move(issue));
  }
  state.append(&compared.issues);
}

// One worker: the next pack not yet taken, until none is left.
void checkPacks(PackCheckState& state) {
  try {
    // One read buffer from the check's pool for all the worker's packs, reused pack to pack.
    PooledBuffer readBuffer = state.readBuffers.acquire(kPackWindowSize);
    if (!readBuffer) return;
    readBuffer.bytes().resize(kPackWindowSize);
    for (;;) {
      if (state.cancelled.load()) return;
      if (state.cancel && state.cancel()) {
        state.cancelled.store(true);
        return;
      }
      const size_t next = state.nextPack.fetch_add(1);
      if (next >= state.packs.size()) return;
      const int64_t started = state.checkedPacks.fetch_add(1) + 1;
      if (state.progress) state.progress(started, state.packCount());
      checkPack(state, state.packs[next], readBuffer.bytes());
    }
  } catch (...) {
    // The check fails with this exception; the other workers need not finish.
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
  std::vector<PackToCheck> packs;
  for (BlobIndex::PackLocations& pack : repository.viewIndex()->locationsByPack()) {
    packs.push_back(PackToCheck{pack.packId, std::move(pack.locations)});
  }
  return packs;
}

// The issue of a problem met on the way down a snapshot's trees.
json snapshotIssue(const SnapshotWalkProblem& problem) {
  using Kind = SnapshotWalkProblem::Kind;
  json issue = json::object();
  switch (problem.kind) {
    case Kind::UnreadableSnapshot:
      issue["type"] = "unreadable-snapshot";
      break;
    case Kind::TreeMissingFromIndex:
      issue["type"] = "tree-missing-from-index";
      break;
    case Kind::UndecodableTree:
      issue["type"] = "undecodable-tree";
      break;
    case Kind::DataMissingFromIndex:
      issue["type"] = "data-blob-missing-from-index";
      break;
  }
  issue["snapshotId"] = problem.snapshotId;
  if (problem.kind != Kind::UnreadableSnapshot) {
    issue["path"] = problem.path;
    issue[problem.kind == Kind::DataMissingFromIndex ? "blobId" : "treeId"] = problem.blobId;
  }
  if (problem.kind == Kind::UnreadableSnapshot || problem.kind == Kind::UndecodableTree) {
    issue["error"] = problem.error.message;
    issue["detail"] = problem.error.detail;
  }
  return issue;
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

  // The snapshots first: a cancel during their walk leaves the packs unstarted.
  const unsigned processors = platform::availableProcessors();
  SnapshotWalkOptions walkOptions;
  walkOptions.workers = std::clamp<unsigned>(processors, 1, kMaxCheckWorkers);
  walkOptions.bytesInFlight = kTreeBytesInFlight;
  walkOptions.cancel = state.cancel;
  ResticResult<SnapshotWalk> walked = walkSnapshots(repository, walkOptions);
  if (!walked.ok) return walked.error;
  if (walked.value.cancelled) state.cancelled.store(true);

  {
    // Declared after the state they use, so that an exception thrown while starting a worker
    // still waits for the started ones (a std::async future blocks in its destructor).
    std::vector<std::future<void>> workers;
    for (unsigned i = 0; i < checkWorkerCount(state.packs.size(), processors); ++i) {
      workers.push_back(std::async(std::launch::async, checkPacks, std::ref(state)));
    }
    for (std::future<void>& worker : workers) worker.get();
  }

  for (json& issue : state.issues) errors.push_back(std::move(issue));
  // A snapshot that cannot be restored counts among the blob-level problems, which is where
  // the task service's line shows it: as errors of a check that is not ok.
  for (const SnapshotWalkProblem& problem : walked.value.problems) {
    errors.push_back(snapshotIssue(problem));
  }
  const int64_t checkedPacks = state.checkedPacks.load();
  const int64_t badPacks = state.badPacks.load();
  const int64_t badBlobs =
      state.badBlobs.load() + static_cast<int64_t>(walked.value.problems.size());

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
  report["blobsRead"] = state.blobsRead.load();
  report["blobReadFailures"] = state.blobReadFailures.load();
  report["errors"] = std::move(errors);
  report["ok"] = badPacks == 0 && badBlobs == 0 && orphanPacks == 0;
  return report;
}

}  // namespace

ResticResult<nlohmann::json> ResticRepository::checkRepository(
    RepositoryCheckMode mode, std::function<void(int64_t, int64_t)> progress,
    std::function<bool()> cancel) const {
  if (repositoryPath.empty() || dataDir.empty() || indexDir.empty() || !hasIndex()) {
    return ResticError(IoError, "Repository is not open", "");
  }
  return guardedOperation<json>("checkRepository", "invalid check data", [&] {
    return runCheck(*this, mode, std::move(progress), std::move(cancel));
  });
}

}  // namespace brimlow
