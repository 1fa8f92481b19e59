// Snapshot documents: the listing of the snapshots folder and loading one document by id.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/EncryptedDocument.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/RepositoryFileNames.h"
#include "core/ResticRepository.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCategory = "ResticRepository";

// The string elements of an array, joined with ", "; anything that is not an array gives "".
std::string joinStringElements(const json& document, const char* key) {
  std::string joined;
  auto it = document.find(key);
  if (it == document.end() || !it->is_array()) return joined;
  bool first = true;
  for (const json& element : *it) {
    if (!element.is_string()) continue;
    if (!first) joined += ", ";
    joined += element.get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

// "time" and "hostname" must be strings when they are present.
bool optionalString(const json& document, const char* key, std::string* out) {
  auto it = document.find(key);
  if (it == document.end()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

ResticResult<std::vector<SnapshotInfo>> ResticRepository::listSnapshots() const {
  ResticError notOpen;
  if (!requireOpen(snapshotsDir, &notOpen)) return notOpen;
  try {
    ResticResult<std::vector<platform::FolderEntry>> listed =
        listFolder(snapshotsDir, "Failed to list snapshots", &files(), Links::Follow);
    if (!listed.ok) {
      if (listed.error.notFound()) {
        return ResticError(IoError, "Snapshot directory missing", snapshotsDir);
      }
      return listed.error;
    }

    // Only object-id names are snapshots: an interrupted atomic write leaves a temporary file
    // here, and reading it would make every listing fail until recovery removed it.
    std::vector<std::string> names;
    for (platform::FolderEntry& entry : listed.value) {
      if (isObjectId(entry.name) && entry.type == platform::FileType::Regular) {
        names.push_back(std::move(entry.name));
      }
    }

    std::vector<SnapshotInfo> snapshots;
    snapshots.reserve(names.size());
    for (const std::string& name : names) {
      ResticResult<json> document = readSnapshotDocument(*this, name, "listSnapshots");
      if (!document.ok) return document.error;

      SnapshotInfo info;
      info.id = name;
      if (!optionalString(document.value, "time", &info.time) ||
          !optionalString(document.value, "hostname", &info.hostname)) {
        const std::string path = snapshotFilePath(repositoryPath, name);
        Logger::instance().log(kCategory, LogWarning,
                               "listSnapshots: invalid JSON in snapshot '%s'", path.c_str());
        return ResticError(CorruptData, "Snapshot JSON invalid", path);
      }
      info.tags = joinStringElements(document.value, "tags");
      info.paths = joinStringElements(document.value, "paths");
      info.document = std::move(document.value);
      snapshots.push_back(std::move(info));
    }
    return snapshots;
  } catch (const fs::filesystem_error& e) {
    return makeIoError("Failed to list snapshots", e.path1(), e.code().value());
  } catch (const json::exception& e) {
    return makeCorruptError("Snapshot JSON invalid", snapshotsDir + ": " + e.what());
  } catch (const std::exception& e) {
    return ResticError(InternalError, "Failed to list snapshots", snapshotsDir + ": " + e.what());
  }
}

ResticResult<json> ResticRepository::loadSnapshotObject(const std::string& snapshotId) const {
  ResticError notOpen;
  if (!requireOpen(snapshotsDir, &notOpen)) return notOpen;
  // The id becomes a file name below; anything but an object id could point elsewhere.
  if (!isObjectId(snapshotId)) return ResticError(InvalidArgument, "Invalid snapshot id", snapshotId);
  try {
    {
      std::lock_guard<std::mutex> lock(readCache->mutex);
      auto hit = readCache->snapshots.find(snapshotId);
      if (hit != readCache->snapshots.end()) return hit->second;
    }

    ResticResult<json> document = readSnapshotDocument(*this, snapshotId, "loadSnapshotObject");
    if (!document.ok) return document;

    // Another thread may have loaded the same id meanwhile; the first stored document wins so
    // that every caller sees one value per id.
    std::lock_guard<std::mutex> lock(readCache->mutex);
    auto inserted = readCache->snapshots.emplace(snapshotId, std::move(document.value));
    return inserted.first->second;
  } catch (const json::exception& e) {
    return makeCorruptError("Snapshot JSON invalid", snapshotId + ": " + e.what());
  } catch (const fs::filesystem_error& e) {
    return makeIoError("Failed to load snapshot", e.path1(), e.code().value());
  } catch (const std::exception& e) {
    return ResticError(InternalError, "Failed to load snapshot", snapshotId + ": " + e.what());
  }
}

}  // namespace brimlow
