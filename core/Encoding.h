#pragma once
// Small stateless helpers the whole engine shares: SHA-256 and hex for object ids, Base64, the
// time-stamp forms written into repository documents, UTF-8/UTF-16 conversions, paths, and the
// canonical form of paths inside a snapshot. None of them fails loudly; each documents what it
// returns instead. All are safe to call from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/Bytes.h"

namespace brimlow {

// --- hashing and hex --------------------------------------------------------------------------

// The 32-byte SHA-256 digest, or an empty vector (with a line on stderr) when the digest could
// not be computed.
Bytes sha256Bytes(const Bytes& data);
Bytes sha256Bytes(const uint8_t* data, size_t size);
// The digest of the parts one after another, as if they were one buffer.
Bytes sha256Bytes(std::span<const ByteSpan> parts);
// The same into `digest` (32 bytes), without allocating; false (with the line on stderr) when
// the digest could not be computed.
bool sha256Into(std::span<const ByteSpan> parts, uint8_t* digest);
// Two lowercase digits per byte, high nibble first.
std::string toHex(const Bytes& data);
std::string toHex(const uint8_t* data, size_t size);
// toHex(sha256Bytes(data)) as ASCII bytes; empty when hashing failed.
Bytes sha256HexBytes(const Bytes& data);
// The lowercase hex SHA-256 of `data` as text; empty when hashing failed.
std::string sha256Hex(const Bytes& data);
std::string sha256Hex(const uint8_t* data, size_t size);
// True exactly when sha256HexBytes(data) equals `expectedHex` byte for byte (no case folding).
bool hashMatches(const Bytes& expectedHex, const Bytes& data);
bool hashMatches(std::string_view expectedHex, const Bytes& data);
// Parses hex digits (either case) into bytes; false on an odd length or a non-hex character.
bool fromHex(std::string_view hex, Bytes* out);
// The same into `size` bytes at `out`, without allocating; false unless `hex` holds exactly
// 2 * size hex digits (`out` is then left partly written).
bool fromHex(std::string_view hex, uint8_t* out, size_t size);
// True for the 64 lowercase hex characters of an object id: the only names the engine reads
// from index/, snapshots/ and locks/, and the only snapshot ids it builds paths from.
bool isObjectId(std::string_view text);

// --- Base64 -----------------------------------------------------------------------------------

// Standard alphabet, padded with '=', no line breaks.
std::string base64Encode(const Bytes& data);
// Lenient: every byte outside the alphabet (padding, spaces, '-', '_') is skipped, and bits
// left over at the end are dropped. Never fails.
Bytes base64Decode(std::string_view text);

// --- text -------------------------------------------------------------------------------------

// A-Z become a-z; every other byte stays.
std::string toLowerAscii(std::string_view text);
// The pieces between delimiters, empty pieces dropped.
std::vector<std::string> splitString(std::string_view text, char delimiter);
// Leading and trailing Unicode white space removed.
std::u16string trimWide(const std::u16string& text);
// Lower case of one UTF-16 code unit, the same on every machine whatever its locale (Latin,
// Greek and Cyrillic letters; others are returned unchanged).
char16_t lowerCodeUnit(char16_t c);
// The variable's value, or "" when it is not set.
std::string getEnvString(const std::string& name);

// --- conversions ------------------------------------------------------------------------------

// Each invalid UTF-8 sequence becomes U+FFFD.
std::u16string utf8ToWide(std::string_view text);
// Unpaired surrogates become U+FFFD; a null pointer gives "".
std::string wideToUtf8(const char16_t* text);
std::string wideToUtf8(const std::u16string& text);
// Paths carry the file system's own bytes: on this platform a file name is a byte string, and
// a name that is not UTF-8 must still reach the same file. So these conversions keep bytes.
std::filesystem::path utf8ToWidePath(const std::string& text);
std::string pathToUtf8(const std::filesystem::path& path);
// The last component; "" for a path that ends in a separator.
std::string pathFilenameToUtf8(const std::filesystem::path& path);
// Least significant byte first.
Bytes encodeUint32LE(uint32_t value);

// --- snapshot paths and tree nodes ------------------------------------------------------------

// Runs of slashes collapse, a leading slash is ensured and a trailing one dropped; "" and "."
// give "/". Dot segments and backslashes (ordinary name characters here) stay as they are.
std::string normalizeSnapshotPath(std::string_view path);
// "/" + name under the root (or an empty folder path), else folder + "/" + name.
std::string joinSnapshotPath(std::string_view folder, std::string_view name);
// Trimmed, backslashes turned into slashes, lower-cased: the form in which exclude patterns and
// the paths tested against them are compared.
std::u16string normalizeFilterPath(const std::u16string& path);
// The node's "mtime" when present and not empty, else its "time", else "". A present value
// that is not a string raises the JSON library's type error.
std::string nodeTimeString(const nlohmann::json& node);

// --- time stamps ------------------------------------------------------------------------------

// Current UTC time, millisecond precision: 2024-03-01T13:05:09.123Z.
std::string nowUtcTimestamp();
// Current local time with its offset, microseconds written as seven digits:
// 2024-03-01T14:05:09.1234560+01:00 ("Z" in place of an offset of zero).
std::string nowLocalRfc3339();
// A file time (100-ns ticks since 1601-01-01 UTC) as local time with offset, keeping all seven
// fraction digits: 2024-03-01T14:05:09.1234567+01:00.
std::string fileTimeToRfc3339(int64_t fileTime);
// Local time with offset for a time counted in 100-ns ticks since 1970 (the shared formatter of
// the two above).
std::string unixTicksToLocalRfc3339(int64_t unixTicks);

}  // namespace brimlow
