#pragma once
// The snapshot mount's own diagnostics file, apart from the program's main log: every mount
// stage and failure, and, when switched on with BRIMLOW_MOUNT_TRACE, one line per file-system
// request. The file "winfsp_native.log" lies in the program's data folder
// (platform/DataFolder.h) and is kept 0600, like its ".old"; it holds UTF-8 lines ending in
// "\n", each
// "yyyy-mm-dd hh:mm:ss.mmm T<thread> " + level tag + text, and is moved to ".old" (one
// generation) before it would pass 2 MiB. The log never reports its own failures: a line that
// cannot be written is lost.
//
// Thread safety: one mutex serialises all writers; it is the mount's innermost lock.

#include <optional>
#include <string>

namespace brimlow::mount {

enum MountTraceLevel : int { kTraceLevel = 0, kInfoLevel = 1, kErrorLevel = 2 };

constexpr const char* kMountTraceFileName = "winfsp_native.log";
constexpr uint64_t kMountTraceSizeLimit = 2097152;

// Writes one line. Level 0 lines are written only when tracing is on; every level other than
// 0 and 2 is written as INFO.
void mountTrace(int level, const std::string& text);

// Whether TRACE lines are written: BRIMLOW_MOUNT_TRACE, read once per process.
bool mountTraceEnabled();

// The switch's rule: a value of 1 to 15 characters equal to "1", "true" or "yes" in any letter
// case turns tracing on; anything else, or no variable, leaves it off.
bool parseMountTraceSwitch(const std::optional<std::string>& value);

// The folder of the running executable, "." when it cannot be told.
std::string executableDirectory();

// Tests: write the log into `folder` from the next line on (closing the current file), and
// force the trace switch. An empty folder returns to the program's data folder.
void setMountTraceFolderForTesting(const std::string& folder);
void setMountTraceEnabledForTesting(bool enabled);

}  // namespace brimlow::mount
