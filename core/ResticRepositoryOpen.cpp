// Opening a repository folder (keys, config, index) and creating a new one.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "core/BlobCrypto.h"
#include "core/CredentialFile.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/NumberText.h"
#include "core/RepositoryFileNames.h"
#include "core/ResticKeyStore.h"
#include "core/ResticRepository.h"
#include "platform/ProcessIdentity.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCategory = "ResticRepository";
constexpr int64_t kNewestSupportedVersion = 2;
constexpr const char* kDefaultChunkerPolynomial = "3abfc7bafe3629";
constexpr size_t kKeyBytes = 32;
constexpr size_t kRepositoryIdBytes = 32;
constexpr const char* kNotAFolder = "Repository path is not a folder";

// The absolute form of a path (platform::absolutePath); the path as given, folded the same way,
// when the current folder cannot be read.
fs::path fullPath(const std::string& path) {
  std::string absolute;
  if (platform::absolutePath(path, &absolute) == 0) return utf8ToWidePath(absolute);
  fs::path normal = utf8ToWidePath(path).lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// What the config's "version" member says.
struct ConfigVersion {
  enum Kind { None, Value, TooNew } kind = None;
  int32_t value = 0;
  std::string text;  // the member as written, for the refusal's detail
};

// A number counts with its fraction truncated; a text is read like the C library's text-to-integer
// conversion (white space, sign, digits, anything after them ignored). Values that are not
// positive, texts without digits and other types say nothing. A value above the newest format
// this code reads, however large, is reported as such rather than wrapped into range.
ConfigVersion readConfigVersion(const json& config) {
  ConfigVersion result;
  auto it = config.find("version");
  if (it == config.end()) return result;
  result.text = it->is_string() ? it->get<std::string>() : it->dump();

  std::optional<int64_t> value;
  bool huge = false;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) huge = true;
    else value = static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    value = it->get<int64_t>();
  } else if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    if (d >= 9.0e18) huge = true;
    else if (d > -9.0e18) value = static_cast<int64_t>(d);
  } else if (it->is_string()) {
    const LeadingNumber<int64_t> number = leadingNumber<int64_t>(it->get_ref<const std::string&>());
    if (number.status == LeadingNumber<int64_t>::OutOfRange) {
      huge = !number.negative;
    } else if (number.status == LeadingNumber<int64_t>::Value) {
      value = number.value;
    }
  }

  if (huge || (value && *value > kNewestSupportedVersion)) {
    result.kind = ConfigVersion::TooNew;
  } else if (value && *value > 0) {
    result.kind = ConfigVersion::Value;
    result.value = static_cast<int32_t>(*value);
  }
  return result;
}

// The chunker polynomial: hexadecimal digits (an "0x" prefix allowed, anything after the last
// digit ignored) or a number. Missing, unreadable, negative, out-of-range and zero values give
// nothing: chunking with such a polynomial would not cut the same chunks as other writers.
std::optional<uint64_t> readChunkerPolynomial(const json& config) {
  auto it = config.find("chunker_polynomial");
  if (it == config.end()) return std::nullopt;
  uint64_t value = 0;
  if (it->is_string()) {
    std::string_view text = skipCSpace(it->get_ref<const std::string&>());
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      text.remove_prefix(2);
    }
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || ptr == text.data()) return std::nullopt;
  } else if (it->is_number_unsigned()) {
    value = it->get<uint64_t>();
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    if (!(d >= 0.0) || d >= 18446744073709551616.0) return std::nullopt;
    value = static_cast<uint64_t>(d);
  } else {
    return std::nullopt;  // negative integers, and every other type
  }
  if (value == 0) return std::nullopt;
  return value;
}

// The JSON text inside a decrypted config: the reference client stores the bare text, other
// writers may use the payload envelope.
ResticResult<json> parseDecryptedConfig(const Bytes& plain, const std::string& configPath) {
  ResticResult<Bytes> text = decodeRepositoryJson(plain, "config");
  if (!text.ok) return text.error;
  return parseJsonResult(text.value, "Repository config is not valid JSON", configPath);
}

