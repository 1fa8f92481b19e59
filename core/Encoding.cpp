#include "core/Encoding.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "platform/System.h"
#include "platform/Time.h"

namespace brimlow {

// --- hashing and hex --------------------------------------------------------------------------

namespace {

// SHA-256 fetched from the provider once for the process. Passing EVP_sha256() to every
// digest makes OpenSSL look the implementation up again each time (a locked search of its
// method store), which costs more than hashing a tree node or a small blob.
const EVP_MD* sha256Method() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

bool sha256Into(std::span<const ByteSpan> parts, uint8_t* digest) {
  // One context per thread, kept: a fresh one for every digest was an allocation and a free
  // around hashing a tree node or a small blob, which is most of what there is to hash.
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context kept;
  EVP_MD_CTX* ctx = kept.ctx;
  if (!ctx) {
    std::fputs("FATAL: EVP_MD_CTX_new failed in sha256Bytes\n", stderr);
    return false;
  }
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, sha256Method(), nullptr) == 1;
  for (size_t i = 0; ok && i < parts.size(); ++i) {
    ok = EVP_DigestUpdate(ctx, parts[i].data(), parts[i].size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 32;
  if (!ok) {
    std::fputs("FATAL: EVP digest operation failed in sha256Bytes\n", stderr);
    return false;
  }
  return true;
}

Bytes sha256Bytes(std::span<const ByteSpan> parts) {
  Bytes digest(32);
  if (!sha256Into(parts, digest.data())) return {};
  return digest;
}

Bytes sha256Bytes(const uint8_t* data, size_t size) {
  const ByteSpan part(data, size);
  return sha256Bytes(std::span<const ByteSpan>(&part, 1));
}

Bytes sha256Bytes(const Bytes& data) { return sha256Bytes(data.data(), data.size()); }

std::string toHex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

std::string toHex(const Bytes& data) { return toHex(data.data(), data.size()); }

std::string sha256Hex(const uint8_t* data, size_t size) { return toHex(sha256Bytes(data, size)); }

std::string sha256Hex(const Bytes& data) { return sha256Hex(data.data(), data.size()); }

Bytes sha256HexBytes(const Bytes& data) {
  std::string hex = sha256Hex(data);
  return Bytes(hex.begin(), hex.end());
}

bool hashMatches(std::string_view expectedHex, const Bytes& data) {
  std::string actual = sha256Hex(data);
  return !actual.empty() && actual == expectedHex;
}

bool hashMatches(const Bytes& expectedHex, const Bytes& data) {
  return hashMatches(
      std::string_view(reinterpret_cast<const char*>(expectedHex.data()), expectedHex.size()), data);
}

namespace {
// Each byte's value as a hex digit, or 0xff: ids are decoded by the tens of thousands whenever
// an index is loaded or written, and a digit's range tests cost a mispredicted branch or two
// per character of random hex.
struct HexTable {
  uint8_t value[256];
  constexpr HexTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = 0xff;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<uint8_t>(c - 'A' + 10);
  }
};
constexpr HexTable kHexTable;

// The same for the lowercase digits an object id is written with: 0 for those, 1 otherwise.
struct LowerHexTable {
  uint8_t other[256];
  constexpr LowerHexTable() : other() {
    for (int c = 0; c < 256; ++c) {
      other[c] = ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) ? 0 : 1;
    }
  }
};
constexpr LowerHexTable kLowerHexTable;

uint8_t hexDigit(char c) { return kHexTable.value[static_cast<unsigned char>(c)]; }
}  // namespace

bool fromHex(std::string_view hex, uint8_t* out, size_t size) {
  if (hex.size() != 2 * size) return false;
  // Every digit is decoded before any is judged: one test at the end instead of a branch each.
  uint8_t invalid = 0;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t hi = hexDigit(hex[2 * i]);
    const uint8_t lo = hexDigit(hex[2 * i + 1]);
    invalid |= static_cast<uint8_t>((hi | lo) & 0xf0);
    out[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0f));
  }
  return invalid == 0;
}

bool fromHex(std::string_view hex, Bytes* out) {
  if (hex.size() % 2 != 0) return false;
  Bytes bytes(hex.size() / 2);
  if (!fromHex(hex, bytes.data(), bytes.size())) return false;
  *out = std::move(bytes);
  return true;
}

bool isObjectId(std::string_view text) {
  if (text.size() != 64) return false;
  uint8_t other = 0;
  for (char c : text) other |= kLowerHexTable.other[static_cast<unsigned char>(c)];
  return other == 0;
}

// --- Base64 -----------------------------------------------------------------------------------

