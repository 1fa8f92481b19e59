#include "core/ResticCredentialVault.h"

#include <openssl/crypto.h>

namespace brimlow {
namespace {

void wipePassword(std::u16string& password) {
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size() * sizeof(char16_t));
}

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
  for (auto& entry : passwords_) wipePassword(entry.second);
}

VoidResult ResticCredentialVault::storePassword(const std::string& credentialId,
                                                const std::u16string& password) {
  if (isBlankId(credentialId)) return ResticError(InvalidArgument, "Credential id is empty", "");
  if (password.empty()) return ResticError(InvalidArgument, "Repository password is empty", "");

  std::lock_guard<std::mutex> lock(mutex_);
  auto it = passwords_.find(credentialId);
  if (it == passwords_.end()) {
    passwords_.emplace(credentialId, password);
  } else {
    // Zeroed in place first: the assignment may move to a new buffer and free the old one with
    // the previous password still in it.
    wipePassword(it->second);
    it->second = password;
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
    if (it != passwords_.end()) result.value = it->second;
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
