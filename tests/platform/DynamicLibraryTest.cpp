/*
 * Opens shared libraries by name through DynamicLibrary and checks symbol lookup and the error
 * text. Failures come back as an empty pointer with a message.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/DynamicLibrary.h"

namespace brimlow::platform {
namespace {

const char kMissing[] = "libbrimlow-test-no-such-library.so";

TEST(DynamicLibrary, OpensByNameAndFindsSymbols) {
  std::string error = "stale";
  std::unique_ptr<DynamicLibrary> lib = DynamicLibrary::open("libzstd.so.1", &error);
  ASSERT_TRUE(lib) << error;
  EXPECT_EQ(lib->name(), "libzstd.so.1");
  // The function belongs to the library, so it has to be called while lib is alive.
  auto version = reinterpret_cast<unsigned (*)()>(lib->symbol("ZSTD_versionNumber"));
  ASSERT_NE(version, nullptr);
  // zstd counts major * 10000 + minor * 100 + release, so 10000 is 1.0.0.
  EXPECT_GE(version(), 10000u);
  EXPECT_EQ(lib->symbol("brimlow_no_such_symbol"), nullptr);
}

TEST(DynamicLibrary, MissingLibrariesAreReportedNotFatal) {
  std::string error;
  EXPECT_FALSE(DynamicLibrary::open(kMissing, &error));
  EXPECT_NE(error.find(kMissing), std::string::npos) << error;

  EXPECT_FALSE(DynamicLibrary::openFirst({kMissing, "libbrimlow-other-missing.so"}, &error));
  EXPECT_NE(error.find("libbrimlow-other-missing.so"), std::string::npos) << "the last failure";
  // An empty list also clears the message left by the call before.
  EXPECT_FALSE(DynamicLibrary::openFirst({}, &error));
  EXPECT_EQ(error, "");

  std::unique_ptr<DynamicLibrary> lib = DynamicLibrary::openFirst({kMissing, "libzstd.so.1"}, &error);
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->name(), "libzstd.so.1");
  // The failure of the first name must not remain once a later one opens.
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace brimlow::platform
