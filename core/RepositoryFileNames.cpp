/*
 * Builds the paths of a repository's files and folders from the repository's path, a kind and an
 * id, and turns such a path back into those three parts. Both directions draw on the same name
 * constants, so a path built here for a well-formed id parses back to its kind. Paths go in and
 * come out as UTF-8 strings and are joined as filesystem paths in between. Temporary names are
 * made and recognised here too, through one shared infix. Nothing here opens or creates a file.
 */
#include "core/RepositoryFileNames.h"

#include <filesystem>

#include "core/Encoding.h"
#include "platform/System.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigName = "config";
constexpr const char* kKeysName = "keys";
constexpr const char* kSnapshotsName = "snapshots";
constexpr const char* kIndexName = "index";
constexpr const char* kLocksName = "locks";
constexpr const char* kDataName = "data";
// The stem of a pack's temporary name in the data folder.
constexpr const char* kPackStreamName = "pack";
// Written by atomicTempName and searched for by isAtomicTempName, so temporary files left under an
// older infix would no longer be recognised after a change.
constexpr const char* kTempInfix = ".tmp.";

// The folder name of each kind; Config lives in the repository folder itself.
const char* folderName(RepositoryFileKind kind) {
  switch (kind) {
    case RepositoryFileKind::Config: return "";
    case RepositoryFileKind::Key: return kKeysName;
    case RepositoryFileKind::Snapshot: return kSnapshotsName;
    case RepositoryFileKind::Index: return kIndexName;
    case RepositoryFileKind::Lock: return kLocksName;
    case RepositoryFileKind::Pack: return kDataName;
  }
  return "";
}

// The path operator inserts the separator; an absolute `name` would replace `folder` altogether,
// so names and ids must be relative.
std::string join(const std::string& folder, const std::string& name) {
  return pathToUtf8(utf8ToWidePath(folder) / utf8ToWidePath(name));
}

