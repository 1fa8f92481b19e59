/*
 * Checks how a password and a folder of key files yield a repository's master key. Most tests
 * build a document at a low scrypt cost, change it as JSON, write it with a chosen age and pass it
 * to tryUnlockKey for one file or unlockMasterKey for the folder. Ages matter because the folder
 * is tried newest first, apart from the file that opened it last, and the captured log shows which
 * files were tried or passed over. Payloads in other forms are sealed by a helper that calls
 * scrypt itself, and a faulty file system supplies the read errors.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/ResticKeyStore.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Small enough that one derivation takes a few milliseconds.
const ScryptParams kFast{1024, 8, 1};

// The folder's answer once a sound key file was tried and did not open; damaged files beside it
// appear in the detail.
const char* const kWrongPassword = "The password does not open this repository";
// A refusal on the parameters alone, with the file's path as detail. A failure of scrypt itself
// leaves the detail empty.
const char* const kTooMuchWork = "Key file asks for too much scrypt work";

// RAND_bytes returns 1 on success. A failure is reported, but the zeroed bytes are still returned.
Bytes randomBytes(size_t n) {
  Bytes b(n);
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  return b;
}

// Both halves need 32 bytes; buildKeyFile refuses a 16-byte MAC key.
MasterKey randomKey() { return MasterKey{randomBytes(32), randomBytes(32)}; }

void expectSameKey(const MasterKey& actual, const MasterKey& expected) {
  EXPECT_EQ(actual.encryptionKey, expected.encryptionKey);
  EXPECT_EQ(actual.macKey, expected.macKey);
}

// The cheap parameters matter because each unlock attempt repeats the derivation. A failed build
// is reported here and its value returned all the same.
json buildDoc(const MasterKey& key, const std::string& password) {
  auto doc = ResticKeyStore::buildKeyFile(key, password, kFast, "host", "user");
  EXPECT_TRUE(doc.ok) << doc.error.message;
  return doc.value;
}

// Writes `text` under the SHA-256 of its bytes, as key files are named, `age` in the past.
fs::path writeKeyText(const fs::path& dir, const std::string& text,
                      std::chrono::hours age = std::chrono::hours(0)) {
  // The name follows from the text alone, so equal texts written to one folder end up in one file.
  const fs::path path = dir / sha256Hex(test::toBytes(text));
  test::writeFile(path, text);
  // Has to come after the write, which sets the modification time to the present.
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  return path;
}

// A key file whose payload is `payloadText`, sealed the way key files are: scrypt of the
// password, first 32 bytes the encryption key, last 32 the MAC key.
json docWithPayload(const std::string& password, const std::string& payloadText) {
  const Bytes salt = randomBytes(64);
  Bytes derived(64);
  // The 0 keeps OpenSSL's default memory limit. These parameters need about 128 * 1024 * 8 bytes,
  // or 1 MiB, which is well within it.
  EXPECT_EQ(EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), kFast.n,
                           kFast.r, kFast.p, 0, derived.data(), derived.size()),
            1);
  const MasterKey payloadKey{Bytes(derived.begin(), derived.begin() + 32),
                             Bytes(derived.begin() + 32, derived.end())};
  auto sealed = encryptResticBlob(test::toBytes(payloadText), payloadKey);
  EXPECT_TRUE(sealed.ok);
  return json{{"kdf", "scrypt"}, {"N", kFast.n},          {"r", kFast.r},
              {"p", kFast.p},    {"salt", base64Encode(salt)}, {"data", base64Encode(sealed.value)}};
}

// The default detail is a requirement too: leaving it out demands an empty detail. The ASSERT
// returns from this helper alone, so the calling test carries on after a failure.
void expectCorrupt(const ResticResult<MasterKey>& r, const std::string& message,
                   const std::string& detail = {}) {
  ASSERT_FALSE(r.ok) << "expected failure: " << message;
  EXPECT_EQ(r.error.code, CorruptData);
  EXPECT_EQ(r.error.message, message);
  EXPECT_EQ(r.error.detail, detail);
}

class ResticKeyStoreTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so each starts with its own keys folder
  // and no key files.
  void SetUp() override { fs::create_directory(keys()); }
  fs::path keys() const { return dir_ / "keys"; }
  std::string keysStr() const { return keys().string(); }

  test::TempDir dir_;
};

TEST(ResticKeyStoreFormat, BuiltKeyFileHasTheDocumentForm) {
  // These defaults are what a caller gets by giving no parameters. One lane's table takes 128 *
  // 32768 * 8 bytes, which is 32 MiB.
  EXPECT_EQ(ScryptParams{}.n, 32768u);
  EXPECT_EQ(ScryptParams{}.r, 8u);
  EXPECT_EQ(ScryptParams{}.p, 6u);

  auto built = ResticKeyStore::buildKeyFile(randomKey(), "pw", {2048, 4, 3}, "desk", "DOM\\ann");
  ASSERT_TRUE(built.ok) << built.error.message;
  const json& doc = built.value;
  std::vector<std::string> names;
  // nlohmann::json keeps object members sorted by name in byte order, which puts the capital N
  // before the lower-case names.
  for (auto it = doc.begin(); it != doc.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"N", "created", "data", "hostname", "kdf", "p", "r",
                                             "salt", "username"}));
  // rfind with position 0 can match at the very start only, so a result of 0 means the text begins
  // this way. It also fixes N as a bare number and the output as free of spaces.
  EXPECT_EQ(doc.dump().rfind("{\"N\":2048,\"created\":\"", 0), 0u);
  EXPECT_EQ(doc["N"], 2048);
  EXPECT_EQ(doc["r"], 4);
  EXPECT_EQ(doc["p"], 3);
  EXPECT_EQ(doc["kdf"], "scrypt");
  EXPECT_EQ(doc["hostname"], "desk");
  EXPECT_EQ(doc["username"], "DOM\\ann");
  EXPECT_TRUE(std::regex_match(doc["created"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(base64Decode(doc["salt"].get<std::string>()).size(), 64u);
  // Encoding the decoded salt again must give the same text, which shows regular base64 with its
  // padding even if the decoder tolerates more.
  EXPECT_EQ(base64Encode(base64Decode(doc["salt"].get<std::string>())), doc["salt"]);
  // Payload {"encrypt":"<44 chars>","mac":{"k":"<24 chars>","r":"<24 chars>"}}, nonce, tag.
  EXPECT_EQ(base64Decode(doc["data"].get<std::string>()).size(), 128u + 32u);

  // Missing names become "unknown"; bytes that are not UTF-8 still give a writable document.
  auto odd = ResticKeyStore::buildKeyFile(randomKey(), "pw", kFast, "", "b\xff");
  ASSERT_TRUE(odd.ok);
  EXPECT_EQ(odd.value["hostname"], "unknown");
  EXPECT_EQ(odd.value["username"], "b\xef\xbf\xbd");
  // nlohmann::json accepts invalid UTF-8 in a string and throws only when the document is dumped.
  // The stray byte therefore has to be replaced by U+FFFD, the three bytes expected above, while
  // the document is built.
  EXPECT_NO_THROW(odd.value.dump());
}

// A key of the wrong size is the caller's mistake and gives InvalidArgument, while parameters that
// scrypt refuses give KeyGenerationFailed.
TEST(ResticKeyStoreFormat, BuildRefusesBadKeysAndParameters) {
  auto badKey = ResticKeyStore::buildKeyFile(MasterKey{randomBytes(32), randomBytes(16)}, "pw",
                                             kFast, "h", "u");
  ASSERT_FALSE(badKey.ok);
  EXPECT_EQ(badKey.error.code, InvalidArgument);

  // In turn: N is not a power of two, N is zero, r is zero, and a table of 128 * 2^20 * 8 bytes,
  // or 1 GiB, exceeds the memory limit.
  for (ScryptParams params : {ScryptParams{1000, 8, 1}, ScryptParams{0, 8, 1},
                              ScryptParams{1024, 0, 1}, ScryptParams{1u << 20, 8, 1}}) {
    SCOPED_TRACE(params.n);
    auto r = ResticKeyStore::buildKeyFile(randomKey(), "pw", params, "h", "u");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.code, KeyGenerationFailed);
    EXPECT_EQ(r.error.message, "scrypt key derivation failed");
  }
}

TEST_F(ResticKeyStoreTest, RightPasswordUnlocksAndWrongOneFails) {
  const MasterKey master = randomKey();
  const fs::path file = writeKeyText(keys(), buildDoc(master, "correct horse").dump());

  auto direct = ResticKeyStore::tryUnlockKey(file.string(), "correct horse");
  ASSERT_TRUE(direct.ok) << direct.error.message;
  expectSameKey(direct.value, master);
  auto viaFolder = ResticKeyStore::unlockMasterKey(keysStr(), "correct horse");
  ASSERT_TRUE(viaFolder.ok) << viaFolder.error.message;
  expectSameKey(viaFolder.value, master);
  // More room for the lanes changes how they are worked, never the key they give.
  auto ample = ResticKeyStore::unlockMasterKey(keysStr(), "correct horse", nullptr,
                                               UnlockMemory::Ample);
  ASSERT_TRUE(ample.ok) << ample.error.message;
  expectSameKey(ample.value, master);

  // Differs from the right password in the case of one letter, so passwords are compared as given.
  expectCorrupt(ResticKeyStore::unlockMasterKey(keysStr(), "Correct horse"),
                kWrongPassword);
}

TEST_F(ResticKeyStoreTest, EachOfTwoPasswordsUnlocksWhicheverFileIsNewer) {
  // Both files wrap the same master key, each under its own password, so either password must lead
  // to an equal result.
  const MasterKey master = randomKey();
  const fs::path a = writeKeyText(keys(), buildDoc(master, "alpha").dump());
  const fs::path b = writeKeyText(keys(), buildDoc(master, "beta").dump());
  for (bool aNewer : {true, false}) {
    SCOPED_TRACE(aNewer);
    const auto now = fs::file_time_type::clock::now();
    // Times five hours apart make the order certain, however coarse the file system's clock is.
    fs::last_write_time(a, aNewer ? now : now - std::chrono::hours(5));
    fs::last_write_time(b, aNewer ? now - std::chrono::hours(5) : now);
    // In both rounds at least one password meets the other one's file first, so a file that does
    // not open must not end the search.
    for (const char* password : {"alpha", "beta"}) {
      auto r = ResticKeyStore::unlockMasterKey(keysStr(), password);
      ASSERT_TRUE(r.ok) << password << ": " << r.error.message;
      expectSameKey(r.value, master);
    }
    expectCorrupt(ResticKeyStore::unlockMasterKey(keysStr(), "gamma"),
                  kWrongPassword);
  }
}

// A damaged file is tried like any key file: it never blocks a valid one, newer or older. Beside
// keys the password does not open, the error stays the password's, whichever file is the
// oldest, and the damaged file is named in a warning and in the detail. Only when every file is
// damaged does the oldest one's error stand.
TEST_F(ResticKeyStoreTest, ADamagedKeyFileIsNamedAndThePasswordErrorStands) {
  const MasterKey master = randomKey();
  json tooShort = buildDoc(master, "pw");
  // Five bytes are fewer than the 32 that nonce and tag take by themselves. The scrypt members
  // stay valid, so the failure comes from decrypting and not from the parameters.
  tooShort["data"] = base64Encode(test::toBytes("short"));
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // its own error, which the warning gives as its reason
  };
  const Case cases[] = {
      {"a stray text file", "not a key file", "Restic key file is not valid JSON"},
      {"a payload too short to decrypt", tooShort.dump(), "Encrypted blob too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(keys());
    fs::create_directories(keys());
    // One hour old, so that the damaged file, at zero or two hours, falls on either side of it.
    const fs::path key =
        writeKeyText(keys(), buildDoc(master, "pw").dump(), std::chrono::hours(1));
    // The name is not a hash, yet the file is tried: its content decides, not the form of its
    // name.
    const fs::path damaged = keys() / "damaged";
    test::writeFile(damaged, c.text);
    for (bool damagedNewer : {true, false}) {
      SCOPED_TRACE(damagedNewer ? "damaged file newer" : "damaged file older");
      fs::last_write_time(damaged, fs::file_time_type::clock::now() -
                                       std::chrono::hours(damagedNewer ? 0 : 2));
      // The log goes to standard output; capturing it is how the test sees the warnings.
      testing::internal::CaptureStdout();
      auto refused = ResticKeyStore::unlockMasterKey(keysStr(), "wrong");
      const std::string log = testing::internal::GetCapturedStdout();
      expectCorrupt(refused, kWrongPassword, "damaged key file: " + damaged.string());
      EXPECT_NE(log.find("[ResticKeyStore] [WARNING] unlockMasterKey: damaged key file '" +
                         damaged.string() + "' - " + c.error),
                std::string::npos)
          << log;
      // The sound key file refused the password too, but that must not get it reported as damaged.
      EXPECT_EQ(log.find("damaged key file '" + key.string()), std::string::npos) << log;

      auto r = ResticKeyStore::unlockMasterKey(keysStr(), "pw");
      ASSERT_TRUE(r.ok) << r.error.message;
      expectSameKey(r.value, master);
    }

    // Several are named in the order they were tried, newest first.
    const fs::path newer = keys() / "newer";
    // Valid JSON without a kdf member, hence damaged as well. Written just now, it is newer than
    // the other damaged file, which the last round left two hours old.
    test::writeFile(newer, "{}");
    expectCorrupt(ResticKeyStore::unlockMasterKey(keysStr(), "wrong"), kWrongPassword,
                  "damaged key files: " + newer.string() + ", " + damaged.string());

    // Damaged files alone: the oldest one's error, as it is.
    fs::remove(key);
    // The newer file fails on its missing kdf, so getting this case's own error shows that the
    // older file's error was kept.
    auto alone = ResticKeyStore::unlockMasterKey(keysStr(), "pw");
    ASSERT_FALSE(alone.ok);
    EXPECT_EQ(alone.error.message, c.error);
  }
}

// Key files are tried newest first: one whose time cannot be read fails the unlock with the
// file named, rather than being tried out of order.
TEST_F(ResticKeyStoreTest, AKeyFileWhoseTimeCannotBeReadFailsTheUnlock) {
  const fs::path key = writeKeyText(keys(), buildDoc(randomKey(), "pw").dump());
  // The trailing separator aims the fault at the files in the folder and not at the folder itself.
  test::FaultyFileSystem faulty(test::FaultyFileSystem::Step::Stat, EIO, keysStr() + "/");
  auto r = ResticKeyStore::unlockMasterKey(keysStr(), "pw", &faulty);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.code, IoError);
  EXPECT_EQ(r.error.message, "Failed to read restic key file time");
  // Only the start is compared, because more text may follow the path.
  EXPECT_EQ(r.error.detail.substr(0, key.string().size()), key.string()) << r.error.detail;
  // Shows that the injected fault was really met, and that the error did not come from elsewhere.
  EXPECT_GT(faulty.failures(), 0);
}

TEST_F(ResticKeyStoreTest, OnlyRegularFilesAreKeyFiles) {
  const MasterKey master = randomKey();
  // Left over by an interrupted write, and older: were it tried, its error would be the last.
  const fs::path leftover = keys() / (std::string(64, 'a') + ".tmp.12.34.0");
  // Cut-off JSON in a regular file: if it were tried, it would count as damaged.
  test::writeFile(leftover, "{\"kdf\":");
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(3));
  fs::create_directory(keys() / "sub");
  fs::create_symlink(dir_ / "nowhere", keys() / "dangling");
  // A link counts by its target.
  const fs::path elsewhere = writeKeyText(dir_.path(), buildDoc(master, "pw").dump());
  // The target lies outside the keys folder, so the link is the one way to reach it from there.
  fs::create_symlink(elsewhere, keys() / "linked");

  auto r = ResticKeyStore::unlockMasterKey(keysStr(), "pw");
  ASSERT_TRUE(r.ok) << r.error.message;
  expectSameKey(r.value, master);
  // The empty detail matters: a leftover, subfolder or dangling link taken for a key file would be
  // named there as damaged.
  expectCorrupt(ResticKeyStore::unlockMasterKey(keysStr(), "wrong"),
                kWrongPassword);

  // Removes the link and not its target. What remains in the folder is no key file, so it counts
  // as empty.
  fs::remove(keys() / "linked");
  expectCorrupt(ResticKeyStore::unlockMasterKey(keysStr(), "pw"),
                "No key files present in repository");
}

// A missing folder and a plain file in its place give the same error with the path, while an
// existing folder without key files gives another one without detail.
TEST_F(ResticKeyStoreTest, FolderErrors) {
  const fs::path empty = dir_ / "empty";
  fs::create_directory(empty);
  const fs::path plainFile = dir_ / "file";
  test::writeFile(plainFile, "x");
  const fs::path missing = dir_ / "missing" / "keys";

  expectCorrupt(ResticKeyStore::unlockMasterKey(missing.string(), "pw"),
                "Restic keys directory not found", missing.string());
  expectCorrupt(ResticKeyStore::unlockMasterKey(plainFile.string(), "pw"),
                "Restic keys directory not found", plainFile.string());
  expectCorrupt(ResticKeyStore::unlockMasterKey(empty.string(), "pw"),
                "No key files present in repository");
  expectCorrupt(ResticKeyStore::tryUnlockKey((empty / "gone").string(), "pw"),
                "Failed to open restic key file", (empty / "gone").string());
}

// A key file that cannot be opened is told apart from one that fails while it is read,
// whatever the system's reason.
TEST_F(ResticKeyStoreTest, KeyFileOpenAndReadFailuresAreToldApart) {
  const fs::path key = writeKeyText(keys(), buildDoc(randomKey(), "pw").dump());
  using Step = test::FaultyFileSystem::Step;
  // ENOENT is listed for both steps and must give different messages, so the message has to follow
  // the step that failed and not the error number.
  struct Case {
    Step step;
    int err;
    const char* message;
  };
  const Case cases[] = {
      {Step::Open, ENOENT, "Failed to open restic key file"},
      {Step::Open, EACCES, "Failed to open restic key file"},
      {Step::Read, EIO, "Failed to read restic key file"},
      {Step::Read, ENOENT, "Failed to read restic key file"},
  };
  for (const Case& c : cases) {
    test::FaultyFileSystem faulty(c.step, c.err, key.string());
    auto r = readKeyFileJson(key.string(), &faulty);
    ASSERT_FALSE(r.ok) << c.message;
    EXPECT_EQ(r.error.code, CorruptData);
    EXPECT_EQ(r.error.message, c.message) << "errno " << c.err;
    EXPECT_EQ(r.error.detail, key.string());
    // Exactly one failure: the read gives up at the first error and does not try again.
    EXPECT_EQ(faulty.failures(), 1);
  }
}

// Damaged or hostile key files fail with code 5 and never raise.
TEST_F(ResticKeyStoreTest, MalformedMembersFailWithCodeFive) {
  // Built once and copied for each case. Its r is 8 and its p is 1, which the sums behind the
  // cases below rely on.
  const json valid = buildDoc(randomKey(), "pw");
  struct Case {
    const char* name;
    std::function<void(json&)> change;  // applied to a valid document
    const char* text;                   // or the whole file, when set
    const char* message;
    const char* detail;  // nullptr: the file's path
  };
  const char* scryptFailed = "scrypt key derivation failed";
  const char* noSalt = "Missing salt in restic key file";
  const char* noData = "Missing encrypted key payload";
  // The cases for one value beyond its bound keep N * r * p low: 2^21 * 1 * 1 = 2,097,152, then
  // 1024 * 33 * 1 = 33,792, then 1024 * 8 * 1025 = 8,396,800. The product therefore cannot be what
  // refuses them. "product just beyond" is refused for its total instead, 65536 * 8 * 129 =
  // 67,633,152. "N before r" breaks both values and expects N's message, which fixes the order of
  // the checks.
  const Case cases[] = {
      {"not JSON", nullptr, "key?", "Restic key file is not valid JSON", nullptr},
      {"comment", nullptr, "/* c */ {}", "Restic key file is not valid JSON", nullptr},
      {"trailing text", nullptr, "{} {}", "Restic key file is not valid JSON", nullptr},
      {"array", nullptr, "[1]", "Restic key file is not a JSON object", nullptr},
      {"kdf case", [](json& d) { d["kdf"] = "Scrypt"; }, nullptr,
       "Unsupported key derivation function", "Scrypt"},
      {"kdf missing", [](json& d) { d.erase("kdf"); }, nullptr,
       "Unsupported key derivation function", ""},
      {"kdf number", [](json& d) { d["kdf"] = 7; }, nullptr,
       "Unsupported key derivation function", "7"},
      {"N zero", [](json& d) { d["N"] = 0; }, nullptr, "Invalid scrypt N parameter", ""},
      {"N text", [](json& d) { d["N"] = "1024"; }, nullptr, "Invalid scrypt N parameter", ""},
      {"N negative", [](json& d) { d["N"] = -1024; }, nullptr, "Invalid scrypt N parameter", ""},
      {"N before r", [](json& d) { d["N"] = 0; d["r"] = 0; }, nullptr,
       "Invalid scrypt N parameter", ""},
      {"r zero", [](json& d) { d["r"] = 0; }, nullptr, "Invalid scrypt r parameter", ""},
      {"p null", [](json& d) { d["p"] = nullptr; }, nullptr, "Invalid scrypt p parameter", ""},
      {"N not a power of two", [](json& d) { d["N"] = 1000; }, nullptr, scryptFailed, ""},
      {"N above memory limit", [](json& d) { d["N"] = 1u << 20; }, nullptr, scryptFailed, ""},
      {"N float huge", [](json& d) { d["N"] = 1e300; }, nullptr, "Invalid scrypt N parameter", ""},
      // Beyond scrypt's memory limit too, but named for the work: the bounds are checked first.
      {"N huge", [](json& d) { d["N"] = uint64_t{1} << 40; }, nullptr, kTooMuchWork, nullptr},
      {"N 2^30", [](json& d) { d["N"] = uint64_t{1} << 30; }, nullptr, kTooMuchWork, nullptr},
      {"r huge", [](json& d) { d["r"] = uint64_t{1} << 40; }, nullptr, kTooMuchWork, nullptr},
      {"p huge", [](json& d) { d["p"] = uint64_t{1} << 62; }, nullptr, kTooMuchWork, nullptr},
      // Within scrypt's memory limit, but days of work: passed over before any of it is done.
      {"work beyond the bound", [](json& d) { d["N"] = 16384; d["p"] = 400000; }, nullptr,
       kTooMuchWork, nullptr},
      {"product just beyond", [](json& d) { d["N"] = 65536; d["p"] = 129; }, nullptr,
       kTooMuchWork, nullptr},
      {"N beyond its bound", [](json& d) { d["N"] = 1u << 21; d["r"] = 1; }, nullptr,
       kTooMuchWork, nullptr},
      {"r beyond its bound", [](json& d) { d["r"] = 33; }, nullptr, kTooMuchWork, nullptr},
      {"p beyond its bound", [](json& d) { d["p"] = 1025; }, nullptr, kTooMuchWork, nullptr},
      {"salt missing", [](json& d) { d.erase("salt"); }, nullptr, noSalt, ""},
      {"salt number", [](json& d) { d["salt"] = 7; }, nullptr, noSalt, ""},
      {"salt not base64", [](json& d) { d["salt"] = "!!=="; }, nullptr, noSalt, ""},
      {"data missing", [](json& d) { d.erase("data"); }, nullptr, noData, ""},
      {"data object", [](json& d) { d["data"] = json::object(); }, nullptr, noData, ""},
      {"data truncated", [](json& d) { d["data"] = base64Encode(Bytes(10, 1)); }, nullptr,
       "Encrypted blob too small", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text ? c.text : "";
    // An empty std::function tests false, so cases that give a whole text skip this. The change is
    // made to a copy, which keeps one case's damage out of the next.
    if (c.change) {
      json doc = valid;
      c.change(doc);
      text = doc.dump();
    }
    const fs::path file = writeKeyText(keys(), text);
    ResticResult<MasterKey> r;
    ASSERT_NO_THROW(r = ResticKeyStore::tryUnlockKey(file.string(), "pw"));
    expectCorrupt(r, c.message, c.detail ? c.detail : file.string());
    // The only file in the folder, so its own error must come through unchanged and not turn into
    // the password error.
    ASSERT_NO_THROW(r = ResticKeyStore::unlockMasterKey(keysStr(), "pw"));
    expectCorrupt(r, c.message, c.detail ? c.detail : file.string());
    // Left in place, this file would be tried beside the next case's and change the folder's
    // answer.
    fs::remove(file);
  }
}

