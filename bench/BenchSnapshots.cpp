// The subcommands that change the set of snapshots and report on the repository: forget, delete, tag, stats.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "bench/SnapshotSelection.h"
#include "core/ResticRepository.h"
#include "maintenance/MaintenanceOptions.h"

namespace brimlow::bench {

namespace {

// The tag that the retention job never forgets.
constexpr const char* kProtectTag = "protected";

// Takes its argument by value, so the caller's document keeps its tags. The object test matters
// because erasing by key throws on other JSON values; erasing a key that isn't there does nothing,
// so untagged documents pass through unchanged.
nlohmann::json withoutTags(nlohmann::json document) {
  if (document.is_object()) document.erase("tags");
  return document;
}

}  // namespace

int runForget(const BenchArgs& bench, const std::string& password) {
  const std::string preset = bench.value("--preset", "Standard");
  // The preset is looked up before the repository is opened, so a mistyped name ends with status 2
  // without paying for an unlock.
  const std::optional<ForgetPolicy> policy = retentionPreset(preset);
  if (!policy) return usageError("Unknown retention preset '" + preset + "'");
  ResticRepository repository;
  int status = 0;
  if (!openRepository(bench.positional[0], password, &repository, &status)) return status;
  ResticResult<int32_t> forgotten = repository.forgetSnapshots(*policy, kProtectTag);
  if (!forgotten.ok) return fail(forgotten.error);

  Json line;
  line["deleted"] = forgotten.value;
  line["preset"] = preset;
  line["seconds"] = elapsedSeconds();
  return finish(printJson(line));
}

int runDelete(const BenchArgs& bench, const std::string& password) {
  ResticRepository repository;
  std::string snapshotId;
  int status = 0;
  // Turns the argument into a full id first, so that "latest" or a prefix is reported below as the
  // id that was really deleted.
  if (!openWithSnapshot(bench, password, &repository, &snapshotId, &status)) return status;
  if (VoidResult deleted = repository.deleteSnapshot(snapshotId); !deleted.ok) {
    return fail(deleted.error);
  }
  Json line;
  line["deleted"] = snapshotId;
  line["seconds"] = elapsedSeconds();
  return finish(printJson(line));
}

int runTag(const BenchArgs& bench, const std::string& password) {
  ResticRepository repository;
  std::string snapshotId;
  int status = 0;
  if (!openWithSnapshot(bench, password, &repository, &snapshotId, &status)) return status;
  // Both the document and the list have to be read before tagging: the search further down
  // recognises the new snapshot only by comparing against this earlier state.
  ResticResult<nlohmann::json> before = repository.loadSnapshotObject(snapshotId);
  if (!before.ok) return fail(before.error);
  ResticResult<std::vector<SnapshotInfo>> listedBefore = repository.listSnapshots();
  if (!listedBefore.ok) return fail(listedBefore.error);

  // Positions 0 and 1 hold the repository and the snapshot, and everything after them is a tag.
  // With exactly two positionals the range is empty; with fewer it would be invalid, so the count
  // must be settled before this runs.
  const std::vector<std::string> tags(bench.positional.begin() + 2, bench.positional.end());
  if (VoidResult tagged = repository.tagSnapshot(snapshotId, tags); !tagged.ok) {
    return fail(tagged.error);
  }

  // The new id is the one snapshot that was not there before and holds the old document apart
  // from its tags.
  std::set<std::string> oldIds;
  for (const SnapshotInfo& snapshot : listedBefore.value) oldIds.insert(snapshot.id);
  ResticResult<std::vector<SnapshotInfo>> listed = repository.listSnapshots();
  if (!listed.ok) return fail(listed.error);
  const nlohmann::json expected = withoutTags(before.value);
  // Points into listed.value, which must therefore stay alive and unmodified until the result line
  // is built.
  const SnapshotInfo* found = nullptr;
  for (const SnapshotInfo& snapshot : listed.value) {
    // The id test rules out the snapshot being tagged, whose own document would otherwise match.
    // The document test rules out an unrelated snapshot that appeared between the two listings.
    if (oldIds.count(snapshot.id) == 0 && withoutTags(snapshot.document) == expected) {
      found = &snapshot;
      break;
    }
  }
  // Tagging has already succeeded here, so this status means that the new id could not be
  // identified, not that the tags were refused.
  if (found == nullptr) {
    return fail(ResticError(CorruptData, "Tagged snapshot not found", snapshotId));
  }

  Json line;
  line["snapshot"] = found->id;
  line["previous"] = snapshotId;
  // Reports the tags read back from the stored document, not the ones given on the command line.
  line["tags"] = stringArray(found->document, "tags");
  line["seconds"] = elapsedSeconds();
  return finish(printJson(line));
}

int runStats(const BenchArgs& bench, const std::string& password) {
  ResticRepository repository;
  int status = 0;
  // Reporting changes nothing, so this asks for Read where the other subcommands here use the
  // default Write purpose.
  if (!openRepository(bench.positional[0], password, &repository, &status, ResticRepository::OpenPurpose::Read)) {
    return status;
  }
  ResticResult<RepositoryStats> stats = repository.getRepositoryStats();
  if (!stats.ok) return fail(stats.error);

  Json line;
  line["flag"] = stats.value.flag;
  line["pack_bytes"] = stats.value.packBytes;
  line["indexed_bytes"] = stats.value.indexedBytes;
  line["snapshot_count"] = stats.value.snapshotCount;
  line["blob_count"] = stats.value.blobCount;
  line["seconds"] = elapsedSeconds();
  return finish(printJson(line));
}

}  // namespace brimlow::bench
