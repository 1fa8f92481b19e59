/*
 * Turns what the file system reports about a file into the JSON members of a backup node. The
 * functions that return text or add to a NodeText do the formatting; their json-returning
 * counterparts read the status or attributes, call them and parse the result, so both forms carry
 * the same members. Failures seldom stop the caller: modes fall back to a default, optional
 * members come back null or empty, and attribute problems go to an optional warning list. Only the
 * file time read returns an error.
 */
#include "backup/MetadataCapture.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/Encoding.h"
#include "core/FileIO.h"
#include "platform/FileMetadata.h"
#include "platform/FileSystem.h"
#include "platform/Time.h"

namespace brimlow {
namespace {

// A null `meta` selects the real file system; callers pass their own object to substitute another
// source.
platform::FileMetadata& metadataOf(platform::FileMetadata* meta) {
  return meta ? *meta : platform::FileMetadata::real();
}

uint32_t modeFollowingLinks(const std::filesystem::directory_entry& entry,
                            platform::FileMetadata* meta, uint32_t fallback) {
  // Passing true follows a symbolic link, so the bits are those of its target; a dangling link
  // therefore ends in the fallback.
  platform::FileStatus status;
  if (metadataOf(meta).status(entry.path().native(), true, &status) != 0) return fallback;
  return nodePermissionBits(status.mode);
}

// Tests by round trip: text that the conversion to wide characters and back alters is taken as not
// UTF-8.
bool isUtf8(const std::string& text) { return wideToUtf8(utf8ToWide(text)) == text; }

void warn(std::vector<AttributeWarning>* warnings, const std::string& name, std::string reason) {
  if (warnings != nullptr) warnings->push_back(AttributeWarning{name, std::move(reason)});
}

// The text of one attribute's item, or "" when it is not recorded.
std::string attributeItemText(const std::filesystem::path& path, const std::string& name,
                              platform::FileMetadata* meta,
                              std::vector<AttributeWarning>* warnings) {
  if (!isUtf8(name)) {
    warn(warnings, name, "name is not UTF-8");
    return {};
  }
  Bytes value;
  if (int err = metadataOf(meta).readAttribute(path.native(), true, name, &value); err != 0) {
    // ENODATA means the attribute is gone, for instance removed since the names were listed, so it
    // is skipped without a warning.
    if (err != ENODATA) warn(warnings, name, platform::errnoText(err));
    return {};
  }
  NodeText item;
  item.addString("name", name);
  // Attribute values are arbitrary bytes, which a JSON string cannot hold, hence base64. An empty
  // value still yields an item, so empty text from this function always means "not recorded".
  item.addString("value", base64Encode(value));
  return item.text();
}

}  // namespace

uint32_t nodePermissionBits(uint32_t mode) {
  // Keeps the nine rwx bits and drops the file type; the special bits are mapped to the node
  // format's own constants, not copied. Mode 0104755 gives 0755 | kNodeModeSetuid.
  uint32_t bits = mode & 0777;
  if (mode & S_ISUID) bits |= kNodeModeSetuid;
  if (mode & S_ISGID) bits |= kNodeModeSetgid;
  if (mode & S_ISVTX) bits |= kNodeModeSticky;
  return bits;
}

std::string nodeTimeText(const platform::FileStatus& status) {
  return platform::formatLocalRfc3339(platform::lastWriteInstant(status));
}

ResticResult<std::string> readFileTime(const std::filesystem::path& path,
                                       platform::FileMetadata* meta) {
  platform::FileStatus status;
  if (int err = metadataOf(meta).status(path.native(), true, &status); err != 0) {
    return makeIoError("Failed to read file metadata", path, err);
  }
  return nodeTimeText(status);
}

uint32_t fileModeFor(const std::filesystem::directory_entry& entry, platform::FileMetadata* meta) {
  return modeFollowingLinks(entry, meta, 0666);
}

uint32_t dirModeFor(const std::filesystem::directory_entry& entry, platform::FileMetadata* meta) {
  return modeFollowingLinks(entry, meta, 0777);
}

NodeOwner readNodeOwner(const std::string& path, bool openLinkItself,
                        platform::FileMetadata* meta) {
  platform::FileStatus status;
  // The flag is inverted because status() asks whether to follow links, while callers say whether
  // to open the link itself. A failure gives a default NodeOwner and no error.
  if (metadataOf(meta).status(path, !openLinkItself, &status) != 0) return {};
  return NodeOwner{status.uid, status.gid};
}

std::string genericAttributesText(const platform::FileStatus& status) {
  NodeText attributes;
  if (status.creationTime) {
    const auto fileTime = static_cast<uint64_t>(*status.creationTime);
    NodeText creation;
    // The 64-bit time is split into a signed high and an unsigned low half: 0x0000000180000000
    // gives HighDateTime 1 and LowDateTime 2147483648. Without a creation time the member is left
    // out, but the file attributes are still written.
    creation.addSigned("HighDateTime", static_cast<int32_t>(static_cast<uint32_t>(fileTime >> 32)));
    creation.addUnsigned("LowDateTime", static_cast<uint32_t>(fileTime & 0xffffffffu));
    attributes.addJson("windows.creation_time", creation.text());
  }
  attributes.addUnsigned("windows.file_attributes", status.fileAttributes);
  return attributes.text();
}

nlohmann::json readGenericAttributes(const std::string& path, bool openLinkItself,
                                     bool /*backupSemantics*/, platform::FileMetadata* meta) {
  platform::FileStatus status;
  if (metadataOf(meta).status(path, !openLinkItself, &status) != 0) {
    return nullptr;
  }
  return nlohmann::json::parse(genericAttributesText(status));
}

void addHardLinkInfo(NodeText& node, const platform::FileStatus& status) {
  // The three members are written together or not at all: a single link has nothing to pair with,
  // and a zero inode or device is not used as an identity.
  if (status.linkCount <= 1 || status.inode == 0 || status.deviceId == 0) return;
  node.addUnsigned("inode", status.inode);
  node.addUnsigned("device_id", status.deviceId);
  node.addUnsigned("links", status.linkCount);
}

nlohmann::json readHardLinkInfo(const std::string& path, platform::FileMetadata* meta) {
  platform::FileStatus status;
  if (metadataOf(meta).status(path, true, &status) != 0) return nullptr;
  NodeText links;
  addHardLinkInfo(links, status);
  // addHardLinkInfo reports nothing itself, so the presence of "inode" tells whether it added its
  // members.
  if (!links.has("inode")) return nullptr;
  return links.parsed();
}

std::string extendedAttributesText(const std::filesystem::path& path,
                                   platform::FileMetadata* meta,
                                   std::vector<AttributeWarning>* warnings) {
  std::vector<std::string> names;
  if (int err = metadataOf(meta).listAttributes(path.native(), true, &names); err != 0) {
    // ENOTSUP means the file system has no extended attributes, which is no reason to warn. Other
    // failures are reported with an empty name, as they concern the whole list.
    if (err != ENOTSUP) warn(warnings, {}, platform::errnoText(err));
    return {};
  }
  std::string items;
  for (const std::string& name : names) {
    const std::string item = attributeItemText(path, name, meta, warnings);
    if (item.empty()) continue;
    // The bracket opens with the first item recorded, not the first name, so skipped attributes
    // leave no stray comma: items a and c around a skipped b give [a,c]. With none recorded the
    // text stays empty instead of "[]".
    items += items.empty() ? '[' : ',';
    items += item;
  }
  if (!items.empty()) items += ']';
  return items;
}

nlohmann::json readExtendedAttributes(const std::string& path, platform::FileMetadata* meta,
                                      std::vector<AttributeWarning>* warnings) {
  const std::string items = extendedAttributesText(utf8ToWidePath(path), meta, warnings);
  // Empty text is not valid JSON and parsing it would throw, so it becomes null first.
  if (items.empty()) return nullptr;
  return nlohmann::json::parse(items);
}

void addLinkTarget(NodeText& node, const std::string& target) {
  const std::string text = wideToUtf8(utf8ToWide(target));
  node.addString("linktarget", text);
  // A target the round trip altered also gets its original bytes in base64, since the readable
  // text alone could not restore it.
  if (text != target) {
    node.addString("linktarget_raw", base64Encode(Bytes(target.begin(), target.end())));
  }
}

nlohmann::json linkTargetFields(const std::string& target) {
  NodeText fields;
  addLinkTarget(fields, target);
  return fields.parsed();
}

}  // namespace brimlow
