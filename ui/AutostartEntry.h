#pragma once
// The desktop's start-at-login entry for the program: the XDG autostart file
// $XDG_CONFIG_HOME/autostart/brimlow.desktop (~/.config when the variable is unset or not
// absolute), written when the user asks the program to start at login and removed when not.
//
// Thread-safe (no shared state); the file is replaced atomically.

#include <QString>

namespace brimlow {

// The entry's path; empty when the user has no configuration folder (platform/UserFolders.h).
QString autostartEntryPath();

// The Exec value that starts `executable` with no arguments: the path in double quotes with the
// quoting and the string escapes of the Desktop Entry rules, "%" doubled. Empty when the path
// holds a control character, which an Exec line cannot carry.
QString desktopExecValue(const QString& executable);

// Writes the entry for `executable` (enabled) or removes it (not enabled; a missing entry is
// fine). False with `error` set when the file could not be written or removed.
bool applyAutostart(bool enabled, const QString& executable, QString* error);

}  // namespace brimlow
