#include "maintenance/RestoreFileContent.h"

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "core/Encoding.h"
#include "core/Logger.h"
#include "core/ResticRepository.h"
#include "maintenance/RestoreBlobReader.h"
#include "maintenance/RestoreMetadata.h"
#include "maintenance/RestoreTree.h"
#include "platform/FileSystem.h"
#include "platform/System.h"

namespace brimlow {
namespace {

const char* const kCategory = "ResticRepositoryAccessor";
const char* const kTempPrefix = ".brimlow-restore-";
const char* const kTempSuffix = ".tmp";
// Leftovers of a restore that was killed may hold a name; a few fresh names get past them.
constexpr int kTempNameAttempts = 16;

std::atomic<uint64_t> tempCounter{0};

}  // namespace

ResticError restoreTargetError(const std::string& message, const std::string& restorePath,
                               int err) {
  ResticError error(IoError, message, restorePath + ": " + platform::errnoText(err));
  if (err == ENOSPC || err == EDQUOT) error.category = ErrorCategory::NoSpace;
  return error;
}

std::string restoreTempName() {
  // The process id keeps two processes restoring into one folder apart; O_EXCL settles the rest.
  static const std::string process = std::to_string(platform::currentProcessId());
  return kTempPrefix + process + "-" +
         std::to_string(tempCounter.fetch_add(1, std::memory_order_relaxed)) + kTempSuffix;
}

bool isRestoreTempName(std::string_view name) {
  const std::string_view prefix = kTempPrefix;
  const std::string_view suffix = kTempSuffix;
  return name.size() > prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
         name.substr(name.size() - suffix.size()) == suffix;
}

VoidResult moveIntoPlace(platform::FileRestore& files, const RestoreEntry& entry,
                         const std::string& tempName) {
  int err = files.renameEntry(entry.dirFd, tempName, entry.name);
  if (err == EISDIR || err == ENOTEMPTY || err == EEXIST) {
    // A folder holds the name. An empty one gives way, as a file or link would; one with
    // contents is never removed for a file.
    if (files.removeEntry(entry.dirFd, entry.name, true) != 0) {
      return ResticError(IoError, "Failed to remove existing file", entry.restorePath);
    }
    err = files.renameEntry(entry.dirFd, tempName, entry.name);
  }
  if (err != 0) {
    return restoreTargetError("Failed to move restored file into place", entry.restorePath, err);
  }
  return VoidResult::success();
}

uint32_t restoreCreateMode(const RestoreNode* node) {
  return node && node->hasPermissions() ? 0600 : 0666;
}

namespace {

// Appends the blob `blobId` to the file `fd`.
VoidResult writeBlob(const RestoreFileRequest& request, platform::FileRestore& files, int fd,
                     const std::string& blobId) {
  const RestoreEntry& entry = request.entry;
  if (request.cancel && request.cancel()) {
    return ResticError(Cancelled, "Restore cancelled", entry.restorePath);
  }
  ResticResult<RestoreBlobView> blob;
  if (request.blobs) {
    blob = request.blobs->load(blobId);
  } else {
    ResticResult<Bytes> loaded = request.repository->loadBlob(blobId);
    if (loaded.ok) {
      auto shared = std::make_shared<const Bytes>(std::move(loaded.value));
      blob = RestoreBlobView{shared->data(), shared->size(), shared, {}};
    } else {
      blob = forwardError<RestoreBlobView>(loaded);
    }
  }
  if (!blob.ok) {
    Logger::instance().log(kCategory, LogWarning,
                           "writeFileFromBlobs: failed to load blob '%s' for '%s' - code=%d "
                           "message='%s'",
                           blobId.c_str(), entry.restorePath.c_str(), blob.error.code,
                           blob.error.message.c_str());
    return blob.error;
  }
  if (int err = files.writeAll(fd, blob.value.data, blob.value.size); err != 0) {
    Logger::instance().log(kCategory, LogWarning,
                           "writeFileFromBlobs: failed writing blob '%s' to '%s' - write failed: %s",
                           blobId.c_str(), entry.restorePath.c_str(),
                           platform::errnoText(err).c_str());
    return restoreTargetError("Failed to write blob to file", entry.restorePath, err);
  }
  return VoidResult::success();
}

}  // namespace

VoidResult writeFileFromBlobs(const RestoreFileRequest& request,
                              platform::FileStatus* written) {
  platform::FileRestore& files = request.files ? *request.files : platform::FileRestore::real();
  const RestoreEntry& entry = request.entry;

  // Nothing had the name, so nothing can be lost by writing it in place (one change to the
  // folder instead of two); a failure removes the new file and leaves the name free again.
  const bool inPlace = request.newFileFd >= 0;
  std::string tempName = inPlace ? entry.name : std::string();
  int fd = request.newFileFd;
  if (!inPlace) {
    int err = EEXIST;
    for (int attempt = 0; attempt < kTempNameAttempts && err == EEXIST; ++attempt) {
      tempName = restoreTempName();
      err = files.createFile(entry.dirFd, tempName, restoreCreateMode(request.node), &fd);
    }
    if (err != 0) return restoreTargetError("Failed to open file for writing", entry.restorePath, err);
  }

  // Every failure below closes and removes the file being written: a temporary file, whose
  // leftover would be hidden and replaced by the next restore of the name, or the new file
  // under its final name, which must not stay there looking restored.
  auto abandon = [&](ResticError error) -> VoidResult {
    if (fd >= 0) files.close(fd);
    fd = -1;
    if (int err = files.removeEntry(entry.dirFd, tempName, false); err != 0 && inPlace) {
      Logger::instance().log(kCategory, LogWarning,
                             "writeFileFromBlobs: could not remove the incomplete file '%s' - %s",
                             entry.restorePath.c_str(), platform::errnoText(err).c_str());
    }
    return error;
  };

  std::optional<VoidResult> failed;
  if (request.node) {
    request.node->forEachContentId([&](const std::string& blobId) {
      if (!failed) failed = writeBlob(request, files, fd, blobId);
      if (failed->ok) failed.reset();
    });
  }
  if (failed) return abandon(failed->error);

  if (request.replacesExisting) {
    if (int syncErr = files.sync(fd); syncErr != 0) {
      return abandon(restoreTargetError("Failed to flush restored file", entry.restorePath, syncErr));
    }
  }
  if (request.node) applyFileMetadata(files, fd, entry.restorePath, *request.node);
  platform::FileStatus identity;
  const int statErr = written ? files.descriptorStatus(fd, &identity) : 0;

  const int closeErr = files.close(fd);
  fd = -1;
  if (closeErr != 0) {
    return abandon(restoreTargetError("Failed to close restored file", entry.restorePath, closeErr));
  }
  if (statErr != 0) {
    return abandon(restoreTargetError("Failed to read file metadata", entry.restorePath, statErr));
  }

  if (!inPlace) {
    if (VoidResult moved = moveIntoPlace(files, entry, tempName); !moved.ok) {
      return abandon(moved.error);
    }
  }
  if (written) *written = identity;
  return VoidResult::success();
}

std::u16string utf8ToWideStrict(std::string_view text) {
  std::u16string wide = utf8ToWide(text);
  // The lenient conversion marks each invalid sequence with U+FFFD; converting back then
  // differs from the input, which a valid text never does.
  if (wideToUtf8(wide) != text) return {};
  return wide;
}

}  // namespace brimlow
