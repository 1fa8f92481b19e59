#pragma once
// An in-memory FileMetadata: each path answers exactly what the test put there. It stands for a
// volume that reports what no local file system here does (creation times, attribute bits, file
// ids and device numbers as Windows gives them), and fails any call with a chosen errno.
// A path the fake does not know fails every call with ENOENT. For one thread at a time.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileMetadata.h"

namespace brimlow::test {

class FakeFileMetadata : public platform::FileMetadata {
 public:
  struct Entry {
    int statusError = 0;                             // errno of every status call
    platform::FileStatus status;                     // following links
    std::optional<platform::FileStatus> linkStatus;  // the entry itself; `status` when unset
    int listError = 0;                               // errno of listAttributes
    // Extended attributes (full names) and their values, in listing order.
    std::vector<std::pair<std::string, std::string>> attributes;
    std::map<std::string, int> attributeErrors;  // errno of readAttribute, by name
    int linkError = 0;                        // errno of readLinkTarget; EINVAL without a target
    std::optional<std::string> linkTarget;
  };

  // The entry for `path`, created empty on first use.
  Entry& at(const std::string& path) { return entries_[path]; }

  int status(const std::string& path, bool followLinks,
             platform::FileStatus* out) override;
  int listAttributes(const std::string& path, bool followLinks,
                     std::vector<std::string>* names) override;
  int readAttribute(const std::string& path, bool followLinks, const std::string& name,
                    std::vector<uint8_t>* value) override;
  int readLinkTarget(const std::string& path, std::string* target) override;

 private:
  const Entry* find(const std::string& path) const;

  std::map<std::string, Entry> entries_;
};

}  // namespace brimlow::test
