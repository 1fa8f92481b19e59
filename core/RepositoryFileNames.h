#pragma once
// The one home of the repository's file names. A repository folder holds:
//
//   config                       the repository's settings, encrypted
//   keys/<id>                    key files (plain JSON), named by the SHA-256 of their bytes
//   snapshots/<id>               snapshot documents
//   index/<id>                   index documents
//   locks/<id>                   lock documents
//   data/<id[0..1]>/<id>         pack files, in a folder named by the first two hex digits
//   .brimlow_write_in_progress   our recovery marker, while a write session runs
//
// and every one of those files is written under a temporary name beside its final one first
// ("<final path>.tmp.<pid>.<thread>.<n>"), a pack under "data/pack.tmp.<pid>.<thread>.<n>"
// (its final folder is known only once it is hashed). Every <id> is an object id: 64 lowercase
// hex digits, the SHA-256 of the file's stored bytes. Nothing else in the engine spells a
// folder name: paths are built here and only here, and parseRepositoryFilePath reads one back.
//
// Paths are UTF-8 text (the file system's bytes) and are joined as std::filesystem paths, so
// `repository` may carry a trailing separator. The functions keep no state: safe from any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimlow {

// The kinds of file a repository holds.
enum class RepositoryFileKind { Config, Key, Snapshot, Index, Lock, Pack };

// --- folders --------------------------------------------------------------------------------

std::string keysFolder(const std::string& repository);
std::string snapshotsFolder(const std::string& repository);
std::string indexFolder(const std::string& repository);
std::string locksFolder(const std::string& repository);
std::string dataFolder(const std::string& repository);
// The folder of the files of `kind`; for packs, the data folder (their subfolders lie in it).
// Config has no folder of its own: the repository folder itself.
std::string repositoryFolder(const std::string& repository, RepositoryFileKind kind);
// Every folder a new repository is made with, in the order they are made: data, index, keys,
// locks, snapshots.
std::vector<std::string> repositoryFolders(const std::string& repository);
// The subfolder of the data folder that holds pack `packId`: data/<first two characters>.
// Empty when the id is shorter than two characters.
std::string packFolder(const std::string& repository, const std::string& packId);

// --- files ----------------------------------------------------------------------------------

std::string configFilePath(const std::string& repository);
std::string keyFilePath(const std::string& repository, const std::string& id);
std::string snapshotFilePath(const std::string& repository, const std::string& id);
std::string indexFilePath(const std::string& repository, const std::string& id);
std::string lockFilePath(const std::string& repository, const std::string& id);
// data/<id[0..1]>/<id>; empty when the id is shorter than two characters.
std::string packFilePath(const std::string& repository, const std::string& id);
// The file of `kind` named `id` (the id is ignored for Config).
std::string repositoryFilePath(const std::string& repository, RepositoryFileKind kind,
                               const std::string& id);

// What parseRepositoryFilePath finds in a path.
struct RepositoryFile {
  std::string repository;  // the repository folder, as the path spells it
  RepositoryFileKind kind = RepositoryFileKind::Config;
  std::string id;  // empty for Config
  bool operator==(const RepositoryFile&) const = default;
};
// The reverse of repositoryFilePath: which repository file `path` names, or nullopt when it
// names none (a name that is not an object id, a temporary leftover, a pack outside the
// folder of its first two digits, a file of another folder).
std::optional<RepositoryFile> parseRepositoryFilePath(const std::string& path);

// --- temporary names ------------------------------------------------------------------------

// The temporary name an atomic write of `path` uses: path + ".tmp.<pid>.<thread>.<counter>",
// unique to this process, this thread and `counter`.
std::string atomicTempName(const std::string& path, uint64_t counter);
// True for a name that an interrupted atomic write (or pack stream) left behind.
bool isAtomicTempName(const std::string& fileName);
// The temporary name of a pack being written, in the data folder itself.
std::string temporaryPackPath(const std::string& repository, uint64_t counter);

// --- the recovery marker --------------------------------------------------------------------

inline constexpr const char* kRecoveryMarkerName = ".brimlow_write_in_progress";
// The marker's path: the repository folder joined with kRecoveryMarkerName.
std::string recoveryMarkerPath(const std::string& repository);

}  // namespace brimlow
