#pragma once
// The one table that turns a callback's status into the errno the kernel hands to programs.
// Header-only so that tests can check it without the runtime library.

#include <cerrno>

#include "mount/FspInterface.h"

namespace brimlow::fsp {

inline int statusToErrno(NTSTATUS status) {
  struct Row {
    NTSTATUS status;
    int error;
  };
  static constexpr Row kTable[] = {
      {STATUS_SUCCESS, 0},
      {STATUS_UNSUCCESSFUL, EIO},
      {STATUS_NOT_IMPLEMENTED, ENOSYS},
      {STATUS_INVALID_PARAMETER, EINVAL},
      {STATUS_NO_SUCH_DEVICE, ENODEV},
      {STATUS_ACCESS_DENIED, EACCES},
      {STATUS_BUFFER_TOO_SMALL, ERANGE},
      {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
      {STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
      {STATUS_NONEXISTENT_EA_ENTRY, ENODATA},
      {STATUS_INSUFFICIENT_RESOURCES, ENOMEM},
      {STATUS_MEDIA_WRITE_PROTECTED, EROFS},
      {STATUS_FILE_IS_A_DIRECTORY, EISDIR},
      {STATUS_NOT_A_DIRECTORY, ENOTDIR},
      {STATUS_FILE_CLOSED, EBADF},
      {STATUS_NOT_A_REPARSE_POINT, EINVAL},
      {STATUS_IO_DEVICE_ERROR, EIO},
  };
  for (const Row& row : kTable) {
    if (row.status == status) return row.error;
  }
  // Any other failure is an I/O error; any other success is success.
  return status < 0 ? EIO : 0;
}

}  // namespace brimlow::fsp
