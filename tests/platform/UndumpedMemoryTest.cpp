#include "platform/UndumpedMemory.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace brimlow::platform {
namespace {

// The "VmFlags:" line of the mapping in /proc/self/smaps that holds `address`; "" when none
// does.
std::string mappingFlags(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2 && line.find('-') < 17) {
      inside = at >= begin && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

bool leftOutOfDumps(const void* address) {
  return mappingFlags(address).find(" dd") != std::string::npos;
}

TEST(UndumpedMemory, PagesAreUsableAndLeftOutOfDumps) {
  for (size_t bytes : {size_t{1}, size_t{4096}, size_t{10000}}) {
    SCOPED_TRACE(bytes);
    void* pages = mapUndumpedPages(bytes);
    ASSERT_NE(pages, nullptr);
    std::memset(pages, 0x5a, bytes);
    EXPECT_TRUE(leftOutOfDumps(pages)) << mappingFlags(pages);
    EXPECT_TRUE(leftOutOfDumps(static_cast<char*>(pages) + bytes - 1));
    releaseUndumpedPages(pages, bytes);
  }
}

// A short text lives inside the string object, a long one in its own buffer: both must end up
// in such pages when the container itself was allocated through the allocator.
TEST(UndumpedMemory, ContainersThroughTheAllocatorKeepTheirTextThere) {
  using Text =
      std::basic_string<char16_t, std::char_traits<char16_t>, UndumpedAllocator<char16_t>>;
  for (const std::u16string& password : {std::u16string(u"pw"), std::u16string(200, u'x')}) {
    SCOPED_TRACE(password.size());
    UndumpedAllocator<Text> allocator;
    Text* text = allocator.allocate(1);
    new (text) Text(password.data(), password.size());
    EXPECT_TRUE(leftOutOfDumps(text->data())) << mappingFlags(text->data());
    text->~Text();
    allocator.deallocate(text, 1);
  }
}

// In a child process: the call changes the process it runs in for good.
TEST(UndumpedMemory, StopCoreDumpsMakesTheProcessUndumpable) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool stopped = stopCoreDumps();
    ::_exit(stopped && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace brimlow::platform
