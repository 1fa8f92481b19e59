#pragma once
// Whole-file access for repository files. Every file the engine puts into a repository is
// written through writeFileAtomic: a reader sees the old file or the complete new one, never a
// part. All functions may run on any thread at once.
//
// A repository holds the key files an attacker would guess passwords against offline, so what
// the engine creates in it is for its owner alone, whatever the umask: folders 0700, files 0400
// (files are never changed in place: they are replaced, or removed, which the folder's write
// permission allows). A repository its owner made group-readable stays so: the repository
// object's `sharing` (from its config's mode) gives 0750 and 0440 instead, and every writer
// passes it on. What exists already keeps its modes. On a file system without Unix modes (FAT,
// some network shares) the modes are what it makes them; the write goes on.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Bytes.h"
#include "core/ResticResult.h"
#include "platform/FileSystem.h"

namespace brimlow {
// Writes `data` to a unique temporary file beside `path` (atomicTempName in
// core/RepositoryFileNames.h, mode fileMode(sharing)), syncs it and renames it over `path`. On failure the target is
// unchanged and the temporary file is gone. `fs` replaces the real file system in tests.
VoidResult writeFileAtomic(const std::string& path, const Bytes& data,
                           platform::FileSystem* fs = nullptr,
                           platform::Sharing sharing = platform::Sharing::Owner);
// The same with the file's bytes given as parts, written one after another.
VoidResult writeFileAtomic(const std::string& path, std::span<const ByteSpan> parts,
                           platform::FileSystem* fs = nullptr,
                           platform::Sharing sharing = platform::Sharing::Owner);
// The whole file, read with one allocation when its size is known. Code 3 "Unable to open file"
// or "Failed to read file" with the path as detail; the error's cause says NotFound when the
// file is not there.
ResticResult<Bytes> readFileBytes(const std::string& path, platform::FileSystem* fs = nullptr);
// Creates the folder and its missing parents, each new one folderMode(sharing); an existing
// folder is success. `created` (when given) tells whether `path` itself was made by this call.
VoidResult ensureDirectory(const std::string& path, platform::FileSystem* fs = nullptr,
                           bool* created = nullptr,
                           platform::Sharing sharing = platform::Sharing::Owner);
// The names in a folder, as FileSystem::listFolder gives them; with `followLinks` a symbolic
// link has the type of what it points to (a dangling one stays a Symlink). Code 3 `message`
// with the folder and the system's text as detail (cause: NotFound for a missing folder).
enum class Links { Keep, Follow };
ResticResult<std::vector<platform::FolderEntry>> listFolder(const std::string& path,
                                                            const std::string& message,
                                                            platform::FileSystem* fs = nullptr,
                                                            Links links = Links::Keep);
// A file found by listRegularFiles or listPackFiles.
struct ListedFile {
  std::string name;
  std::string path;
};
// The regular files of `folder` (links followed), sorted by name. Errors as listFolder's.
ResticResult<std::vector<ListedFile>> listRegularFiles(const std::string& folder,
                                                       const std::string& message,
                                                       platform::FileSystem* fs = nullptr);
// The regular files in the subfolders of a data folder (links followed): subfolders in the
// order the system lists them, files sorted by name within each; files directly in the folder
// are no packs. Code 3 "Failed to list pack folder" with the folder that could not be listed.
ResticResult<std::vector<ListedFile>> listPackFiles(const std::string& dataDir,
                                                    platform::FileSystem* fs = nullptr);
// Strict JSON (no comments, nothing after the value); failures are code 5 with `message`, and
// `context` + ": " + the parser's text as detail.
ResticResult<nlohmann::json> parseJsonResult(const Bytes& bytes, const std::string& message,
                                             const std::string& context);
// Code 3 with `message`; detail is the path, then ": " and the system's text for `errnoValue`
// when it is not zero. The error's cause is the category of `errnoValue`.
ResticError makeIoError(const std::string& message, const std::filesystem::path& path,
                        int errnoValue);
// Code 3 with `message` and the path alone as detail (what the readers report), the cause
// being the category of `err`.
ResticError makeFileError(const std::string& message, const std::string& path, int err);
// "<path>: <the system's text> (errno=<n>)", the detail of a failed write step.
std::string errnoDetail(const std::string& path, int err);

}  // namespace brimlow
