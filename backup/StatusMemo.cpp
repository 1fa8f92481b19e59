#include "backup/StatusMemo.h"

#include <sys/stat.h>

namespace brimlow {

namespace fs = std::filesystem;

StatusMemo::StatusMemo(platform::FileMetadata& base) : base_(base) {}

void StatusMemo::reset(const fs::path& path, int folder) {
  path_ = path.native();
  folder_ = folder;
  own_.known = false;
  followed_.known = false;
}

int StatusMemo::status(const fs::path& path, bool followLinks, platform::FileStatus* out) {
  if (path.native() != path_) return base_.status(path, followLinks, out);
  Slot& slot = followLinks ? followed_ : own_;
  if (!slot.known) {
    slot.err = base_.statusIn(folder_, path, followLinks, &slot.status);
    slot.known = true;
    if (!followLinks && slot.err == 0 && !S_ISLNK(slot.status.mode) && !followed_.known) {
      followed_ = slot;
    }
  }
  if (slot.err == 0) *out = slot.status;
  return slot.err;
}

int StatusMemo::listAttributes(const fs::path& path, bool followLinks,
                               std::vector<std::string>* names) {
  if (path.native() == path_) return base_.listAttributesIn(folder_, path, followLinks, names);
  return base_.listAttributes(path, followLinks, names);
}

int StatusMemo::readAttribute(const fs::path& path, bool followLinks, const std::string& name,
                              std::vector<uint8_t>* value) {
  return base_.readAttribute(path, followLinks, name, value);
}

int StatusMemo::readLinkTarget(const fs::path& path, std::string* target) {
  return base_.readLinkTarget(path, target);
}

}  // namespace brimlow
