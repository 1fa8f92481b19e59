#include <gtest/gtest.h>

#include "mount/SnapshotMount.h"

namespace brimlow {
namespace {

TEST(SnapshotMountTest, NothingMountedAtFirst) {
  SnapshotMount mount;
  EXPECT_FALSE(mount.isMounted());
  mount.unmount();
  EXPECT_FALSE(mount.isMounted());
}

}  // namespace
}  // namespace brimlow
