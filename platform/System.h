#pragma once
// Process facts the engine writes into repository documents and temporary-file names: ids, the
// environment, the executable's location, and the host and user names; the processors the
// engine sizes its work by; and the return of freed memory. All functions are safe to call from any
// thread.

#include <cstdint>
#include <optional>
#include <string>

namespace brimlow::platform {

uint32_t currentProcessId();
// The kernel's id of the calling thread (gettid), truncated to 32 bits.
uint32_t currentThreadId();
// Whether a process with this id runs on this machine (kill(pid, 0); EPERM counts as running).
bool processExists(uint32_t pid);

// The variable's value, or nullopt when it is not set.
std::optional<std::string> environmentValue(const std::string& name);

// The absolute path of the running program (/proc/self/exe), or "" when it cannot be read.
std::string executablePath();

// The machine's name from gethostname(), or "" when it fails.
std::string systemHostName();
// The login name of the real user id (getpwuid_r), or "" when there is none.
std::string systemUserName();

// Gives the memory the allocator holds free back to the system, as far as it can (glibc's
// malloc_trim): a long-lived process calls it once a large operation's objects are gone, so that
// it does not go on holding the operation's peak. It walks the allocator's free lists.
void releaseFreedMemory();

// The number of processors this process may run on (its CPU affinity, which taskset or a
// container narrows; the count of online processors when it cannot be read), at least 1.
unsigned availableProcessors();

}  // namespace brimlow::platform
