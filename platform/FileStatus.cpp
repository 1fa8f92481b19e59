/*
 * Converts a stat record into the shared status, splitting the write time into 100-ns ticks and a
 * remainder, and rejoins the two.
 */
#include "platform/FileStatus.h"

#include "platform/Time.h"

namespace brimlow::platform {

void statusFromStat(const struct stat& st, FileStatus* out) {
  out->mode = st.st_mode;
  out->uid = st.st_uid;
  out->gid = st.st_gid;
  out->deviceId = st.st_dev;
  out->inode = st.st_ino;
  out->linkCount = st.st_nlink;
  out->size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  out->device = st.st_rdev;
  out->lastWriteTime = fileTimeFromTimespec(st.st_mtim);
  out->lastWriteSubTick = static_cast<uint32_t>(st.st_mtim.tv_nsec % 100);
  // Clears any birth time left in a reused record.
  out->creationTime.reset();
}

struct timespec lastWriteInstant(const FileStatus& status) {
  struct timespec instant = timespecFromFileTime(status.lastWriteTime);
  // Whole ticks end at 999999900 ns, so adding at most 99 never carries into tv_sec.
  instant.tv_nsec += static_cast<long>(status.lastWriteSubTick % 100);
  return instant;
}

}  // namespace brimlow::platform
