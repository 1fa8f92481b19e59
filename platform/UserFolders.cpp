/*
 * Finds the user's base folders from environment variables. The choice itself is made on values
 * passed in, so the data and configuration lookups differ only in variable name and fallback.
 */
#include "platform/UserFolders.h"

#include "platform/System.h"

namespace brimlow::platform {
namespace {

bool isAbsolute(const std::optional<std::string>& value) {
  // The order keeps front() away from an unset or empty value.
  return value && !value->empty() && value->front() == '/';
}

}  // namespace

std::filesystem::path userBaseFolder(const std::optional<std::string>& xdgValue,
                                     const std::optional<std::string>& home,
                                     const char* belowHome) {
  // Used as it stands, without belowHome, which is added only to the home folder.
  if (isAbsolute(xdgValue)) return std::filesystem::path(*xdgValue);
  if (home && !home->empty()) return std::filesystem::path(*home) / belowHome;
  return {};
}

std::filesystem::path userDataHome() {
  return userBaseFolder(environmentValue("XDG_DATA_HOME"), environmentValue("HOME"),
                        ".local/share");
}

std::filesystem::path userConfigHome() {
  return userBaseFolder(environmentValue("XDG_CONFIG_HOME"), environmentValue("HOME"),
                        ".config");
}

std::filesystem::path userRuntimeFolder() {
  const std::optional<std::string> value = environmentValue("XDG_RUNTIME_DIR");
  return isAbsolute(value) ? std::filesystem::path(*value) : std::filesystem::path();
}

}  // namespace brimlow::platform
