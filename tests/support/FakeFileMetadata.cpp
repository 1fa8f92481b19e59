/*
 * Answers metadata calls from a map of entries the test filled in. Each call looks up its path
 * first, then the error chosen for that kind of call, and only then hands out data, so on failure
 * the caller's output stays untouched.
 */
#include "tests/support/FakeFileMetadata.h"

#include <cerrno>

namespace brimlow::test {

const FakeFileMetadata::Entry* FakeFileMetadata::find(const std::string& path) const {
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

// `linkStatus` is used only when links are not followed and it is set; otherwise `status` answers
// both kinds of call.
int FakeFileMetadata::status(const std::string& path, bool followLinks,
                             platform::FileStatus* out) {
  const Entry* entry = find(path);
  if (!entry) return ENOENT;
  if (entry->statusError != 0) return entry->statusError;
  *out = (!followLinks && entry->linkStatus) ? *entry->linkStatus : entry->status;
  return 0;
}

int FakeFileMetadata::listAttributes(const std::string& path, bool /*followLinks*/,
                                     std::vector<std::string>* names) {
  const Entry* entry = find(path);
  if (!entry) return ENOENT;
  if (entry->listError != 0) return entry->listError;
  names->clear();
  for (const auto& attribute : entry->attributes) names->push_back(attribute.first);
  return 0;
}

int FakeFileMetadata::readAttribute(const std::string& path, bool /*followLinks*/,
                                    const std::string& name, std::vector<uint8_t>* value) {
  const Entry* entry = find(path);
  if (!entry) return ENOENT;
  // Checked before the list, so a name that listAttributes() reports can still fail to read, and
  // so can one it does not report.
  if (auto it = entry->attributeErrors.find(name); it != entry->attributeErrors.end()) {
    return it->second;
  }
  for (const auto& attribute : entry->attributes) {
    if (attribute.first == name) {
      value->assign(attribute.second.begin(), attribute.second.end());
      return 0;
    }
  }
  return ENODATA;
}

int FakeFileMetadata::readLinkTarget(const std::string& path, std::string* target) {
  const Entry* entry = find(path);
  if (!entry) return ENOENT;
  if (entry->linkError != 0) return entry->linkError;
  // The errno readlink() gives for something that is not a link.
  if (!entry->linkTarget) return EINVAL;
  *target = *entry->linkTarget;
  return 0;
}

}  // namespace brimlow::test
