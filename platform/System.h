#pragma once
// Process facts the engine writes into repository documents and temporary-file names: ids, the
// environment, the executable's location, and the host and user names; and the processors and
// the memory allocator the engine sizes its work by. All functions are safe to call from any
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

// The number of processors this process may run on (its CPU affinity, which taskset or a
// container narrows; the count of online processors when it cannot be read), at least 1.
unsigned availableProcessors();

// Makes the allocator serve every block of 256 KiB or more straight from the system and give it
// back when freed. The engine's chunks, sealed blobs, packs and caches are such blocks, made
// and freed on many threads; by default the allocator raises that limit to the largest block
// freed so far (up to 32 MiB) and keeps the freed ones in per-thread pools, where they count
// against the process long after their work is done. Process-wide; the first call sets it,
// later ones do nothing.
void useSystemMemoryForLargeBlocks();

// Hands memory the process has freed back to the system (malloc_trim). The allocator keeps freed
// blocks in per-thread pools and returns them only from the top of each pool, so after a phase
// that freed many large buffers on many threads the resident size stays far above what is in
// use; a caller that has just freed such a phase's buffers calls this.
void releaseFreedMemory();

}  // namespace brimlow::platform
