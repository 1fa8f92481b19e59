#include <gtest/gtest.h>

#include "tests/interop/ResticPeer.h"

namespace brimlow::test {
namespace {

// The peer must be present and runnable: in CI its absence fails here even when every other
// interoperability test is reported as skipped for the same reason.
TEST(InteropPeer, ReferenceClientIsInstalled) {
  BRIMLOW_REQUIRE_RESTIC();
  ResticRun r = ResticPeer::runWithoutRepo({"version"});
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_NE(r.out.find("restic "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace brimlow::test
