#include "core/ResticCredentialVault.h"

#include <tuple>
#include <utility>

#include "core/SecretWipe.h"

namespace brimlow {
namespace {

// Only these bytes count as white space, whatever the locale.
bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isBlankId(const std::string& id) {
  for (char c : id) {
    if (!isAsciiSpace(c)) return false;
  }
  return true;
}

}  // namespace

ResticCredentialVault::~ResticCredentialVault() {
  for (auto& entry : passwords_) wipeSecret(entry.second);
}

VoidResult ResticCredentialVault::storePassword(const std::string& credentialId,
                                                const std::u16string& password) {
  if (isBlankId(credentialId)) return ResticError(InvalidArgument, "Credential id is empty", "");
  if (password.empty()) return ResticError(InvalidArgument, "Repository password is empty", "");

  std::lock_guard<std::mutex> lock(mutex_);
  auto it = passwords_.find(credentialId);
  if (it == passwords_.end()) {
    // Built in its node: a temporary would leave a short password behind on the stack.
    passwords_.emplace(std::piecewise_construct, std::forward_as_tuple(credentialId),
                       std::forward_as_tuple(password.data(), password.size()));
  } else {
    // Zeroed in place first: the assignment may move to a new buffer and free the old one with
    // the previous password still in it.
    wipeSecret(it->second);
    it->second.assign(password.data(), password.size());
  }
  return VoidResult::success();
}

ResticResult<std::u16string> ResticCredentialVault::getPassword(
    const std::string& credentialId) const {
  // The copy is made straight into the result: a temporary would leave short passwords behind
  // in its inline buffer when it was moved from.
  ResticResult<std::u16string> result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = passwords_.find(credentialId);
    if (it != passwords_.end()) result.value.assign(it->second.data(), it->second.size());
  }
  // One named return, so the result is built in the caller's storage and never moved.
  if (result.value.empty()) {
    result.error = ResticError(MissingCredential, "Password not found for credential", "");
  } else {
    result.ok = true;
  }
  return result;
}

}  // namespace brimlow
