#pragma once
// Helpers shared by the test executables.

#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace brimlow::test