// A key file whose scrypt parameters keep it from being tried, beside the real one: the real
// one opens, and the other is named in a warning, whatever kept it out (absurd work, a cost far
// beyond the bounds, scrypt's memory limit, a cost scrypt refuses). Passed over, it never
// stands for the outcome while another file was tried, whichever is older; alone, its own
// error is the answer.
TEST_F(ResticKeyStoreTest, HostileKeyIsPassedOverAndTheOthersStillOpen) {
  struct Case {
    const char* name;
    uint64_t n, p;
    const char* alone;  // the error when it is the only key file
  };
  // 2^20 * 8 * 6 = 50,331,648 passes the bounds on work and fails later, since its table would
  // need 1 GiB. That is why its error differs from the two cases above it.
  const Case cases[] = {
      {"p = 400000", 16384, 400000, kTooMuchWork},
      {"N = 2^30", uint64_t{1} << 30, 1, kTooMuchWork},
      {"N beyond the memory limit", uint64_t{1} << 20, 6, "scrypt key derivation failed"},
      {"N not a power of two", 1000, 6, "scrypt key derivation failed"},
  };
  const MasterKey master = randomKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(keys());
    fs::create_directories(keys());
    json hostileDoc = buildDoc(master, "pw");
    // Changed after sealing, so the payload no longer fits the parameters. This does not matter
    // here, because the file is refused before its payload could be decrypted.
    hostileDoc["N"] = c.n;
    hostileDoc["p"] = c.p;
    const fs::path hostile = writeKeyText(keys(), hostileDoc.dump());
    const fs::path real = writeKeyText(keys(), buildDoc(master, "pw").dump());

    for (bool hostileNewer : {true, false}) {
      SCOPED_TRACE(hostileNewer ? "hostile key newer" : "hostile key older");
      const auto now = fs::file_time_type::clock::now();
      fs::last_write_time(hostile, hostileNewer ? now : now - std::chrono::hours(5));
      fs::last_write_time(real, hostileNewer ? now - std::chrono::hours(5) : now);

      testing::internal::CaptureStdout();
      auto opened = ResticKeyStore::unlockMasterKey(keysStr(), "pw");
      const std::string log = testing::internal::GetCapturedStdout();
      ASSERT_TRUE(opened.ok) << opened.error.message;
      expectSameKey(opened.value, master);
      // When the hostile file is the older one, the real key opens the folder first and the other
      // is not reached, so no warning can be expected.
      if (hostileNewer) {
        EXPECT_NE(log.find("[WARNING] tryUnlockKey: passing over key file '" + hostile.string() +
                           "'"),
                  std::string::npos)
            << log;
      }

      // A wrong password makes the search go through both files, so the hostile one is named in
      // the detail in either order.
      expectCorrupt(ResticKeyStore::unlockMasterKey(keysStr(), "wrong"), kWrongPassword,
                    "damaged key file: " + hostile.string());
    }

    fs::remove(real);
    // The two kinds of refusal differ in their detail: the path for too much work, nothing when
    // scrypt itself fails.
    const bool work = std::string(c.alone) == kTooMuchWork;
    expectCorrupt(ResticKeyStore::unlockMasterKey(keysStr(), "pw"), c.alone,
                  work ? hostile.string() : "");
  }
}

