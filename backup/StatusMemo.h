#pragma once

#include <string>
#include <vector>

#include "platform/FileMetadata.h"

namespace brimlow {

// Every metadata question about one entry (type, time, mode, owner, attributes, link identity)
// is answered by the same status; this keeps the status calls of the entry in hand, so each
// kind (following links or not) costs one system call. A status of an entry that is not a link
// is also its status following links. The entry's status and attribute list are looked up from its
// folder when one is given. Forwards everything else; one thread at a time.
class StatusMemo final : public platform::FileMetadata {
 public:
  explicit StatusMemo(platform::FileMetadata& base);

  // The entry asked about next; `folder` is its folder held open by openFolder, or -1.
  void reset(const std::string& path, int folder = -1);

  int openFolder(const std::string& dir) override { return base_.openFolder(dir); }
  void closeFolder(int folder) override { base_.closeFolder(folder); }

  int status(const std::string& path, bool followLinks,
             platform::FileStatus* out) override;
  int listAttributes(const std::string& path, bool followLinks,
                     std::vector<std::string>* names) override;
  int readAttribute(const std::string& path, bool followLinks, const std::string& name,
                    std::vector<uint8_t>* value) override;
  int readLinkTarget(const std::string& path, std::string* target) override;

 private:
  struct Slot {
    bool known = false;
    int err = 0;
    platform::FileStatus status;
  };
  platform::FileMetadata& base_;
  std::string path_;
  int folder_ = -1;
  Slot own_;
  Slot followed_;
};

}  // namespace brimlow
