// The host and user names of snapshots and locks: which variable wins, what an empty one
// means, where USERDOMAIN counts, and the system and "unknown" fallbacks, with the environment
// and the system's answers injected.

#include "platform/ProcessIdentity.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brimlow::platform {
namespace {

using Variables = std::map<std::string, std::string>;

// Builds sources that answer from the given values, so the results do not depend on the machine or
// the environment of the test run. The lambdas hold copies and stay valid after the arguments are
// gone.
IdentitySources injected(const Variables& variables, std::string systemHost,
                         std::string systemUser) {
  IdentitySources sources;
  sources.variable = [variables](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    // An unset variable is nullopt, while one set to "" comes back as an empty string, so the code
    // under test sees both cases as the environment would give them.
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  sources.systemHostName = [systemHost] { return systemHost; };
  sources.systemUserName = [systemUser] { return systemUser; };
  return sources;
}

TEST(ProcessIdentity, EachUseReadsItsVariablesInOrderThenTheSystem) {
  struct Case {
    const char* what;
    Variables variables;
    std::string systemHost, systemUser;
    std::string snapshotHost, snapshotUser, lockUser;
  };
  // A domain goes with USERNAME only: in the fourth row USERNAME is empty, so USER supplies
  // "carol" and the snapshot's user gets no "DOM\" in front.
  const std::vector<Case> cases = {
      {"Windows names win",
       {{"COMPUTERNAME", "PC"}, {"HOSTNAME", "h"}, {"USERNAME", "alice"}, {"USER", "u"}},
       "sys", "login", "PC", "alice", "alice"},
      {"the domain prefixes a snapshot's user only",
       {{"USERDOMAIN", "DOM"}, {"USERNAME", "alice"}, {"USER", "u"}},
       "sys", "login", "sys", "DOM\\alice", "alice"},
      {"an empty domain is no domain",
       {{"USERDOMAIN", ""}, {"USERNAME", "bob"}}, "sys", "login", "sys", "bob", "bob"},
      {"empty Windows names fall through to the Unix ones",
       {{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}, {"USERDOMAIN", "DOM"}, {"USERNAME", ""},
        {"USER", "carol"}},
       "sys", "login", "h", "carol", "carol"},
      {"no variables: the system's names", {}, "sys", "login", "sys", "login", "login"},
      {"nothing at all: unknown", {{"HOSTNAME", ""}, {"USER", ""}}, "", "", "unknown",
       "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    // Both uses read the same sources, so a difference between their results can come from the use
    // alone.
    const IdentitySources sources = injected(c.variables, c.systemHost, c.systemUser);
    const ProcessIdentity snapshot = processIdentity(IdentityUse::Snapshot, sources);
    const ProcessIdentity lock = processIdentity(IdentityUse::Lock, sources);
    EXPECT_EQ(snapshot.hostName, c.snapshotHost) << c.what;
    // The table has no column for a lock's host, because only the user name may differ between the
    // two uses.
    EXPECT_EQ(lock.hostName, c.snapshotHost) << c.what << ": a lock's host is a snapshot's";
    EXPECT_EQ(snapshot.userName, c.snapshotUser) << c.what;
    EXPECT_EQ(lock.userName, c.lockUser) << c.what;
  }
}

}  // namespace
}  // namespace brimlow::platform
