#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/ResticCredentialVault.h"

namespace brimlow {
namespace {

void expectError(const ResticError& e, int32_t code, const std::string& message) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.message, message);
  EXPECT_TRUE(e.detail.empty());
}

TEST(ResticCredentialVault, StoredPasswordIsFoundUnderItsExactId) {
  ResticCredentialVault vault;
  ASSERT_TRUE(vault.storePassword("tray:/srv/repo", u"s\u00e9cret \u2603").ok);
  ASSERT_TRUE(vault.storePassword(" /srv/repo", u"spaced").ok);

  const ResticCredentialVault& shared = vault;
  auto found = shared.getPassword("tray:/srv/repo");
  ASSERT_TRUE(found.ok);
  EXPECT_EQ(found.value, u"s\u00e9cret \u2603");

  // Ids are kept as given: the leading space is part of the id, and nothing is trimmed on look-up.
  EXPECT_EQ(shared.getPassword(" /srv/repo").value, u"spaced");
  for (const char* absent : {"/srv/repo", "setup:/srv/repo", "tray:/srv/repo ", ""}) {
    SCOPED_TRACE(absent);
    auto r = shared.getPassword(absent);
    ASSERT_FALSE(r.ok);
    expectError(r.error, MissingCredential, "Password not found for credential");
    EXPECT_TRUE(r.value.empty());
  }
}

TEST(ResticCredentialVault, RefusedStoresLeaveTheVaultUnchanged) {
  struct Case {
    std::string id;
    std::u16string password;
    const char* message;
  };
  const Case cases[] = {
      {"", u"pw", "Credential id is empty"},
      {" ", u"pw", "Credential id is empty"},
      {" \t\n\v\f\r", u"pw", "Credential id is empty"},
      {"", u"", "Credential id is empty"},  // the id is tested first
      {"repo", u"", "Repository password is empty"},
  };
  ResticCredentialVault vault;
  ASSERT_TRUE(vault.storePassword("repo", u"kept").ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    VoidResult r = vault.storePassword(c.id, c.password);
    ASSERT_FALSE(r.ok);
    expectError(r.error, InvalidArgument, c.message);
  }
  EXPECT_EQ(vault.getPassword("repo").value, u"kept");
  EXPECT_FALSE(vault.getPassword(" ").ok);

  // Only ASCII white space counts: a no-break space (U+00A0 in UTF-8) is an id.
  EXPECT_TRUE(vault.storePassword("\xc2\xa0", u"pw").ok);
  EXPECT_EQ(vault.getPassword("\xc2\xa0").value, u"pw");
}

TEST(ResticCredentialVault, StoringAgainReplacesThePassword) {
  ResticCredentialVault vault;
  ASSERT_TRUE(vault.storePassword("tray:/r", u"first").ok);
  ASSERT_TRUE(vault.storePassword("setup:/r", u"other").ok);
  // Longer, then shorter than the stored value: the buffer grows once and is reused once.
  for (const char16_t* next : {u"a much longer second password than the first", u"3"}) {
    ASSERT_TRUE(vault.storePassword("tray:/r", next).ok);
    EXPECT_EQ(vault.getPassword("tray:/r").value, next);
  }
  EXPECT_EQ(vault.getPassword("setup:/r").value, u"other");
}

}  // namespace
}  // namespace brimlow