// The config document, plain or encrypted. A plain config is JSON text; an encrypted one starts
// with a random nonce, which begins with "{" or "[" now and then, so a text that looks like JSON
// but does not parse is tried as ciphertext before it is refused.
ResticResult<json> readConfigDocument(const Bytes& stored, const MasterKey& key,
                                      const std::string& configPath) {
  const bool looksPlain = !stored.empty() && (stored[0] == '{' || stored[0] == '[');
  if (looksPlain) {
    ResticResult<json> parsed =
        parseJsonResult(stored, "Repository config is not valid JSON", configPath);
    if (parsed.ok) return parsed;
    ResticResult<Bytes> plain = decryptResticBlob(stored, key);
    if (!plain.ok) return parsed.error;
    return parseDecryptedConfig(plain.value, configPath);
  }

  ResticResult<Bytes> plain = decryptResticBlob(stored, key);
  if (!plain.ok) {
    Logger::instance().log(kCategory, LogWarning, "open: failed to decrypt config - %s",
                           plain.error.message.c_str());
    return makeCorruptError("Failed to decrypt repository config", plain.error.message);
  }
  return parseDecryptedConfig(plain.value, configPath);
}

void clearLruCache(ResticRepository::LruCacheState& cache) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.entries.clear();
  cache.lru.clear();
  cache.total = 0;
}

struct MasterKeyWipe {
  MasterKey& key;
  ~MasterKeyWipe() { key.wipe(); }
};

VoidResult createRepository(const std::string& path, const std::string& password) {
  Logger::instance().log(kCategory, LogDebug, "initRepository: path='%s'", path.c_str());
  if (path.empty()) return ResticError(InvalidArgument, "Repository path is empty", "");
  if (password.empty()) return ResticError(MissingCredential, "Repository password is empty", "");

  const fs::path dir = utf8ToWidePath(path);
  const std::string absolute = pathToUtf8(fullPath(path));

  platform::FileSystem& files = platform::FileSystem::real();
  platform::FileStatus status;
  const int statusErr = files.stat(path, &status);
  if (statusErr != 0 && !platform::isNotFound(statusErr)) {
    return makeIoError("Failed to examine repository directory", absolute, statusErr);
  }
  if (statusErr == 0) {
    if (status.type() != platform::FileType::Folder) {
      return ResticError(IoError, kNotAFolder, absolute);
    }
    // Saved credentials may be placed in the folder before the repository is created in it;
    // anything else means the folder is in use.
    std::vector<platform::FolderEntry> entries;
    if (int err = files.listFolder(path, &entries); err != 0) {
      return makeIoError("Failed to list repository directory", absolute, err);
    }
    std::vector<std::string> others;
    for (platform::FolderEntry& entry : entries) {
      // A credential file is a regular file once links are followed.
      if (entry.type == platform::FileType::Symlink) {
        platform::FileStatus target;
        if (files.stat(pathToUtf8(dir / utf8ToWidePath(entry.name)), &target) == 0) {
          entry.type = target.type();
        }
      }
      if (!isCredentialFile(entry)) others.push_back(entry.name);
    }
    if (!others.empty()) {
      std::string detail = absolute + " (";
      for (size_t i = 0; i < others.size(); ++i) {
        if (i > 0) detail += ", ";
        detail += others[i];
      }
      detail += ")";
      return ResticError(IoError, "Repository directory is not empty", detail);
    }
  } else {
    // Every folder made here is the owner's alone, the missing parents included, as the
    // reference client makes them; an existing folder is used as it is.
    bool created = false;
    if (int err = files.createFolders(path, &created, platform::Sharing::Owner); err != 0) {
      return makeIoError("Failed to create repository directory", absolute, err);
    }
    if (!created) return ResticError(IoError, "Failed to create repository directory", absolute);
  }

  for (const std::string& folder : repositoryFolders(path)) {
    VoidResult made = ensureDirectory(folder);
    if (!made.ok) return made;
  }

  MasterKey masterKey;
  MasterKeyWipe wipeMaster{masterKey};
  masterKey.encryptionKey.resize(kKeyBytes);
  masterKey.macKey.resize(kKeyBytes);
  if (RAND_bytes(masterKey.encryptionKey.data(), static_cast<int>(kKeyBytes)) != 1 ||
      RAND_bytes(masterKey.macKey.data(), static_cast<int>(kKeyBytes)) != 1) {
    return ResticError(KeyGenerationFailed, "Failed to generate cryptographic keys", "");
  }

  // The creator names of the key file are informational only; they are a snapshot's names.
  const platform::ProcessIdentity creator =
      platform::processIdentity(platform::IdentityUse::Snapshot);
  ResticResult<json> keyFile = ResticKeyStore::buildKeyFile(
      masterKey, password, ScryptParams{}, creator.hostName, creator.userName);
  if (!keyFile.ok) return keyFile.error;
  const std::string keyText = keyFile.value.dump();
  const Bytes keyBytes(keyText.begin(), keyText.end());
  const std::string keyName = sha256Hex(keyBytes);
  if (keyName.empty()) return ResticError(InternalError, "Failed to hash restic key file", "");
  VoidResult wroteKey = writeFileAtomic(keyFilePath(path, keyName), keyBytes);
  if (!wroteKey.ok) return wroteKey;

  Bytes idBytes(kRepositoryIdBytes);
  if (RAND_bytes(idBytes.data(), static_cast<int>(idBytes.size())) != 1) {
    return ResticError(KeyGenerationFailed, "Failed to generate repository id", "");
  }
  const std::string repositoryId = toHex(idBytes);

  // Every other implementation of the format expects the config encrypted under the master key,
  // holding the bare JSON text: it must be readable before the reader knows the version, so it
  // never goes through the compressing envelope.
  const json config = {{"chunker_polynomial", kDefaultChunkerPolynomial},
                       {"compression", kCompressionAuto},
                       {"id", repositoryId},
                       {"version", 2}};
  const std::string configText = config.dump();
  ResticResult<Bytes> encryptedConfig =
      encryptResticBlob(Bytes(configText.begin(), configText.end()), masterKey);
  if (!encryptedConfig.ok) {
    return ResticError(InternalError, "Failed to encrypt repository config",
                       encryptedConfig.error.message);
  }
  VoidResult wroteConfig = writeFileAtomic(configFilePath(path), encryptedConfig.value);
  if (!wroteConfig.ok) return wroteConfig;

  Logger::instance().log(kCategory, LogInfo, "initRepository: initialized repo '%s' (id=%s)",
                         absolute.c_str(), repositoryId.c_str());
  return VoidResult::success();
}

}  // namespace

