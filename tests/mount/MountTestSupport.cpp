/*
 * Helpers for mount tests: they resolve a directory-listing function from a runtime library beside
 * the executable, decode the packed listing buffer into entries, and probe the host environment.
 */
#include "tests/mount/MountTestSupport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "mount/MountTrace.h"

namespace brimlow::test {

std::string runtimeLibraryPath() {
  return mount::executableDirectory() + "/winfsp/" + fsp::kRuntimeLibraryName;
}

fsp::FspFileSystemAddDirInfoFn runtimeAddDirInfo() {
  // The static makes the load happen once per process, so a failed first attempt is remembered and
  // later calls return null too.
  static void* module = ::dlopen(runtimeLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<fsp::FspFileSystemAddDirInfoFn>(
      ::dlsym(module, "FspFileSystemAddDirInfo"));
}

std::vector<ListedEntry> parseDirectoryBuffer(const std::vector<uint8_t>& buffer,
                                              uint32_t transferred, bool* ended) {
  std::vector<ListedEntry> entries;
  *ended = false;
  size_t position = 0;
  while (position + sizeof(uint16_t) <= transferred) {
    uint16_t size = 0;
    std::memcpy(&size, buffer.data() + position, sizeof size);
    // A zero size marks the end of the listing; running out of transferred bytes instead leaves
    // ended false.
    if (size == 0) {
      *ended = true;
      break;
    }
    ListedEntry entry;
    std::memcpy(&entry.info, buffer.data() + position + 8, sizeof entry.info);
    // The size covers header plus name in bytes, and names use two-byte units.
    entry.name.resize((size - sizeof(fsp::FSP_FSCTL_DIR_INFO)) / 2);
    std::memcpy(entry.name.data(), buffer.data() + position + sizeof(fsp::FSP_FSCTL_DIR_INFO),
                entry.name.size() * 2);
    entries.push_back(std::move(entry));
    // Records start on 8-byte boundaries: a size of 107 advances 112.
    position += (size + 7u) & ~size_t{7};
  }
  return entries;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool fuseUsable() {
  // Opening read-write tests permission as well as existence.
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool runningInCiEnvironment() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; "1" does not.
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace brimlow::test
