/*
 * Keeps a random per-user key in one file and loads it into the caller's buffer. loadUserKey tries
 * to open the file first; if it is absent and creation is allowed, it makes the folder, publishes
 * a key through createKeyFile and opens the file again. A new key goes through the same checks and
 * read as an old one, so a creator that lost the race returns the winner's bytes. The folder is a
 * process-wide override when one is set, else a subfolder of the user's configuration folder.
 */
#include "platform/UserKeyFile.h"

#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/DataFolder.h"
#include "platform/PathOverride.h"
#include "platform/System.h"
#include "platform/UserFolders.h"

namespace brimlow::platform {
namespace {

constexpr const char* kKeyFileName = "data-protection.key";

PathOverride& keyFolderOverride() {
  static PathOverride folder;
  return folder;
}

// Closes the descriptor when the scope ends.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

bool fillRandom(uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // May deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reaching the end of the file early still counts as success; the caller must compare *got with
// the size it needs.
bool readAll(int fd, uint8_t* data, std::size_t size, std::size_t* got) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *got = done;
  return true;
}

// Returns false so that a caller can report and leave in one statement; a null error drops the
// text.
bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// Writes a fresh key under a temporary name and links it into place, so that a reader never
// meets a half-written key and two first starts agree on one key (the loser's link fails with
// EEXIST and it reads the winner's file).
bool createKeyFile(const std::filesystem::path& file, std::string* error) {
  // Held in a UserKey so that the bytes are wiped on every return path.
  UserKey fresh;
  if (!fillRandom(fresh.bytes.data(), fresh.bytes.size())) {
    return fail(error, "Cannot generate a data-protection key");
  }
  // Process and thread id keep creators running at the same time off each other's temporary file.
  const std::filesystem::path temp =
      file.string() + ".tmp." + std::to_string(currentProcessId()) + "." +
      std::to_string(currentThreadId());
  FdGuard out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return fail(error, "Cannot create the data-protection key file: " + temp.string());
  // fchmod sets the exact mode whatever the umask took away at open. The fsync comes before the
  // link, so the final name is not given to data that has yet to reach the disk.
  const bool written = ::fchmod(out.fd, 0600) == 0 &&
                       writeAll(out.fd, fresh.bytes.data(), fresh.bytes.size()) &&
                       ::fsync(out.fd) == 0;
  ::close(out.fd);
  // Keeps the guard from closing the number a second time, when it may already belong to a file of
  // another thread.
  out.fd = -1;
  // link does not replace an existing file, as rename would. errno is read here, before unlink can
  // change it.
  const bool linked = written && (::link(temp.c_str(), file.c_str()) == 0 || errno == EEXIST);
  ::unlink(temp.c_str());
  if (!linked) return fail(error, "Cannot write the data-protection key file: " + file.string());
  return true;
}

}  // namespace

// A plain memset on an object about to die could be optimised away; explicit_bzero is not.
UserKey::~UserKey() { ::explicit_bzero(bytes.data(), bytes.size()); }

std::filesystem::path userKeyFolder() {
  if (std::filesystem::path chosen = keyFolderOverride().get(); !chosen.empty()) return chosen;
  const std::filesystem::path config = userConfigHome();
  // An empty base stays empty, which loadUserKey refuses; appending to it would give a path
  // relative to the working directory.
  return config.empty() ? config : config / "brimlow";
}

void setUserKeyFolder(const std::filesystem::path& folder) {
  keyFolderOverride().set(folder);
}

bool loadUserKey(UserKey& key, bool create, std::string* error) {
  const std::filesystem::path folder = userKeyFolder();
  if (folder.empty()) return fail(error, "No configuration folder for the data-protection key");
  const std::filesystem::path file = folder / kKeyFileName;

  FdGuard in{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  // Only a missing file leads to creation. One that exists but cannot be opened, such as a
  // symbolic link, is reported below.
  if (in.fd < 0 && errno == ENOENT && create) {
    if (!createPrivateFolder(folder)) {
      return fail(error, "Cannot create the folder of the data-protection key: " + folder.string());
    }
    if (!createKeyFile(file, error)) return false;
    in.fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (in.fd < 0) return fail(error, "No readable data-protection key file: " + file.string());

  struct stat st {};
  // Asked of the open descriptor rather than the path, so the answers hold for the very file that
  // is read.
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(error, "The data-protection key is not a plain file: " + file.string());
  }
  if (st.st_uid != ::geteuid()) {
    return fail(error, "The data-protection key file belongs to another user: " + file.string());
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return fail(error, "The data-protection key file is open to other users: " + file.string());
  }
  std::size_t got = 0;
  uint8_t extra = 0;
  std::size_t extraGot = 0;
  // The extra one-byte read detects a file that is too long: 33 bytes give got 32 and extraGot 1,
  // while 31 bytes already fail on got.
  if (!readAll(in.fd, key.bytes.data(), key.bytes.size(), &got) || got != key.bytes.size() ||
      !readAll(in.fd, &extra, 1, &extraGot) || extraGot != 0) {
    ::explicit_bzero(key.bytes.data(), key.bytes.size());
    return fail(error, "The data-protection key file is damaged: " + file.string());
  }
  return true;
}

}  // namespace brimlow::platform
