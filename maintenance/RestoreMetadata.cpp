#include "maintenance/RestoreMetadata.h"

#include <sys/stat.h>

#include <cstring>

#include "backup/MetadataCapture.h"
#include "core/Encoding.h"
#include "core/Logger.h"
#include "platform/FileMetadata.h"
#include "platform/FileRestore.h"

namespace brimlow {
namespace {

using nlohmann::json;

const char* const kCategory = "ResticRepositoryAccessor";

// Reads exactly `width` decimal digits at `pos`.
bool readDigits(std::string_view text, size_t& pos, size_t width, int* out) {
  if (pos + width > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  *out = value;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A member that is absent or of another type counts as absent: metadata is best effort, and a
// malformed field must not stop the file from being restored.
const json* member(const json& node, const char* key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

std::string stringMember(const json& node, const char* key) {
  const json* value = member(node, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<uint64_t> unsignedMember(const json& node, const char* key) {
  const json* value = member(node, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value->get<int64_t>());
  }
  return std::nullopt;
}

void applyStreams(platform::FileRestore& files, int fd, const std::string& restorePath,
                  const json& node) {
  if (stringMember(node, "type") != "file") return;
  const json* items = member(node, "extended_attributes");
  if (!items || !items->is_array()) return;
  const size_t prefixLength = std::strlen(platform::kStreamAttributePrefix);
  for (const json& item : *items) {
    if (!item.is_object()) continue;
    const std::string name = stringMember(item, "name");
    // Only the attributes that stand for named streams come back: others (security labels,
    // ACLs, whatever another client recorded) are not ours to set.
    if (name.size() <= prefixLength ||
        name.compare(0, prefixLength, platform::kStreamAttributePrefix) != 0 ||
        name.find('\0') != std::string::npos) {
      continue;
    }
    const Bytes value = base64Decode(stringMember(item, "value"));
    if (files.setAttribute(fd, name, value.data(), value.size()) != 0) {
      Logger::instance().log(kCategory, LogWarning, "applyFileMetadata: failed opening ADS '%s:%s'",
                             restorePath.c_str(), name.c_str() + prefixLength);
    }
  }
}

}  // namespace

bool parseNodeTime(std::string_view text, struct timespec* out) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(text, pos, 4, &year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, &month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, &day) || !expect(text, pos, 'T') ||
      !readDigits(text, pos, 2, &hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, &minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, &second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  if (year < 1970 || year > 3000) return false;

  int64_t seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;

  long nanoseconds = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) {
        nanoseconds = nanoseconds * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    for (; digits < 9; ++digits) nanoseconds *= 10;
  }

  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '+' ? 1 : -1;
    size_t offsetPos = pos + 1;
    int offsetHours, offsetMinutes;
    if (readDigits(text, offsetPos, 2, &offsetHours) && expect(text, offsetPos, ':') &&
        readDigits(text, offsetPos, 2, &offsetMinutes) && offsetHours <= 23 &&
        offsetMinutes <= 59) {
      // The text is local time at that offset: a positive offset is ahead of UTC.
      seconds -= sign * (offsetHours * 3600 + offsetMinutes * 60);
    }
  }

  out->tv_sec = static_cast<time_t>(seconds);
  out->tv_nsec = nanoseconds;
  return true;
}

std::optional<uint32_t> nodePermissionBits(const json& node) {
  const json* mode = member(node, "mode");
  if (!mode || !mode->is_number()) return std::nullopt;
  uint64_t value = 0;
  if (mode->is_number_unsigned()) {
    value = mode->get<uint64_t>();
  } else if (mode->is_number_integer()) {
    value = static_cast<uint64_t>(mode->get<int64_t>());
  } else {
    value = static_cast<uint64_t>(mode->get<double>());
  }
  uint32_t bits = static_cast<uint32_t>(value & 0777);
  if (value & kNodeModeSetuid) bits |= S_ISUID;
  if (value & kNodeModeSetgid) bits |= S_ISGID;
  if (value & kNodeModeSticky) bits |= S_ISVTX;
  return bits;
}

NodeOwnership nodeOwnership(const json& node) {
  NodeOwnership owner;
  if (auto uid = unsignedMember(node, "uid"); uid && *uid < static_cast<uint32_t>(-1)) {
    owner.uid = static_cast<uid_t>(*uid);
  }
  if (auto gid = unsignedMember(node, "gid"); gid && *gid < static_cast<uint32_t>(-1)) {
    owner.gid = static_cast<gid_t>(*gid);
  }
  return owner;
}

void applyFileMetadata(platform::FileRestore& files, int fd, const std::string& restorePath,
                       const json& node) {
  applyStreams(files, fd, restorePath, node);

  struct timespec mtime {};
  if (parseNodeTime(stringMember(node, "mtime"), &mtime)) files.setLastWriteTime(fd, mtime);

  // Giving a file away is for the administrator only; an ordinary user's restore keeps its own
  // ownership instead of failing on every file.
  if (const NodeOwnership owner = nodeOwnership(node); owner.any() && files.runningAsRoot()) {
    files.setOwner(fd, owner.uid, owner.gid);
  }

  if (const auto bits = nodePermissionBits(node)) files.setPermissions(fd, *bits);
}

void applySymlinkMetadata(platform::FileRestore& files, int dirFd, const std::string& name,
                          const json& node) {
  if (const NodeOwnership owner = nodeOwnership(node); owner.any() && files.runningAsRoot()) {
    files.setLinkOwner(dirFd, name, owner.uid, owner.gid);
  }
  struct timespec mtime {};
  if (parseNodeTime(stringMember(node, "mtime"), &mtime)) {
    files.setLinkLastWriteTime(dirFd, name, mtime);
  }
}

}  // namespace brimlow