// With many key files, the one that opened the folder last goes first, even when it is the
// oldest; a password that another file opens then moves the memory to that file.
TEST_F(ResticKeyStoreTest, TheKeyThatOpenedLastIsTriedFirst) {
  const MasterKey master = randomKey();
  std::vector<fs::path> files;
  for (int i = 0; i < 8; ++i) {
    // Ages of 0 to 7 hours fix the order of trial as files[0] to files[7], and file i opens with
    // the password "pw" followed by i.
    files.push_back(writeKeyText(keys(), buildDoc(master, "pw" + std::to_string(i)).dump(),
                                 std::chrono::hours(i)));  // files[7] is the oldest
  }
  // The files tried by one unlock, in order.
  const auto attempts = [&](const std::string& password) {
    testing::internal::CaptureStdout();
    auto r = ResticKeyStore::unlockMasterKey(keysStr(), password);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.ok) << password << ": " << r.error.message;
    std::vector<std::string> tried;
    const std::string marker = "tryUnlockKey: attempting '";
    // Each round moves past the marker to the path, which ends at the next quote, and the search
    // resumes from there. A path holding an apostrophe would be cut short.
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at)) {
      at += marker.size();
      tried.push_back(log.substr(at, log.find('\'', at) - at));
    }
    return tried;
  };

  // Nothing is remembered for this folder yet, so the oldest file is reached last, after seven
  // that do not open.
  EXPECT_EQ(attempts("pw7").size(), 8u);
  EXPECT_EQ(attempts("pw7"), std::vector<std::string>{files[7].string()});
  const std::vector<std::string> other = attempts("pw3");
  // The remembered files[7] comes first, then files[0] to files[3] by age, which makes five
  // attempts.
  ASSERT_EQ(other.size(), 5u);
  EXPECT_EQ(other.front(), files[7].string());  // remembered, tried first, no longer right
  EXPECT_EQ(other.back(), files[3].string());
  EXPECT_EQ(attempts("pw3"), std::vector<std::string>{files[3].string()});
  // The memory is per folder: another folder's keys are tried in their own order.
  const fs::path elsewhere = dir_ / "other-keys";
  fs::create_directory(elsewhere);
  writeKeyText(elsewhere, buildDoc(master, "pw3").dump());
  // This success is remembered for the other folder. With a single memory for all folders, the
  // next unlock here would start from files[0] again and take four attempts.
  EXPECT_TRUE(ResticKeyStore::unlockMasterKey(elsewhere.string(), "pw3").ok);
  EXPECT_EQ(attempts("pw3"), std::vector<std::string>{files[3].string()});
}

