#pragma once
// The user's base folders by the XDG base directory rules: the one place the program reads
// XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR. The data folder holds the program's own
// files (DataFolder.h), the configuration folder the data-protection key (UserKeyFile.h) and
// the desktop's autostart entry, the run-time folder the snapshot mount and the single-instance
// lock. A variable whose value is not an absolute path is invalid and ignored, as the rules say.
// Each caller adds its own names below the folder. All functions are safe on any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace brimlow::platform {

// $XDG_DATA_HOME, else $HOME/.local/share; empty without either.
std::filesystem::path userDataHome();
// $XDG_CONFIG_HOME, else $HOME/.config; empty without either.
std::filesystem::path userConfigHome();
// $XDG_RUNTIME_DIR; empty when it is unset or not absolute. The rules name no default: each
// caller has its own fallback.
std::filesystem::path userRuntimeFolder();

// The rule from the values: `xdgValue` when it is an absolute path, else `home` / `belowHome`
// when `home` is not empty, else empty.
std::filesystem::path userBaseFolder(const std::optional<std::string>& xdgValue,
                                     const std::optional<std::string>& home,
                                     const char* belowHome);

}  // namespace brimlow::platform
