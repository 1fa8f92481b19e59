#include "mount/SnapshotNodeIndex.h"

#include <algorithm>
#include <chrono>

#include "mount/MountContext.h"
#include "mount/MountText.h"

namespace brimlow::mount {
namespace {

constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10000000LL;

// Reads exactly `count` digits at `pos`.
bool readDigits(std::string_view text, size_t& pos, size_t count, int* out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  *out = value;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::u16string normalizeMountPath(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + 1);
  for (const char16_t unit : text) {
    if (unit == u'/') {
      if (out.empty() || out.back() != u'/') out.push_back(u'/');
    } else {
      out.push_back(unit);
    }
  }
  if (out.empty() || out.front() != u'/') out.insert(out.begin(), u'/');
  while (out.size() > 1 && out.back() == u'/') out.pop_back();
  return out;
}

std::u16string mountParentPath(const std::u16string& key) {
  if (key == u"/") return u"/";
  const size_t slash = key.rfind(u'/');
  if (slash == std::u16string::npos || slash == 0) return u"/";
  return key.substr(0, slash);
}

std::u16string mountLeafName(const std::u16string& key) {
  if (key == u"/") return u"/";
  const size_t slash = key.rfind(u'/');
  if (slash == std::u16string::npos) return key;
  return key.substr(slash + 1);
}

std::u16string rawLeafName(std::u16string_view path) {
  if (path.empty()) return {};
  std::u16string trimmed(path);
  while (trimmed.size() > 1 && trimmed.back() == u'/') trimmed.pop_back();
  return mountLeafName(trimmed);
}

uint64_t parseNodeTime(std::string_view text) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(text, pos, 4, &year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, &month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, &day) || !expect(text, pos, 'T') ||
      !readDigits(text, pos, 2, &hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, &minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, &second)) {
    return kUnixEpochFileTime;
  }
  // The fraction as 100-ns ticks: digits past the seventh are below the clock's resolution.
  int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 7) fraction = fraction * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return kUnixEpochFileTime;
    for (int d = digits; d < 7; ++d) fraction *= 10;
  }
  int64_t offsetSeconds = 0;
  if (pos < text.size()) {
    const char zone = text[pos++];
    if (zone == 'Z' || zone == 'z') {
      // UTC
    } else if (zone == '+' || zone == '-') {
      int offsetHours = 0, offsetMinutes = 0;
      if (!readDigits(text, pos, 2, &offsetHours)) return kUnixEpochFileTime;
      if (pos < text.size() && text[pos] == ':') ++pos;
      if (!readDigits(text, pos, 2, &offsetMinutes)) return kUnixEpochFileTime;
      offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (zone == '-' ? -1 : 1);
    } else {
      return kUnixEpochFileTime;
    }
    if (pos != text.size()) return kUnixEpochFileTime;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return kUnixEpochFileTime;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(month),
                            std::chrono::day(day)};
  if (!date.ok()) return kUnixEpochFileTime;
  const int64_t days = sys_days(date).time_since_epoch().count();
  // A local time minus its offset is UTC.
  const int64_t unixSeconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  const int64_t sinceFileTimeEpoch = unixSeconds + kSecondsFrom1601To1970;
  if (sinceFileTimeEpoch < 0) return kUnixEpochFileTime;
  return static_cast<uint64_t>(sinceFileTimeEpoch * kTicksPerSecond + fraction);
}

void indexSnapshotFiles(const std::vector<SnapshotFileInfo>& files, SnapshotNodeMap* nodes,
                        uint64_t* usedBytes) {
  nodes->clear();
  *usedBytes = 0;
  SnapshotNode root;
  root.isDir = true;
  root.name = u"/";
  root.path = "/";
  nodes->emplace(u"/", std::move(root));
  nodes->reserve(files.size() + 1);

  for (const SnapshotFileInfo& file : files) {
    const std::u16string wide = utf8ToWide(file.path);
    std::u16string key = normalizeMountPath(wide);
    if (key == u"/") continue;
    SnapshotNode node;
    node.isDir = file.type == "dir";
    node.isLink = file.type == "symlink";
    node.linkTarget = node.isLink ? file.linkTarget : std::string();
    node.size = node.isDir ? 0 : node.isLink ? node.linkTarget.size() : file.size;
    node.mtime = parseNodeTime(file.mtime);
    node.name = rawLeafName(wide);
    node.path = file.path;
    if (!node.isDir) *usedBytes += node.size;

    std::u16string parent = mountParentPath(key);
    (*nodes)[std::move(key)] = std::move(node);
    // Parents the listing did not name still have to list their children.
    for (;;) {
      if (nodes->find(parent) == nodes->end()) {
        SnapshotNode inferred;
        inferred.isDir = true;
        inferred.name = mountLeafName(parent);
        inferred.path = wideToUtf8(parent);
        nodes->emplace(parent, std::move(inferred));
      }
      if (parent == u"/") break;
      parent = mountParentPath(parent);
    }
  }

  for (auto& [key, node] : *nodes) {
    if (key == u"/") continue;
    const std::u16string leaf = mountLeafName(key);
    if (leaf.empty() || leaf == u"/") continue;
    auto parent = nodes->find(mountParentPath(key));
    if (parent != nodes->end()) parent->second.children.push_back(leaf);
  }
  for (auto& [key, node] : *nodes) {
    std::sort(node.children.begin(), node.children.end());
    node.children.erase(std::unique(node.children.begin(), node.children.end()),
                        node.children.end());
  }
}

bool buildSnapshotIndex(MountContext& context, std::string* error) {
  indexSnapshotFiles({}, &context.nodes, &context.usedBytes);
  if (!context.repository) {
    *error = "Failed to list snapshot files: Repository is not open";
    return false;
  }
  ResticResult<std::vector<SnapshotFileInfo>> listed =
      context.repository->listSnapshotFiles(context.snapshotId, {}, {});
  if (!listed.ok) {
    *error = "Failed to list snapshot files: " + listed.error.message;
    return false;
  }
  indexSnapshotFiles(listed.value, &context.nodes, &context.usedBytes);
  // In listed order, so the entry that a later duplicate replaced is replaced here too.
  for (const SnapshotFileInfo& file : listed.value) {
    if (file.type != "file") continue;
    auto node = context.nodes.find(normalizeMountPath(utf8ToWide(file.path)));
    if (node == context.nodes.end() || node->second.path != file.path) continue;
    ResticResult<std::vector<FileChunk>> chunks =
        context.repository->chunkMapOfContent(file.content, file.path);
    node->second.chunksKnown = chunks.ok;
    node->second.chunks = chunks.ok ? std::move(chunks.value) : std::vector<FileChunk>();
  }
  return true;
}

}  // namespace brimlow::mount