TEST_F(ResticKeyStoreTest, UnreadableParameterIsReportedOutsideTheLog) {
  json doc = buildDoc(randomKey(), "pw");
  doc.erase("N");
  const fs::path file = writeKeyText(keys(), doc.dump());
  // Standard error is captured here, unlike in the tests that read the log from standard output.
  testing::internal::CaptureStderr();
  auto r = ResticKeyStore::tryUnlockKey(file.string(), "pw");
  const std::string err = testing::internal::GetCapturedStderr();
  expectCorrupt(r, "Invalid scrypt N parameter");
  EXPECT_NE(err.find("tryUnlockKey: failed to parse scrypt N parameter\n"), std::string::npos);
}

TEST_F(ResticKeyStoreTest, FloatingPointParameterIsTruncated) {
  const MasterKey master = randomKey();
  json doc = buildDoc(master, "pw");
  // The payload was sealed with N = 1024, so opening it proves that 1024.75 was cut to 1024.
  // Rounding up would give 1025, which is not a power of two.
  doc["N"] = 1024.75;
  auto r = ResticKeyStore::tryUnlockKey(writeKeyText(keys(), doc.dump()).string(), "pw");
  ASSERT_TRUE(r.ok) << r.error.message;
  expectSameKey(r.value, master);
}