// The thread's part of a temporary name: the id hashed, so that names stay short.
uint64_t threadHash() {
  uint32_t tid = platform::currentThreadId();
  uint64_t h = 0xcbf29ce484222325ULL;
  // Mixes in the four bytes of the id, lowest first; the shifts make the result independent of the
  // machine's byte order, and the unsigned product simply wraps at 64 bits.
  for (int i = 0; i < 4; ++i) {
    h ^= static_cast<uint8_t>(tid >> (8 * i));
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

// --- folders ----------------------------------------------------------------------------------

std::string keysFolder(const std::string& repository) { return join(repository, kKeysName); }
std::string snapshotsFolder(const std::string& repository) {
  return join(repository, kSnapshotsName);
}
std::string indexFolder(const std::string& repository) { return join(repository, kIndexName); }
std::string locksFolder(const std::string& repository) { return join(repository, kLocksName); }
std::string dataFolder(const std::string& repository) { return join(repository, kDataName); }

std::string repositoryFolder(const std::string& repository, RepositoryFileKind kind) {
  // Joining with Config's empty folder name would leave a trailing separator, so the repository
  // path is only converted.
  if (kind == RepositoryFileKind::Config) return pathToUtf8(utf8ToWidePath(repository));
  return join(repository, folderName(kind));
}

std::vector<std::string> repositoryFolders(const std::string& repository) {
  return {dataFolder(repository), indexFolder(repository), keysFolder(repository),
          locksFolder(repository), snapshotsFolder(repository)};
}

std::string packFolder(const std::string& repository, const std::string& packId) {
  // An id too short to name its two-character folder gives an empty path, which callers must check
  // for.
  if (packId.size() < 2) return {};
  return join(dataFolder(repository), packId.substr(0, 2));
}

// --- files ------------------------------------------------------------------------------------

std::string configFilePath(const std::string& repository) { return join(repository, kConfigName); }
std::string keyFilePath(const std::string& repository, const std::string& id) {
  return join(keysFolder(repository), id);
}
std::string snapshotFilePath(const std::string& repository, const std::string& id) {
  return join(snapshotsFolder(repository), id);
}
std::string indexFilePath(const std::string& repository, const std::string& id) {
  return join(indexFolder(repository), id);
}
std::string lockFilePath(const std::string& repository, const std::string& id) {
  return join(locksFolder(repository), id);
}
std::string packFilePath(const std::string& repository, const std::string& id) {
  // Built as one path: a restore asks for it once per blob it loads.
  if (id.size() < 2) return {};
  // For repository "repo" and an id starting "ab12", this gives repo/data/ab/ab12..., the folder
  // packFolder names plus the whole id.
  return pathToUtf8(utf8ToWidePath(repository) / kDataName / utf8ToWidePath(id.substr(0, 2)) /
                    utf8ToWidePath(id));
}

std::string repositoryFilePath(const std::string& repository, RepositoryFileKind kind,
                               const std::string& id) {
  switch (kind) {
    case RepositoryFileKind::Config: return configFilePath(repository);
    case RepositoryFileKind::Pack: return packFilePath(repository, id);
    // The remaining kinds lie directly in their folder under the full id, without the extra level
    // packs have.
    default: return join(repositoryFolder(repository, kind), id);
  }
}

// Works from the end of the path upwards: the file name first, then its folder, then for packs the
// folder above that. What remains is returned as the repository, without checking that it exists.
std::optional<RepositoryFile> parseRepositoryFilePath(const std::string& path) {
  fs::path file = utf8ToWidePath(path);
  // "repo/config/" names no file.
  if (!file.has_filename()) return std::nullopt;
  const std::string name = pathToUtf8(file.filename());
  const fs::path folder = file.parent_path();
  // Tested before the id check, which is for the other kinds. The folder's name plays no part, so
  // "repo/keys/config" yields the repository "repo/keys".
  if (name == kConfigName) {
    return RepositoryFile{pathToUtf8(folder), RepositoryFileKind::Config, {}};
  }
  // A bare id, or one directly under the root, has no folder name to tell its kind.
  if (!isObjectId(name) || !folder.has_filename()) return std::nullopt;
  const std::string folderText = pathToUtf8(folder.filename());
  for (RepositoryFileKind kind : {RepositoryFileKind::Key, RepositoryFileKind::Snapshot,
                                  RepositoryFileKind::Index, RepositoryFileKind::Lock}) {
    if (folderText == folderName(kind)) {
      return RepositoryFile{pathToUtf8(folder.parent_path()), kind, name};
    }
  }
  // Packs lie one level deeper: in "repo/data/ab/ab12..." the folder must repeat the id's first
  // two characters and its parent must be "data".
  const fs::path data = folder.parent_path();
  if (folderText == name.substr(0, 2) && data.has_filename() &&
      pathToUtf8(data.filename()) == kDataName) {
    return RepositoryFile{pathToUtf8(data.parent_path()), RepositoryFileKind::Pack, name};
  }
  return std::nullopt;
}

// --- temporary names --------------------------------------------------------------------------

std::string atomicTempName(const std::string& path, uint64_t counter) {
  // Appending to the whole path keeps the temporary file in the target's folder. Process and
  // thread tell concurrent writers apart; within one thread only `counter` changes, so it must
  // differ between names for the same path.
  return path + kTempInfix + std::to_string(platform::currentProcessId()) + "." +
         std::to_string(threadHash()) + "." + std::to_string(counter);
}

bool isAtomicTempName(const std::string& fileName) {
  // Matches the infix anywhere, so pass the file name alone: a folder containing it would make a
  // whole path match.
  return fileName.find(kTempInfix) != std::string::npos;
}

std::string temporaryPackPath(const std::string& repository, uint64_t counter) {
  return atomicTempName(join(dataFolder(repository), kPackStreamName), counter);
}

// --- the recovery marker ----------------------------------------------------------------------

std::string recoveryMarkerPath(const std::string& repository) {
  return join(repository, kRecoveryMarkerName);
}

}  // namespace brimlow
