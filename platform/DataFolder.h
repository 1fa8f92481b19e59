#pragma once
// Where the program keeps its own files (the settings-and-activity store, the search database)
// and the helpers that keep them private to the user: they hold every backed-up path.
//
// The folder is the executable's own when the user may write there, else
// $XDG_DATA_HOME/brimlow (or ~/.local/share/brimlow). Tests point it elsewhere with
// setDataFolder. All functions are safe on any thread.

#include <filesystem>

namespace brimlow::platform {

// The folder to use, created 0700 (with its parents) when it does not exist yet. An empty path
// when no candidate can be found or created.
std::filesystem::path dataFolder();
// Replaces the folder dataFolder() answers with; an empty path restores the default choice.
void setDataFolder(const std::filesystem::path& folder);

// Creates `folder` and its missing parents with mode 0700. True when it exists as a folder
// afterwards; a folder that was already there keeps its mode.
bool createPrivateFolder(const std::filesystem::path& folder);
// Creates `file` empty with mode 0600 when it is missing, and narrows an existing one to 0600.
// A symbolic link is neither followed nor changed. True on success.
bool makePrivateFile(const std::filesystem::path& file);

}  // namespace brimlow::platform