bool isCredentialFile(const platform::FolderEntry& entry) {
  if (entry.type != platform::FileType::Regular) return false;
  const std::string& name = entry.name;
  static constexpr std::string_view kSuffix = ".cred";
  return name.size() >= kSuffix.size() &&
         std::string_view(name).substr(name.size() - kSuffix.size()) == kSuffix;
}

VoidResult ResticRepository::initRepository(const std::string& path, const std::string& password) {
  try {
    return createRepository(path, password);
  } catch (const fs::filesystem_error& e) {
    return makeIoError("Failed to create repository", e.path1(), e.code().value());
  } catch (const json::exception& e) {
    return makeCorruptError("Failed to create repository", e.what());
  } catch (const std::exception& e) {
    return ResticError(InternalError, "Failed to create repository", e.what());
  }
}

VoidResult ResticRepository::openWithoutRecovery(const std::string& path,
                                                const std::string& password,
                                                UnlockMemory unlockMemory) {
  Logger& log = Logger::instance();
  try {
    log.log(kCategory, LogDebug, "open: repositoryPath='%s'", path.c_str());
    if (path.empty()) {
      log.log(kCategory, LogWarning, "open: repository path empty");
      return ResticError(InvalidArgument, "Repository path is empty", "");
    }

    platform::FileStatus info;
    if (const int err = files().stat(path, &info); err != 0) {
      if (platform::isNotFound(err)) {
        log.log(kCategory, LogWarning, "open: repository path '%s' does not exist", path.c_str());
        return ResticError(IoError, "Repository path not found", path);
      }
      return makeIoError("Failed to examine repository path", path, err);
    }
    // Said here rather than left to the key store, which would report a keys folder "not
    // found" inside a file. A link to a folder is a folder.
    if (info.type() != platform::FileType::Folder) {
      log.log(kCategory, LogWarning, "open: repository path '%s' is not a folder", path.c_str());
      return ResticError(IoError, kNotAFolder, path);
    }

    const fs::path root = fullPath(path);
    repositoryPath = pathToUtf8(root);
    snapshotsDir = snapshotsFolder(repositoryPath);
    dataDir = dataFolder(repositoryPath);
    keysDir = keysFolder(repositoryPath);
    configPath = configFilePath(repositoryPath);
    indexDir = indexFolder(repositoryPath);
    locksDir = locksFolder(repositoryPath);

    // A moved-from object has lost its mutex and caches; reopening it gives it new ones.
    if (!indexMutex_) indexMutex_ = std::make_unique<std::mutex>();
    {
      std::lock_guard<std::mutex> lock(*indexMutex_);
      blobIndex_.clear();
    }
    if (!packCache) packCache = std::make_shared<PackCacheState>();
    if (!blobCache) blobCache = std::make_shared<BlobCacheState>();
    if (!readCache) readCache = std::make_shared<ReadCacheState>();
    clearLruCache(*packCache);
    clearBlobCache();
    clearReadCache();
    chunkerPolynomial = 0;

    log.log(kCategory, LogDebug, "open: unlocking keys from '%s'", keysDir.c_str());
    ResticResult<MasterKey> unlocked =
        ResticKeyStore::unlockMasterKey(keysDir, password, &files(), unlockMemory);
    if (!unlocked.ok) {
      log.log(kCategory, LogWarning, "open: failed to unlock keys - code=%d message='%s'",
              unlocked.error.code, unlocked.error.message.c_str());
      return unlocked.error;
    }
    masterKey.wipe();
    masterKey = std::move(unlocked.value);
    unlocked.value.wipe();

    ResticResult<Bytes> stored = readFileBytes(configPath, &files());
    if (!stored.ok) {
      log.log(kCategory, LogWarning, "open: unable to open config '%s'", configPath.c_str());
      return stored.error;
    }
    log.log(kCategory, LogDebug, "open: reading repository config");

    // The owner's choice of who may read the repository, which every new file follows. A
    // config that cannot be examined leaves it private, the safe side.
    platform::FileStatus configInfo;
    sharing = files().stat(configPath, &configInfo) == 0 && (configInfo.permissions() & 0040) != 0
                  ? platform::Sharing::Group
                  : platform::Sharing::Owner;

    ResticResult<json> config = readConfigDocument(stored.value, masterKey, configPath);
    if (!config.ok) return config.error;
    if (!config.value.is_object()) {
      log.log(kCategory, LogWarning, "open: config JSON invalid");
      return makeCorruptError("Repository config is not JSON");
    }

    const ConfigVersion configVersion = readConfigVersion(config.value);
    if (configVersion.kind == ConfigVersion::TooNew) {
      log.log(kCategory, LogWarning, "open: unsupported repository version %s",
              configVersion.text.c_str());
      return makeCorruptError("Unsupported repository version", configVersion.text);
    }
    if (configVersion.kind == ConfigVersion::Value) version = configVersion.value;

    // Any other type is left alone: the mode only steers how new blobs are compressed, and an
    // unknown one counts as "auto" wherever it is used.
    if (auto it = config.value.find("compression");
        it != config.value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      compression = it->get<std::string>();
    }

    const std::optional<uint64_t> polynomial = readChunkerPolynomial(config.value);
    if (!polynomial) {
      log.log(kCategory, LogWarning, "open: invalid chunker_polynomial in config");
      return makeCorruptError("Invalid chunker polynomial");
    }
    chunkerPolynomial = *polynomial;
    log.log(kCategory, LogDebug, "open: chunkerPolynomial=0x%llx",
            static_cast<unsigned long long>(chunkerPolynomial));

    return loadIndexFiles();
  } catch (const fs::filesystem_error& e) {
    return makeIoError("Failed to open repository", e.path1(), e.code().value());
  } catch (const json::exception& e) {
    return makeCorruptError("Failed to open repository", e.what());
  } catch (const std::exception& e) {
    return ResticError(InternalError, "Failed to open repository", e.what());
  }
}

}  // namespace brimlow
