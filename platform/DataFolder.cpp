#include "platform/DataFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/PathOverride.h"
#include "platform/System.h"

namespace brimlow::platform {
namespace {

PathOverride& dataFolderOverride() {
  static PathOverride folder;
  return folder;
}

std::filesystem::path xdgDataFolder() {
  const auto xdg = environmentValue("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return std::filesystem::path(*xdg) / "brimlow";
  const auto home = environmentValue("HOME");
  if (home && !home->empty()) return std::filesystem::path(*home) / ".local/share/brimlow";
  return {};
}

}  // namespace

std::filesystem::path dataFolder() {
  if (const std::filesystem::path chosen = dataFolderOverride().get(); !chosen.empty()) {
    return createPrivateFolder(chosen) ? chosen : std::filesystem::path();
  }
  const std::string exe = executablePath();
  if (!exe.empty()) {
    const std::filesystem::path folder = std::filesystem::path(exe).parent_path();
    if (!folder.empty() && ::access(folder.c_str(), W_OK | X_OK) == 0) return folder;
  }
  const std::filesystem::path folder = xdgDataFolder();
  if (folder.empty() || !createPrivateFolder(folder)) return {};
  return folder;
}

void setDataFolder(const std::filesystem::path& folder) {
  dataFolderOverride().set(folder);
}

bool createPrivateFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !createPrivateFolder(parent)) return false;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makePrivateFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && (st.st_mode & 07777) != 0600) ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

}  // namespace brimlow::platform
