#include "core/ResticKeyStore.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <openssl/rand.h>

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/RepositoryFileNames.h"
#include "core/Scrypt.h"
#include "core/SecretWipe.h"
#include "platform/Time.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCategory = "ResticKeyStore";
constexpr size_t kSaltSize = 64;
constexpr size_t kDerivedSize = 64;
constexpr size_t kKeySize = 32;
constexpr size_t kHalfKeySize = 16;
constexpr const char* kWrongPassword = "The password does not open this repository";

// Overwrites every string inside a JSON value: decrypted payloads hold the master key in base64.
void wipeJsonStrings(json& value) {
  if (value.is_string()) {
    wipeSecret(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (json& element : value) wipeJsonStrings(element);
  }
}

// Wipes the listed buffers when the scope ends, whatever path it ends by.
class WipeGuard {
 public:
  explicit WipeGuard(std::initializer_list<Bytes*> buffers) : buffers_(buffers) {}
  ~WipeGuard() {
    for (Bytes* b : buffers_) wipeSecret(*b);
  }
  WipeGuard(const WipeGuard&) = delete;
  WipeGuard& operator=(const WipeGuard&) = delete;

 private:
  std::vector<Bytes*> buffers_;
};

// Reads "N", "r" or "p" as an unsigned 64-bit number, truncating a floating-point value. False
// for a missing member, a value of another type, or one no unsigned number can hold.
bool readScryptParameter(const json& doc, const char* name, uint64_t* out) {
  auto it = doc.find(name);
  if (it == doc.end()) return false;
  if (it->is_number_unsigned()) {
    *out = it->get<uint64_t>();
    return true;
  }
  if (it->is_number_integer()) {  // signed: only negative values come from the parser
    const int64_t v = it->get<int64_t>();
    if (v < 0) return false;
    *out = static_cast<uint64_t>(v);
    return true;
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (!(d >= 0.0) || d >= 18446744073709551616.0) return false;
    *out = static_cast<uint64_t>(d);
    return true;
  }
  return false;  // strings, null, objects, arrays, booleans
}

// The limits scrypt itself applies to memory, checked beforehand so that a hostile or damaged key
// file cannot make the derivation try to allocate an absurd amount. scrypt needs 128 * r bytes
// per block: N + 2 blocks for its table and p blocks for its lanes.
bool scryptParamsAcceptable(uint64_t n, uint64_t r, uint64_t p) {
  if (n < 2 || (n & (n - 1)) != 0 || r == 0 || p == 0) return false;
  if (r > kScryptMaxMemory / 128) return false;
  const uint64_t blocks = kScryptMaxMemory / (128 * r);
  return n <= blocks && p <= blocks && n + 2 + p <= blocks;
}

// Within the bounds of work a key file may ask for (see ResticKeyStore.h). Each parameter is
// bounded before the product is taken, so the product cannot overflow.
bool scryptWorkAcceptable(uint64_t n, uint64_t r, uint64_t p) {
  return n <= kScryptMaxN && r <= kScryptMaxR && p <= kScryptMaxP &&
         n * r * p <= kScryptMaxWork;
}

// 64 scrypt bytes: the first 32 become the payload's encryption key, the rest its MAC key.
bool derivePayloadKey(const std::string& password, const Bytes& salt, uint64_t n, uint64_t r,
                      uint64_t p, UnlockMemory memory, MasterKey* out) {
  if (!scryptParamsAcceptable(n, r, p)) return false;
  Bytes derived(kDerivedSize);
  WipeGuard wipe{&derived};
  // Unlocking is part of every open, and the task service opens the repository for every
  // listing, job and mount: its memory is bounded by a share of one lane's full table (see
  // UnlockMemory) plus a MiB of working state. Within it the lanes keep part of their tables
  // and run several at once, on threads of their own and mixed together on one thread, so that
  // p lanes need not cost p times one.
  const uint64_t table = 128 * r * n;
  const uint64_t workingMemory =
      (memory == UnlockMemory::Ample ? table / 4 * 5 : table / 4 * 3) + 1048576;
  if (!deriveScryptKey(reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                       salt.data(), salt.size(), n, r, p, kScryptMaxMemory, derived.data(),
                       derived.size(), workingMemory)) {
    return false;
  }
  out->encryptionKey.assign(derived.begin(), derived.begin() + kKeySize);
  out->macKey.assign(derived.begin() + kKeySize, derived.end());
  return true;
}

// The text put into the informational names of a key file: valid UTF-8, never empty.
std::string informationalName(const std::string& name) {
  if (name.empty()) return "unknown";
  return wideToUtf8(utf8ToWide(name));
}

ResticResult<MasterKey> extractMasterKey(const json& payload) {
  Bytes encryptionKey =
      decodeFirstBase64Field(payload, {"masterkey", "masterKey", "master_key", "key"});
  Bytes macKey = decodeFirstBase64Field(payload, {"mastermac", "masterMac", "master_mac"});
  WipeGuard wipeCandidates{&encryptionKey, &macKey};

  if (encryptionKey.size() != kKeySize || macKey.size() != kKeySize) {
    // The restic form: "encrypt" and a "mac" object holding the two 16-byte halves.
    Bytes encrypt = decodeFirstBase64Field(payload, {"encrypt", "encryption"});
    Bytes k, r;
    WipeGuard wipeAlternative{&encrypt, &k, &r};
    if (encrypt.size() == kKeySize && payload.is_object()) {
      auto mac = payload.find("mac");
      if (mac != payload.end() && mac->is_object()) {
        k = decodeFirstBase64Field(*mac, {"k"});
        r = decodeFirstBase64Field(*mac, {"r"});
        if (k.size() == kHalfKeySize && r.size() == kHalfKeySize) {
          wipeSecret(encryptionKey);
          wipeSecret(macKey);
          encryptionKey = encrypt;
          macKey = k;
          macKey.insert(macKey.end(), r.begin(), r.end());
        }
      }
    }
  }

  if (encryptionKey.size() != kKeySize || macKey.size() != kKeySize) {
    return makeCorruptError("Unexpected master key sizes in decrypted payload");
  }
  MasterKey key;
  key.encryptionKey = encryptionKey;
  key.macKey = macKey;
  return ResticResult<MasterKey>::success(std::move(key));
}

// `passedOver` is set when the file was not tried for its scrypt parameters.
ResticResult<MasterKey> unlockKeyFile(const std::string& path, const std::string& password,
                                      bool* passedOver, platform::FileSystem* fs,
                                      UnlockMemory memory) {
  Logger::instance().log(kCategory, LogDebug, "tryUnlockKey: attempting '%s'", path.c_str());

  ResticResult<json> read = readKeyFileJson(path, fs);
  if (!read.ok) return read.error;
  const json& doc = read.value;
  if (!doc.is_object()) return makeCorruptError("Restic key file is not a JSON object", path);

  std::string kdf;
  if (auto it = doc.find("kdf"); it != doc.end()) {
    if (!it->is_string()) {
      return makeCorruptError("Unsupported key derivation function",
                              it->dump(-1, ' ', false, json::error_handler_t::replace));
    }
    kdf = it->get<std::string>();
  }
  if (kdf != "scrypt") return makeCorruptError("Unsupported key derivation function", kdf);

  uint64_t n = 0, r = 0, p = 0;
  // A parameter that cannot be read stays 0 and is refused just below; the line only helps
  // someone debugging a damaged key file and stays out of the log.
  if (!readScryptParameter(doc, "N", &n)) {
    std::fputs("tryUnlockKey: failed to parse scrypt N parameter\n", stderr);
  }
  if (!readScryptParameter(doc, "r", &r)) {
    std::fputs("tryUnlockKey: failed to parse scrypt r parameter\n", stderr);
  }
  if (!readScryptParameter(doc, "p", &p)) {
    std::fputs("tryUnlockKey: failed to parse scrypt p parameter\n", stderr);
  }
  if (n == 0) return makeCorruptError("Invalid scrypt N parameter");
  if (r == 0) return makeCorruptError("Invalid scrypt r parameter");
  if (p == 0) return makeCorruptError("Invalid scrypt p parameter");

  const Bytes salt = decodeFirstBase64Field(doc, {"salt"});
  if (salt.empty()) return makeCorruptError("Missing salt in restic key file");
  const Bytes data = decodeFirstBase64Field(doc, {"data"});
  if (data.empty()) return makeCorruptError("Missing encrypted key payload");

  // A key file is tried only with parameters scrypt accepts within its memory limit and within
  // the bounds of work: the work bounds come first, so that a power of two far beyond them is
  // named for the work it asks rather than for the memory. Every file passed over is named in a
  // warning, or a user with a damaged key file would never learn why it does not open.
  const bool wellFormed = n >= 2 && (n & (n - 1)) == 0;
  const bool tooMuchWork = wellFormed && !scryptWorkAcceptable(n, r, p);
  if (tooMuchWork || !scryptParamsAcceptable(n, r, p)) {
    Logger::instance().log(kCategory, LogWarning,
                           "tryUnlockKey: passing over key file '%s': its scrypt parameters "
                           "(N=%llu r=%llu p=%llu) %s",
                           path.c_str(), static_cast<unsigned long long>(n),
                           static_cast<unsigned long long>(r), static_cast<unsigned long long>(p),
                           tooMuchWork ? "ask for more work than any key file needs"
                                       : "are not ones scrypt accepts within its memory limit");
    *passedOver = true;
    if (tooMuchWork) return makeCorruptError("Key file asks for too much scrypt work", path);
    return makeCorruptError("scrypt key derivation failed");
  }

  MasterKey payloadKey;
  struct KeyWipe {
    MasterKey& key;
    ~KeyWipe() { key.wipe(); }
  } wipeKey{payloadKey};
  if (!derivePayloadKey(password, salt, n, r, p, memory, &payloadKey)) {
    return makeCorruptError("scrypt key derivation failed");
  }

  ResticResult<Bytes> plain = decryptResticBlob(data, payloadKey);
  if (!plain.ok) {
    // The payload is sealed under the key derived from the password: a tag that does not match
    // means, all but always, another password.
    if (plain.error.unauthentic()) {
      return withCategory(makeCorruptError(kWrongPassword), ErrorCategory::Unauthentic);
    }
    return plain.error;
  }
  WipeGuard wipePlain{&plain.value};

  json payload = json::parse(plain.value.begin(), plain.value.end(), nullptr, false, false);
  if (payload.is_discarded()) return makeCorruptError("Decrypted key payload is not JSON");
  ResticResult<MasterKey> key = extractMasterKey(payload);
  wipeJsonStrings(payload);
  return key;
}

// One key file, with every library error kept inside the result.
ResticResult<MasterKey> tryKeyFile(const std::string& path, const std::string& password,
                                   bool* passedOver, platform::FileSystem* fs = nullptr,
                                   UnlockMemory memory = UnlockMemory::Compact) {
  *passedOver = false;
  // Every member type is checked before use; this only keeps an unforeseen library error
  // inside the result.
  try {
    return unlockKeyFile(path, password, passedOver, fs, memory);
  } catch (const json::exception& e) {
    return makeCorruptError("Malformed restic key file", path + ": " + e.what());
  } catch (const std::exception& e) {
    return ResticError(InternalError, "Failed to unlock restic key file", path + ": " + e.what());
  }
}

// A key file that failed for another reason than the password: the user may be looking for the
// one that opens, and only the log can say that this one never will.
void warnDamagedKeyFile(const std::string& path, const ResticError& error) {
  const bool detailed = !error.detail.empty() && error.detail != path;
  Logger::instance().log(kCategory, LogWarning, "unlockMasterKey: damaged key file '%s' - %s%s%s",
                         path.c_str(), error.message.c_str(), detailed ? ": " : "",
                         detailed ? error.detail.c_str() : "");
}

// Per keys folder, the key file that opened it last in this process. A repository with many
// key files then costs one derivation per open instead of one per file tried before the right
// one. Only paths are kept (they are no secret: key files are named by their hash).
class OpenedKeyMemory {
 public:
  std::string recall(const std::string& keysDir) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = opened_.find(keysDir);
    return it == opened_.end() ? std::string() : it->second;
  }
  void remember(const std::string& keysDir, const std::string& keyFile) {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_[keysDir] = keyFile;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> opened_;
};

OpenedKeyMemory& openedKeys() {
  static OpenedKeyMemory* memory = new OpenedKeyMemory();  // never destroyed: used at exit too
  return *memory;
}

ResticResult<MasterKey> unlockFromFolder(const std::string& keysDir, const std::string& password,
                                         platform::FileSystem& files, UnlockMemory memory) {
  platform::FileStatus folder;
  const int statError = files.stat(keysDir, &folder);
  if (platform::isNotFound(statError) ||
      (statError == 0 && folder.type() != platform::FileType::Folder)) {
    return makeCorruptError("Restic keys directory not found", keysDir);
  }
  if (statError != 0) {
    return makeIoError("Failed to examine restic keys directory", keysDir, statError);
  }

  // A dangling link, or an entry removed meanwhile, is simply not a key file (the listing
  // leaves both out of the regular files).
  ResticResult<std::vector<ListedFile>> listed =
      listRegularFiles(keysDir, "Failed to list restic keys directory", &files);
  if (!listed.ok) return listed.error;
  struct KeyFile {
    int64_t modified;  // file time, read once before sorting
    std::string path;
  };
  std::vector<KeyFile> keyFiles;
  for (ListedFile& file : listed.value) {
    // Interrupted atomic writes leave temporary files here; they are never key files.
    if (isAtomicTempName(file.name)) continue;
    platform::FileStatus info;
    if (const int err = files.stat(file.path, &info); err != 0) {
      return makeIoError("Failed to read restic key file time", file.path, err);
    }
    keyFiles.push_back({info.lastWriteTime, std::move(file.path)});
  }
  if (keyFiles.empty()) return makeCorruptError("No key files present in repository");
  std::sort(keyFiles.begin(), keyFiles.end(),
            [](const KeyFile& a, const KeyFile& b) { return a.modified > b.modified; });

  std::vector<std::string> paths;
  paths.reserve(keyFiles.size());
  for (KeyFile& file : keyFiles) paths.push_back(std::move(file.path));
  // The order of trying: newest first, but the file that opened last time before all others.
  // The error reported when all fail is still the oldest file's, as in newest-first order.
  std::vector<size_t> order(paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::string remembered = openedKeys().recall(keysDir);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!remembered.empty() && paths[i] == remembered) {
      std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i),
                  order.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      break;
    }
  }

  ResticError oldestTried, oldestPassedOver;
  size_t oldestTriedAt = 0, oldestPassedOverAt = 0;
  bool anyTried = false, anyPassedOver = false;
  bool passwordRefused = false;
  std::string damaged;  // the files that failed for another reason than the password
  size_t damagedCount = 0;
  for (size_t index : order) {
    bool passedOver = false;
    ResticResult<MasterKey> key =
        tryKeyFile(paths[index], password, &passedOver, &files, memory);
    if (key.ok) {
      openedKeys().remember(keysDir, paths[index]);
      return key;
    }
    if (key.error.unauthentic()) {
      passwordRefused = true;
    } else {
      // A file passed over for its parameters was named in a warning already.
      if (!passedOver) warnDamagedKeyFile(paths[index], key.error);
      damaged += (damagedCount++ == 0 ? "" : ", ") + paths[index];
    }
    if (passedOver) {
      if (!anyPassedOver || index > oldestPassedOverAt) {
        oldestPassedOver = std::move(key.error);
        oldestPassedOverAt = index;
        anyPassedOver = true;
      }
    } else if (!anyTried || index > oldestTriedAt) {
      oldestTried = std::move(key.error);
      oldestTriedAt = index;
      anyTried = true;
    }
  }
  // A file that the password does not open tells the user what to do about it, whatever the
  // damaged files beside it say; they are named in the detail.
  if (passwordRefused) {
    std::string detail;
    if (damagedCount > 0) {
      detail = (damagedCount == 1 ? "damaged key file: " : "damaged key files: ") + damaged;
    }
    return withCategory(makeCorruptError(kWrongPassword, detail), ErrorCategory::Unauthentic);
  }
  ResticError last = anyTried ? std::move(oldestTried) : std::move(oldestPassedOver);
  if (last.message.empty()) return makeCorruptError("Failed to unlock any restic key file");
  return last;
}

}  // namespace

