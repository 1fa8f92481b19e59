#pragma once
// Where the program keeps its own files (the settings-and-activity store, the search database,
// the logs) and the helpers that keep them private to the user: they hold every backed-up path.
//
// The folder is always the user's data folder, $XDG_DATA_HOME/brimlow (or
// ~/.local/share/brimlow), never the executable's: a rebuild or a shared program folder must
// not take the user's settings with it. Tests point it elsewhere with setDataFolder. All
// functions are safe on any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace brimlow::platform {

// The folder to use, created with its missing parents (mode 0700) when it does not exist yet,
// and narrowed to 0700 when it does. An empty path when no candidate can be found or created.
std::filesystem::path dataFolder();
// Replaces the folder dataFolder() answers with; an empty path restores the default choice.
void setDataFolder(const std::filesystem::path& folder);
// The default choice from the two variables' values: "<XDG_DATA_HOME>/brimlow" when that is an
// absolute path, else "<HOME>/.local/share/brimlow"; empty without either.
std::filesystem::path defaultDataFolder(const std::optional<std::string>& xdgDataHome,
                                        const std::optional<std::string>& home);

// Creates `folder` and its missing parents with mode 0700. True when it exists as a folder
// afterwards; a folder that was already there keeps its mode.
bool createPrivateFolder(const std::filesystem::path& folder);
// Creates `file` empty with mode 0600 when it is missing, and narrows an existing one to 0600.
// A symbolic link is neither followed nor changed. True on success. An existing file is changed
// by its name and never opened: closing any descriptor of a file drops every POSIX lock this
// process holds on it, and SQLite's locks on an open database are such locks.
bool makePrivateFile(const std::filesystem::path& file);
// Moves `file` to `aside`, replacing what is there (a log file past its size limit); where the
// system refuses the move, copies it over instead. The caller then starts `file` afresh.
void moveFileAside(const std::filesystem::path& file, const std::filesystem::path& aside);
// Narrows an existing file to 0600, by its name as makePrivateFile does; a missing one is fine
// and is not created. A symbolic link is neither followed nor changed. False only when an
// existing file could not be narrowed.
bool narrowToOwner(const std::filesystem::path& file);

// Removes `folder` and everything below it, first giving the owner write access to folders
// that lack it (a restored read-only folder would otherwise keep its entries). Links are
// removed, never followed. True when nothing is left.
bool removeFolderTree(const std::filesystem::path& folder);

// Moves the file `from` to the name `to`, never replacing what has that name already: 0, or
// EEXIST when `to` exists, or the errno of the failing call. Across file systems the file is
// copied (mode 0600, synced) under the name `to` + ".part", which takes the name `to` only when
// whole, and the original is removed after that; a kill on the way leaves the original.
int moveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace brimlow::platform
