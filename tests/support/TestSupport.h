#pragma once
// Helpers shared by the test executables.

#include <filesystem>
#include <map>
#include <optional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/Bytes.h"

namespace brimlow::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the guard's lifetime; TZ changes
// take effect at once.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void writeFile(const std::filesystem::path& path, const std::string& content);
void writeFile(const std::filesystem::path& path, const Bytes& content);
// Deterministic pseudo-random bytes (xorshift): incompressible, so a blob made of them is stored
// uncompressed under "auto" and its stored size is predictable.
Bytes noiseBytes(size_t size, uint64_t seed);
std::string readFile(const std::filesystem::path& path);
Bytes toBytes(const std::string& text);
std::string toString(const Bytes& bytes);

// Whether the file system of `folder` keeps user extended attributes (tmpfs may not): a test
// of them skips with a message where it does not.
bool userAttributesSupported(const std::filesystem::path& folder);
// Sets the extended attribute `name` of the entry itself (a link is not followed); false when
// the system refuses.
bool setAttribute(const std::filesystem::path& path, const std::string& name,
                  const std::string& value);

// The extended attributes of the entry itself (a link is not followed) whose names start with
// `prefix` ("" for every namespace), by name.
std::map<std::string, std::string> attributesOf(const std::filesystem::path& path,
                                                const std::string& prefix = "");

// Makes a Unix socket at `path` (bound, then closed: the entry stays); false when that fails.
bool makeSocket(const std::filesystem::path& path);

// Values of attributes the system keeps for itself, in the kernel's own form (what getcap and
// getfacl read): "security.capability" as `setcap cap_net_raw,cap_net_admin+ep` writes it
// (revision 2), and a "system.posix_acl_access" or "system.posix_acl_default" value giving the
// owner, one named user, the owning group, the mask and others the permissions given (rwx as
// 0-7).
std::string fileCapabilityValue();
std::string posixAclValue(int owner, uint32_t namedUser, int namedUserPermissions, int group,
                          int mask, int other);
// Sets each (name, value) on the entry itself where its file system keeps it (tmpfs may refuse
// some namespaces, a container some privileges) and returns the names it took.
std::vector<std::string> setAttributesKept(
    const std::filesystem::path& path,
    const std::vector<std::pair<std::string, std::string>>& attributes);

}  // namespace brimlow::test
