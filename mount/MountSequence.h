#pragma once
// The pieces of the mount sequence that are rules rather than steps, kept apart so that each
// can be checked on its own. Pure functions, safe on any thread, except prepareMountFolder,
// which works on the file system.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mount/FspInterface.h"

namespace brimlow::mount {

// BRIMLOW_MOUNT_THREADS: a value of 1 to 15 characters made of optional leading blanks, an
// optional "+" and then only digits, giving 1..64; anything else, or no variable, gives 1.
uint32_t parseDispatcherThreads(const std::optional<std::string>& value);

// "0x%08X" of a status: eight upper-case hexadecimal digits.
std::string formatNtStatus(fsp::NTSTATUS status);

// The volume parameters of a mount: 4096-byte sectors, read-only, case-preserving, names of up
// to 255 units, the file-system name "ResticVFS".
fsp::FSP_FSCTL_VOLUME_PARAMS makeVolumeParams();

// The mount's security record, or false with the reason.
bool buildSecurityDescriptor(std::vector<uint8_t>* bytes, std::string* error);

// Makes `folder` ready to be mounted on: it (and its parent, which holds only our folders) is
// created when missing, mode 0700; a dead mount of ours left by a crash (the folder answers
// ENOTCONN) is unmounted lazily first. Then `lstat` must show a directory, not a link, owned by
// the user with mode 0700, and it must be empty. False with the reason otherwise.
bool prepareMountFolder(const std::string& folder, std::string* error);

}  // namespace brimlow::mount
