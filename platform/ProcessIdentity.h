#pragma once
// Who this process is, in the words the repository documents use: the "hostname" and
// "username" written into snapshots, key files and locks. Names come from the environment
// first (the variables the program's Windows origin read, then the usual Unix ones), then from
// the system, then "unknown". The variables are read at every call; safe on any thread.
//
// The two uses read the same host variables and differ only in the user variables:
//
//   use       | "hostname", first that is set         | "username", first that is set
//   ----------+---------------------------------------+-------------------------------------------
//   Snapshot  | COMPUTERNAME, HOSTNAME, gethostname() | USERDOMAIN\USERNAME, USERNAME, USER,
//   (and key  |                                       | login name of the real user id
//   files)    |                                       |
//   Lock      | COMPUTERNAME, HOSTNAME, gethostname() | USERNAME, USER, login name of the real
//             |                                       | user id
//
// An empty variable counts as unset; USERDOMAIN only ever prefixes USERNAME (with USERNAME
// unset it is not read); where every source is empty the name is "unknown". A lock judges
// "written on this host" by the same host name, so both uses must keep the host column alike.

#include <functional>
#include <optional>
#include <string>

#include "platform/System.h"

namespace brimlow::platform {

enum class IdentityUse {
  Snapshot,  // snapshot documents and the creator of a new key file
  Lock,      // lock documents
};

struct ProcessIdentity {
  std::string hostName;
  std::string userName;
};

// Where the names are read from: the process environment and the system unless a test
// injects its own.
struct IdentitySources {
  std::function<std::optional<std::string>(const std::string&)> variable = environmentValue;
  std::function<std::string()> systemHostName = platform::systemHostName;
  std::function<std::string()> systemUserName = platform::systemUserName;
};

// The host and user names for `use`, by the table above.
ProcessIdentity processIdentity(IdentityUse use, const IdentitySources& sources = {});

}  // namespace brimlow::platform