ResticResult<json> readKeyFileJson(const std::string& path, platform::FileSystem* fs) {
  ResticResult<Bytes> stored = readFileBytes(path, fs);
  if (!stored.ok) {
    return makeCorruptError(stored.error.openFailed()
                                ? "Failed to open restic key file"
                                : "Failed to read restic key file",
                            path);
  }
  json doc = json::parse(stored.value.begin(), stored.value.end(), nullptr, false, false);
  if (doc.is_discarded()) return makeCorruptError("Restic key file is not valid JSON", path);
  return doc;
}

Bytes decodeFirstBase64Field(const json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return {};
  for (std::string_view name : names) {
    auto it = value.find(std::string(name));
    if (it == value.end() || !it->is_string()) continue;
    Bytes decoded = base64Decode(it->get_ref<const std::string&>());
    if (!decoded.empty()) return decoded;
  }
  return {};
}

ResticResult<MasterKey> ResticKeyStore::tryUnlockKey(const std::string& keyFilePath,
                                                     const std::string& password) {
  bool passedOver = false;
  return tryKeyFile(keyFilePath, password, &passedOver);
}

ResticResult<MasterKey> ResticKeyStore::unlockMasterKey(const std::string& keysDir,
                                                        const std::string& password,
                                                        platform::FileSystem* fs,
                                                        UnlockMemory memory) {
  try {
    return unlockFromFolder(keysDir, password, fs ? *fs : platform::FileSystem::real(), memory);
  } catch (const fs::filesystem_error& e) {
    return makeIoError("Failed to examine restic keys directory", e.path1(), e.code().value());
  } catch (const std::exception& e) {
    return ResticError(InternalError, "Failed to unlock restic keys", keysDir + ": " + e.what());
  }
}