namespace {
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(const Bytes& data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += kBase64Alphabet[v >> 6 & 63];
    out += kBase64Alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Bytes base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int pending = 0;
  for (unsigned char c : text) {
    int v = base64Value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (pending + 6 < 8) {
      pending += 6;
    } else {
      out.push_back(static_cast<uint8_t>(acc >> (pending - 2)));
      pending -= 2;
    }
    acc &= (1u << pending) - 1;  // keep only the bits not yet emitted
  }
  return out;
}

// --- text -------------------------------------------------------------------------------------

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> splitString(std::string_view text, char delimiter) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

namespace {
bool isWideSpace(char16_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}
}  // namespace

std::u16string trimWide(const std::u16string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isWideSpace(text[begin])) ++begin;
  while (end > begin && isWideSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

char16_t lowerCodeUnit(char16_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 0x20) : c;
  if ((c >= 0xc0 && c <= 0xde && c != 0xd7) || (c >= 0x391 && c <= 0x3ab && c != 0x3a2) ||
      (c >= 0x410 && c <= 0x42f)) {
    return static_cast<char16_t>(c + 0x20);
  }
  if (c >= 0x400 && c <= 0x40f) return static_cast<char16_t>(c + 0x50);
  // Latin Extended-A pairs: upper case at the even (or, past U+0138, odd) position.
  if (c >= 0x100 && c <= 0x137 && c != 0x130) return (c % 2 == 0) ? static_cast<char16_t>(c + 1) : c;
  if (c >= 0x139 && c <= 0x148) return (c % 2 == 1) ? static_cast<char16_t>(c + 1) : c;
  if (c >= 0x14a && c <= 0x177) return (c % 2 == 0) ? static_cast<char16_t>(c + 1) : c;
  if (c == 0x178) return 0xff;
  if (c >= 0x179 && c <= 0x17e) return (c % 2 == 1) ? static_cast<char16_t>(c + 1) : c;
  // Cyrillic supplement pairs (U+0460..U+04FF, even upper case), skipping the lone letters.
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48a && c <= 0x4bf)) return (c % 2 == 0) ? static_cast<char16_t>(c + 1) : c;
  return c;
}

std::string getEnvString(const std::string& name) {
  return platform::environmentValue(name).value_or("");
}

// --- conversions ------------------------------------------------------------------------------

std::u16string utf8ToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    // Decode one sequence; an invalid one is replaced by U+FFFD and decoding resumes after its
    // longest valid prefix (at least one byte), as Unicode recommends.
    int len = 0;
    uint32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      cp = b & 0x0f;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      cp = b & 0x07;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      out += u'\xfffd';
      ++i;
      continue;
    }
    size_t j = 1;
    bool valid = true;
    for (; j < static_cast<size_t>(len); ++j) {
      if (i + j >= n) {
        valid = false;
        break;
      }
      unsigned char c = s[i + j];
      unsigned char l = j == 1 ? lo : 0x80;
      unsigned char h = j == 1 ? hi : 0xbf;
      if (c < l || c > h) {
        valid = false;
        break;
      }
      cp = cp << 6 | (c & 0x3f);
    }
    if (!valid) {
      out += u'\xfffd';
      i += j;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xd800 + (cp >> 10));
      out += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += static_cast<size_t>(len);
  }
  return out;
}

namespace {
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string wideToUtf8(const char16_t* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
      appendUtf8(out, 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00));
      ++i;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      appendUtf8(out, 0xfffd);
    } else {
      appendUtf8(out, c);
    }
  }
  return out;
}
}  // namespace

std::string wideToUtf8(const char16_t* text) {
  if (!text) return "";
  return wideToUtf8(text, std::char_traits<char16_t>::length(text));
}

std::string wideToUtf8(const std::u16string& text) { return wideToUtf8(text.data(), text.size()); }

std::filesystem::path utf8ToWidePath(const std::string& text) { return std::filesystem::path(text); }

std::string pathToUtf8(const std::filesystem::path& path) { return path.native(); }

std::string pathFilenameToUtf8(const std::filesystem::path& path) {
  // The text after the last separator, without making the filename's path: a listing asks this
  // of every entry. A path ending in a separator (or without one) is left to the library.
  const std::string& text = path.native();
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash + 1 == text.size()) return path.filename().native();
  return text.substr(slash + 1);
}

Bytes encodeUint32LE(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// --- snapshot paths and tree nodes ------------------------------------------------------------

std::string normalizeSnapshotPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  // A backslash is an ordinary name character on this platform (listings show such names), so
  // it is not taken for a separator: a path the listing produced must address the same file.
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.empty() || out == ".") return "/";
  if (out.front() != '/') out.insert(out.begin(), '/');
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string joinSnapshotPath(std::string_view folder, std::string_view name) {
  std::string out;
  if (!folder.empty() && folder != "/") out.append(folder);
  out.push_back('/');
  out.append(name);
  return out;
}

std::u16string normalizeFilterPath(const std::u16string& path) {
  std::u16string out = trimWide(path);
  for (char16_t& c : out) {
    c = c == u'\\' ? u'/' : lowerCodeUnit(c);
  }
  return out;
}

std::string nodeTimeString(const nlohmann::json& node) {
  auto it = node.find("mtime");
  if (it != node.end()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (!s.empty()) return s;
  }
  it = node.find("time");
  if (it != node.end()) return it->get<std::string>();
  return "";
}

// --- time stamps ------------------------------------------------------------------------------

std::string nowUtcTimestamp() { return platform::formatRfc3339(platform::unixTicksNow(), 0, 3); }

std::string unixTicksToLocalRfc3339(int64_t unixTicks) {
  return platform::formatLocalRfc3339(unixTicks);
}

std::string nowLocalRfc3339() {
  // Microsecond resolution written as seven digits: the last one is always 0.
  int64_t t = platform::unixTicksNow();
  return unixTicksToLocalRfc3339(t / 10 * 10);
}

std::string fileTimeToRfc3339(int64_t fileTime) {
  return unixTicksToLocalRfc3339(fileTime - platform::kFileTimeUnixEpoch);
}

}  // namespace brimlow
