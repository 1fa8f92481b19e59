/*
 * Finds the host name and the user name separately, each by firstSet over environment variables
 * and then orSystem, which falls back to the system and last to a fixed word.
 */
#include "platform/ProcessIdentity.h"

#include <initializer_list>
#include <utility>

namespace brimlow::platform {
namespace {

constexpr const char* kUnknown = "unknown";

// The first of `names` that is set to something; "" when none is.
std::string firstSet(const IdentitySources& sources, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> value = sources.variable(name);
    if (value && !value->empty()) return *value;
  }
  return {};
}

// system runs only when value is empty, so a set variable spares the lookup.
std::string orSystem(std::string value, const std::function<std::string()>& system) {
  if (!value.empty()) return value;
  value = system();
  return value.empty() ? kUnknown : value;
}

}  // namespace

ProcessIdentity processIdentity(IdentityUse use, const IdentitySources& sources) {
  ProcessIdentity identity;
  identity.hostName =
      orSystem(firstSet(sources, {"COMPUTERNAME", "HOSTNAME"}), sources.systemHostName);
  std::string user = firstSet(sources, {"USERNAME"});
  // With USERDOMAIN=OFFICE and USERNAME=ann a snapshot gets OFFICE\ann and a lock gets ann. USER
  // is tried after this step and so never gets a prefix.
  if (!user.empty() && use == IdentityUse::Snapshot) {
    const std::string domain = firstSet(sources, {"USERDOMAIN"});
    if (!domain.empty()) user = domain + "\\" + user;
  }
  if (user.empty()) user = firstSet(sources, {"USER"});
  identity.userName = orSystem(std::move(user), sources.systemUserName);
  return identity;
}

}  // namespace brimlow::platform
