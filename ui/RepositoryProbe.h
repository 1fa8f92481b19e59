#pragma once
// What the setup wizard and the Settings page find out about a repository folder before they
// store it: whether the folder is missing, empty, a repository or something else, and the two
// engine calls they make on it themselves, synchronously on the GUI thread: creating a
// repository and test-opening one with a password.
//
// Each engine call uses a fresh credential vault of its own, holding the password under
// "setup:" + the path for that call only; the wide copy of the password is wiped after use.
// Thread-safe (no shared state), but the calls block for the key derivation.

#include <QString>

#include "core/ResticResult.h"
#include "core/RepositoryTypes.h"

namespace brimlow {

enum class FolderKind {
  Missing,     // nothing at the path: a new repository can be created there
  Empty,       // a folder without any entry, hidden ones included
  Repository,  // a folder that holds both "config" and "keys"
  Other,       // a folder with other entries
  NotAFolder,  // a file (or another entry that is no folder) lies at the path
  Unreadable,  // the path could not be examined; see the error text
};

// Examines `path`; on Unreadable `error` (when given) says why.
FolderKind examineFolder(const QString& path, QString* error = nullptr);

// Creates a new repository in `path` (created when missing; must be empty) under `password`.
VoidResult createRepository(const QString& path, const QString& password);

// Opens the repository in `path` with `password` and reads its statistics: succeeds only when
// the password unlocks a key and the repository is readable.
ResticResult<RepositoryStats> testOpenRepository(const QString& path, const QString& password);

// The absolute, cleaned form of a path the user typed or picked (no trailing '/' except for
// the root), so a stored path means the same whatever folder the program starts in.
QString absoluteFolderPath(const QString& path);

}  // namespace brimlow
