/*
 * Keeps the answers of the status calls for one entry in two slots, one for each link mode. The
 * first question fills a slot, an error included, and reset empties both; a path other than the
 * one set goes straight to the wrapped object.
 */
#include "backup/StatusMemo.h"

#include <sys/stat.h>

namespace brimlow {

StatusMemo::StatusMemo(platform::FileMetadata& base) : base_(base) {}

void StatusMemo::reset(const std::string& path, int folder) {
  path_ = path;
  folder_ = folder;
  own_.known = false;
  followed_.known = false;
}

int StatusMemo::status(const std::string& path, bool followLinks, platform::FileStatus* out) {
  if (path != path_) return base_.status(path, followLinks, out);
  Slot& slot = followLinks ? followed_ : own_;
  if (!slot.known) {
    slot.err = base_.statusIn(folder_, path, followLinks, &slot.status);
    slot.known = true;
    // A link is not shared, because following it may reach another entry. Nothing is copied the
    // other way: a followed status cannot tell whether the entry itself is a link.
    if (!followLinks && slot.err == 0 && !S_ISLNK(slot.status.mode) && !followed_.known) {
      followed_ = slot;
    }
  }
  if (slot.err == 0) *out = slot.status;
  return slot.err;
}

int StatusMemo::listAttributes(const std::string& path, bool followLinks,
                               std::vector<std::string>* names) {
  if (path == path_) return base_.listAttributesIn(folder_, path, followLinks, names);
  return base_.listAttributes(path, followLinks, names);
}

int StatusMemo::readAttribute(const std::string& path, bool followLinks, const std::string& name,
                              std::vector<uint8_t>* value) {
  return base_.readAttribute(path, followLinks, name, value);
}

int StatusMemo::readLinkTarget(const std::string& path, std::string* target) {
  return base_.readLinkTarget(path, target);
}

}  // namespace brimlow
