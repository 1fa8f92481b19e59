/*
 * Gives tests their surroundings: a temporary folder and environment settings that are undone when
 * their objects go out of scope, simple file access, repeatable noise, and Linux extended
 * attributes and sockets. The attribute and socket helpers report a refusal in their result
 * instead of throwing, since it may depend on the file system or the user's rights, and a test can
 * then adapt. The functions that build capability and ACL values only produce raw bytes;
 * setAttribute or setAttributesKept puts them on a file, and attributesOf reads them back.
 */
#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace brimlow::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brimlow-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the string holds the real folder name only
  // after this call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Uses the error_code forms throughout, since an exception leaving a destructor would end the
// program. If the walk stops early, the removal is still tried.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so links are ruled out separately; otherwise the permissions of
    // a folder outside the temporary one could be changed. The change comes before the iterator
    // moves on, which is when it enters the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

// No value means the variable is removed for the lifetime of the object. tzset makes the C library
// take up a changed TZ at once.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied, because the pointer from getenv may not outlive the setenv below. A variable that was
  // unset leaves `old_` empty, so the destructor removes it again rather than setting it to "".
  if (const char* v = ::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  ::tzset();
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  ::tzset();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A stream that failed to open stays failed through the write, so a bad path ends up here too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeFile(const std::filesystem::path& path, const Bytes& content) {
  writeFile(path, std::string(content.begin(), content.end()));
}

// A xorshift generator: the same seed gives the same bytes, and a shorter result is the beginning
// of a longer one.
Bytes noiseBytes(size_t size, uint64_t seed) {
  Bytes out(size);
  // Mixing in a constant keeps seed 0 from starting at state 0, which the shifts below could never
  // leave.
  uint64_t x = 0x9e3779b97f4a7c15ULL ^ seed;
  for (uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string toString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Finds out by trying, as support depends on the file system behind `folder`. The folder must be
// writable, or writeFile throws.
bool userAttributesSupported(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / ".xattr-probe";
  writeFile(probe, "");
  const bool ok = ::setxattr(probe.c_str(), "user.probe", "x", 1, 0) == 0;
  std::filesystem::remove(probe);
  return ok;
}

bool setAttribute(const std::filesystem::path& path, const std::string& name,
                  const std::string& value) {
  // The l form sets the attribute on a symbolic link itself, not on its target. The size is passed
  // along, so values may contain zero bytes.
  return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

std::map<std::string, std::string> attributesOf(const std::filesystem::path& path,
                                                const std::string& prefix) {
  std::map<std::string, std::string> out;
  // Linux limits both the list of names and a single value to 64 KiB, so these buffers are large
  // enough without asking for the size first.
  std::string names(65536, '\0');
  const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  if (n <= 0) return out;
  names.resize(static_cast<size_t>(n));
  // The names come back to back, each ended by a zero byte: for "user.a" and "user.bc", `begin`
  // goes 0, 7, 15 and stops at the end.
  for (size_t begin = 0; begin < names.size();) {
    const std::string name = names.c_str() + begin;
    begin += name.size() + 1;
    if (name.rfind(prefix, 0) != 0) continue;
    std::string value(65536, '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    // An attribute with an empty value is kept; one that cannot be read is left out.
    if (got >= 0) out[name] = value.substr(0, static_cast<size_t>(got));
  }
  return out;
}

bool makeSocket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its ending zero, which the copy below includes.
  if (path.native().size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  // bind creates the socket's entry in the folder, and closing the descriptor does not remove it.
  // A path that already exists makes bind fail.
  return bound;
}

std::string fileCapabilityValue() {
  // magic_etc: revision 2 with the effective flag; then permitted and inheritable, low words
  // first. CAP_NET_ADMIN is 12, CAP_NET_RAW 13.
  const uint32_t words[5] = {0x02000001u, (1u << 12) | (1u << 13), 0, 0, 0};
  std::string value;
  for (uint32_t word : words) {
    // Low byte first on any machine: the second word, 0x3000, becomes 00 30 00 00. The five words
    // give 20 bytes.
    for (int shift = 0; shift < 32; shift += 8) value.push_back(static_cast<char>(word >> shift));
  }
  return value;
}

// Permissions are the usual bits, 4 read, 2 write and 1 execute. The result is 44 bytes: a 4-byte
// version and five entries of 8 bytes.
std::string posixAclValue(int owner, uint32_t namedUser, int namedUserPermissions, int group,
                          int mask, int other) {
  constexpr uint32_t kNoId = 0xffffffffu;
  struct Entry {
    uint16_t tag;
    int permissions;
    uint32_t id;
  };
  // ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER, after the version (2).
  const Entry entries[] = {{0x01, owner, kNoId},
                           {0x02, namedUserPermissions, namedUser},
                           {0x04, group, kNoId},
                           {0x10, mask, kNoId},
                           {0x20, other, kNoId}};
  std::string value;
  auto put = [&value](uint64_t number, int bytes) {
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>(number >> (8 * i)));
  };
  put(2, 4);
  for (const Entry& entry : entries) {
    put(entry.tag, 2);
    put(static_cast<uint64_t>(entry.permissions), 2);
    put(entry.id, 4);
  }
  return value;
}

// Refused attributes are left out without an error, so a test can expect back just the names
// returned here.
std::vector<std::string> setAttributesKept(
    const std::filesystem::path& path,
    const std::vector<std::pair<std::string, std::string>>& attributes) {
  std::vector<std::string> kept;
  for (const auto& [name, value] : attributes) {
    if (setAttribute(path, name, value)) kept.push_back(name);
  }
  return kept;
}

}  // namespace brimlow::test
