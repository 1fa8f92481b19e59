#pragma once
// Whole-file access for repository files. Every file the engine puts into a repository is
// written through writeFileAtomic: a reader sees the old file or the complete new one, never a
// part. All functions may run on any thread at once.
//
// A repository holds the key files an attacker would guess passwords against offline, so what
// the engine creates in it is for its owner alone, whatever the umask: folders 0700, files 0400
// (files are never changed in place: they are replaced, or removed, which the folder's write
// permission allows). What exists already keeps its modes. On a file system without Unix modes
// (FAT, some network shares) the modes are what it makes them; the write goes on.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Bytes.h"
#include "core/ResticResult.h"

namespace brimlow {
namespace platform {
class FileSystem;
}

// Writes `data` to a unique temporary file beside `path` (path + ".tmp.<pid>.<thread>.<n>",
// mode 0400), syncs it and renames it over `path`. On failure the target is unchanged and the
// temporary file is gone. `fs` replaces the real file system in tests.
VoidResult writeFileAtomic(const std::string& path, const Bytes& data,
                           platform::FileSystem* fs = nullptr);
// The same with the file's bytes given as parts, written one after another.
VoidResult writeFileAtomic(const std::string& path, std::span<const ByteSpan> parts,
                           platform::FileSystem* fs = nullptr);
// The whole file, read with one allocation when its size is known.
ResticResult<Bytes> readFileBytes(const std::string& path);
// Creates the folder and its missing parents, each new one 0700; an existing folder is success.
VoidResult ensureDirectory(const std::string& path);
// The same as a system call: 0 or the errno of the step that failed (ENOTDIR when something
// other than a folder is in the way). `created` (when given) tells whether `path` itself was
// made by this call.
int createPrivateDirectories(const std::filesystem::path& path, bool* created = nullptr);
// Strict JSON (no comments, nothing after the value); failures are code 5 with `message`, and
// `context` + ": " + the parser's text as detail.
ResticResult<nlohmann::json> parseJsonResult(const Bytes& bytes, const std::string& message,
                                             const std::string& context);
// Deletes a file, ignoring every error.
void removeTempFile(const std::string& path);
// Code 3 with `message`; detail is the path, then ": " and the system's text for `errnoValue`
// when it is not zero.
ResticError makeIoError(const std::string& message, const std::filesystem::path& path,
                        int errnoValue);
// "<path>: <the system's text> (errno=<n>)", the detail of a failed write step.
std::string errnoDetail(const std::string& path, int err);

// The temporary name writeFileAtomic uses for its next write from this thread, with counter
// value `counter`; exposed so that recovery can recognise leftovers.
std::string atomicTempName(const std::string& path, uint64_t counter);
// True for a name that writeFileAtomic left behind when it was interrupted.
bool isAtomicTempName(const std::string& fileName);

}  // namespace brimlow
