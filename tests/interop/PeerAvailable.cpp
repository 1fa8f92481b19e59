#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// The interoperability tests run the format's reference client as a black-box peer. On a
// developer machine without it they are skipped; in CI a missing peer is a failure, so that a
// broken install step cannot pass unnoticed.
TEST(InteropPeer, ReferenceClientIsInstalled) {
  bool present = std::system("restic version >/dev/null 2>&1") == 0;
  const char* ci = std::getenv("CI");
  if (!present && !(ci && std::string(ci) == "true")) GTEST_SKIP() << "restic is not installed";
  EXPECT_TRUE(present) << "restic is required in CI";
}
