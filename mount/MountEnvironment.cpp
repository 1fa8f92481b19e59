// The real environment of the mount: the runtime loaded with dlopen, the FUSE device standing
// in for the runtime's kernel driver, and the per-user mount folders.

#include "mount/MountEnvironment.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "mount/MountTrace.h"
#include "platform/UserFolders.h"

namespace brimlow {
namespace {

constexpr const char* kFuseDevice = "/dev/fuse";

class DlopenRuntimeLoader final : public MountRuntimeLoader {
 public:
  bool isFile(const std::string& path) override {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
  }
  void* load(const std::string& path, std::string* error) override {
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* text = ::dlerror();
      *error = text != nullptr ? text : "cannot load " + path;
    }
    return module;
  }
  void* symbol(void* module, const char* name) override { return ::dlsym(module, name); }
  void unload(void* module) override { ::dlclose(module); }
};

// The kernel's FUSE support stands in for the runtime's driver service "WinFsp.Disk": it is
// installed when /dev/fuse is the FUSE character device (10:229) or the kernel lists the fuse
// file system, and running when the device opens for reading and writing. Nothing here can
// start it, so a start only looks again.
class FuseDriverService final : public MountDriverService {
 public:
  std::optional<uint32_t> queryState(const std::u16string& name) override {
    if (name != u"WinFsp.Disk" || !installed()) return std::nullopt;
    return openable() == 0 ? kRunning : kStopped;
  }
  uint32_t start(const std::u16string&) override { return static_cast<uint32_t>(openable()); }
  std::vector<DriverServiceKey> serviceKeys() override { return {}; }
  void pause(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }

 private:
  static bool installed() {
    struct stat info {};
    if (::stat(kFuseDevice, &info) == 0 && S_ISCHR(info.st_mode) &&
        major(info.st_rdev) == 10 && minor(info.st_rdev) == 229) {
      return true;
    }
    std::ifstream filesystems("/proc/filesystems");
    std::string line;
    while (std::getline(filesystems, line)) {
      const size_t tab = line.find_last_of(" \t");
      if (line.substr(tab == std::string::npos ? 0 : tab + 1) == "fuse") return true;
    }
    return false;
  }
  // 0 when the device opens, else the errno.
  static int openable() {
    const int fd = ::open(kFuseDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }
};

// $XDG_RUNTIME_DIR/brimlow/<letter>: the user's own runtime folder (0700, cleared at logout);
// without one, /tmp/brimlow-<uid>/<letter>, whose safety the mount checks before using it.
std::string systemMountFolder(char16_t driveLetter) {
  std::string base = platform::userRuntimeFolder().string();
  if (!base.empty()) {
    base += "/brimlow";
  } else {
    base = "/tmp/brimlow-" + std::to_string(::getuid());
  }
  // The letter becomes a path component: only a letter or digit may, never "/" or ".".
  const bool plain = (driveLetter >= u'A' && driveLetter <= u'Z') ||
                     (driveLetter >= u'a' && driveLetter <= u'z') ||
                     (driveLetter >= u'0' && driveLetter <= u'9');
  const char letter = plain ? static_cast<char>(driveLetter) : '_';
  return base + "/" + std::string(1, letter);
}

}  // namespace

MountEnvironment MountEnvironment::system() {
  MountEnvironment environment;
  environment.loader = std::make_shared<DlopenRuntimeLoader>();
  environment.driverService = std::make_shared<FuseDriverService>();
  environment.executableDirectory = [] { return mount::executableDirectory(); };
  environment.mountFolder = systemMountFolder;
  return environment;
}

}  // namespace brimlow
