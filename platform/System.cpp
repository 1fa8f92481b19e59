/*
 * Thin wrappers over Linux and glibc calls that share no state; a failed lookup becomes an empty
 * string, nullopt or a fallback value, not an error code.
 */
#include "platform/System.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <malloc.h>
#include <pwd.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace brimlow::platform {

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t currentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void releaseFreedMemory() { ::malloc_trim(0); }

unsigned availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The fixed-size set can be too small for a kernel with very many processors; the call then
  // fails and the online count is used.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

bool processExists(uint32_t pid) {
  // kill treats 0 as the caller's process group, and a larger id would turn negative and address a
  // group too.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::optional<std::string> environmentValue(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string executablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    // readlink cuts off silently and adds no terminator, so a completely filled buffer may be
    // incomplete: 4096 bytes returned means another try with 8192.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string systemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of the call and stays zero, which ends a truncated name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

std::string systemUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  // The name points into buf, so it is copied before buf goes away.
  return std::string(found->pw_name ? found->pw_name : "");
}

}  // namespace brimlow::platform