TEST_F(ResticKeyStoreTest, PayloadMemberForms) {
  const Bytes a = randomBytes(32), b = randomBytes(32), a2 = randomBytes(32), b2 = randomBytes(32);
  const Bytes k = randomBytes(16), r = randomBytes(16);
  // The expected MAC key is the 16 bytes of k followed by the 16 of r. Joined the other way round,
  // it would have the right size and still be wrong.
  Bytes kr = k;
  kr.insert(kr.end(), r.begin(), r.end());
  const std::string A = base64Encode(a), B = base64Encode(b), A2 = base64Encode(a2),
                    B2 = base64Encode(b2);
  const json restic = {{"k", base64Encode(k)}, {"r", base64Encode(r)}};
  const char* sizes = "Unexpected master key sizes in decrypted payload";

  struct Case {
    const char* name;
    std::string payload;
    MasterKey expected;      // when `message` is null
    const char* message;
  };
  // A name pair counts only when both halves are there. In "half pair yields" masterKey has no MAC
  // beside it, so A2 is dropped and the key comes from encryption and mac. In "full pair wins"
  // both pairs are complete and masterKey with masterMac goes first. A MAC that is too short, or a
  // mac member of the wrong form, ends in the error about sizes.
  const Case cases[] = {
      {"restic form", json{{"encrypt", A}, {"mac", restic}}.dump(), {a, kr}, nullptr},
      {"camel case", json{{"masterKey", A}, {"masterMac", B}}.dump(), {a, b}, nullptr},
      {"undecodable first name skipped",
       json{{"masterkey", "!!!"}, {"masterKey", A}, {"mastermac", B}}.dump(), {a, b}, nullptr},
      {"full pair wins", json{{"masterKey", A2}, {"masterMac", B2}, {"encrypt", A}, {"mac", restic}}.dump(),
       {a2, b2}, nullptr},
      {"half pair yields", json{{"masterKey", A2}, {"encryption", A}, {"mac", restic}}.dump(),
       {a, kr}, nullptr},
      {"16-byte MAC", json{{"key", A}, {"mastermac", base64Encode(k)}}.dump(), {}, sizes},
      {"k not a string", json{{"encrypt", A}, {"mac", {{"k", 5}, {"r", base64Encode(r)}}}}.dump(),
       {}, sizes},
      {"r missing", json{{"encrypt", A}, {"mac", {{"k", base64Encode(k)}}}}.dump(), {}, sizes},
      {"mac a string", json{{"encrypt", A}, {"mac", "kr"}}.dump(), {}, sizes},
      {"array", "[1,2]", {}, sizes},
      {"not JSON", "{\"encrypt\":", {}, "Decrypted key payload is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload is sealed correctly whatever its text, so decryption succeeds and the outcome
    // depends on how the payload is read.
    const fs::path file = writeKeyText(keys(), docWithPayload("pw", c.payload).dump());
    ResticResult<MasterKey> result;
    // Members of an unexpected type make nlohmann::json throw on a plain conversion; that has to
    // arrive here as an error result.
    ASSERT_NO_THROW(result = ResticKeyStore::tryUnlockKey(file.string(), "pw"));
    if (c.message) {
      expectCorrupt(result, c.message);
    } else {
      ASSERT_TRUE(result.ok) << result.error.message;
      expectSameKey(result.value, c.expected);
    }
    fs::remove(file);
  }
}

}  // namespace
}  // namespace brimlow