ResticResult<json> ResticKeyStore::buildKeyFile(const MasterKey& masterKey,
                                                const std::string& password,
                                                const ScryptParams& params,
                                                const std::string& hostname,
                                                const std::string& username) {
  if (masterKey.encryptionKey.size() != kKeySize || masterKey.macKey.size() != kKeySize) {
    return ResticError(InvalidArgument, "Invalid master key sizes for key file", "");
  }
  try {
    Bytes salt(kSaltSize);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
      return ResticError(KeyGenerationFailed, "Failed to generate scrypt salt", "");
    }

    MasterKey payloadKey;
    struct KeyWipe {
      MasterKey& key;
      ~KeyWipe() { key.wipe(); }
    } wipeKey{payloadKey};
    if (!derivePayloadKey(password, salt, params.n, params.r, params.p, UnlockMemory::Compact,
                          &payloadKey)) {
      return ResticError(KeyGenerationFailed, "scrypt key derivation failed", "");
    }

    Bytes k(masterKey.macKey.begin(), masterKey.macKey.begin() + kHalfKeySize);
    Bytes r(masterKey.macKey.begin() + kHalfKeySize, masterKey.macKey.end());
    Bytes plain;
    WipeGuard wipe{&k, &r, &plain};
    {
      // Assigned member by member so the key texts are moved in, not copied (copies would
      // escape the wipe below).
      json payload = json::object();
      payload["encrypt"] = base64Encode(masterKey.encryptionKey);
      payload["mac"]["k"] = base64Encode(k);
      payload["mac"]["r"] = base64Encode(r);
      std::string text = payload.dump();
      plain.assign(text.begin(), text.end());
      wipeSecret(text);
      wipeJsonStrings(payload);
    }

    ResticResult<Bytes> encrypted = encryptResticBlob(plain, payloadKey);
    if (!encrypted.ok) return encrypted.error;

    json doc = json::object();
    doc["created"] = nowUtcTimestamp();
    doc["username"] = informationalName(username);
    doc["hostname"] = informationalName(hostname);
    doc["kdf"] = "scrypt";
    doc["N"] = params.n;
    doc["r"] = params.r;
    doc["p"] = params.p;
    doc["salt"] = base64Encode(salt);
    doc["data"] = base64Encode(encrypted.value);
    return doc;
  } catch (const std::exception& e) {
    return ResticError(InternalError, "Failed to build restic key file", e.what());
  }
}

}  // namespace brimlow
