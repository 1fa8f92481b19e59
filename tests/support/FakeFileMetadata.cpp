#include "tests/support/FakeFileMetadata.h"

#include <cerrno>

namespace brimlow::test {

const FakeFileMetadata::Entry* FakeFileMetadata::find(const std::filesystem::path& path) const {
  auto it = entries_.find(path.native());
  return it == entries_.end() ? nullptr : &it->second;
}

int FakeFileMetadata::status(const std::filesystem::path& path, bool followLinks,
                             platform::FileStatus* out) {
  const Entry* entry = find(path);
  if (!entry) return ENOENT;
  if (entry->statusError != 0) return entry->statusError;
  *out = (!followLinks && entry->linkStatus) ? *entry->linkStatus : entry->status;
  return 0;
}

int FakeFileMetadata::listStreams(const std::filesystem::path& path, bool /*followLinks*/,
                                  std::vector<std::string>* names) {
  const Entry* entry = find(path);
  if (!entry) return ENOENT;
  if (entry->listError != 0) return entry->listError;
  names->clear();
  for (const auto& stream : entry->streams) names->push_back(stream.first);
  return 0;
}

int FakeFileMetadata::readStream(const std::filesystem::path& path, bool /*followLinks*/,
                                 const std::string& name, std::vector<uint8_t>* content) {
  const Entry* entry = find(path);
  if (!entry) return ENOENT;
  if (auto it = entry->streamErrors.find(name); it != entry->streamErrors.end()) return it->second;
  for (const auto& stream : entry->streams) {
    if (stream.first == name) {
      content->assign(stream.second.begin(), stream.second.end());
      return 0;
    }
  }
  return ENODATA;
}

int FakeFileMetadata::readLinkTarget(const std::filesystem::path& path, std::string* target) {
  const Entry* entry = find(path);
  if (!entry) return ENOENT;
  if (entry->linkError != 0) return entry->linkError;
  if (!entry->linkTarget) return EINVAL;
  *target = *entry->linkTarget;
  return 0;
}

}  // namespace brimlow::test
