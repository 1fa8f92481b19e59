#include "backup/WalkScanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "backup/BackupWriter.h"
#include "backup/ExcludeFilter.h"
#include "backup/MetadataCapture.h"
#include "backup/NodeBuilding.h"
#include "backup/ParentReuse.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "platform/FileMetadata.h"
#include "platform/FileSystem.h"

namespace brimlow {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A walk holds each folder on its path open while it looks up that folder's entries; below
// this depth the entries are looked up by their whole paths, so that a deep tree does not use
// up the process's descriptors (the readers open files at the same time).
constexpr size_t kMaxHeldFolders = 64;

// The folder whose entries are looked up next, for as long as its walk lasts; the folder
// around it is the current one again afterwards.
class HeldFolder {
 public:
  HeldFolder(platform::FileMetadata& meta, const fs::path& dir, bool open, int& current)
      : meta_(meta), fd_(open ? meta.openFolder(dir.native()) : -1), current_(current), outer_(current) {
    current_ = fd_;
  }
  ~HeldFolder() {
    current_ = outer_;
    if (fd_ >= 0) meta_.closeFolder(fd_);
  }
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

 private:
  platform::FileMetadata& meta_;
  const int fd_;
  int& current_;
  const int outer_;
};

// Gives back the innermost folder's place among the held trees when its scan ends.
struct PopHeld {
  std::vector<std::string>& trees;
  ~PopHeld() { trees.pop_back(); }
};

// A node whose content is all in its metadata (a link, a FIFO, a device): unmodified when the
// parent's node of its name is of its type with the same metadata.
ChangeClass changeOf(const ParentNode* parentNode, const char* type, const NodeText& node) {
  if (parentNode == nullptr) return ChangeClass::New;
  return parentNode->type == type && sameMetadata(node, *parentNode) ? ChangeClass::Unmodified
                                                                      : ChangeClass::Changed;
}

}  // namespace

WalkScanner::WalkScanner(BackupWalkContext& context, WalkSink& sink)
    : context_(context),
      files_(sourceFilesOf(context)),
      sink_(sink),
      base_(context.metadata ? *context.metadata : platform::FileMetadata::real()),
      memo_(base_),
      continueOnError_(context.writer.options().continueOnError) {}

bool WalkScanner::scanDirectory(const std::string& path, const ParentTree* parentTree, bool countDir,
                                const std::string& parentTreeId, const FolderId* listedAs) {
  // Empty until the tree is held: a tree the folder never took must not be given back for it.
  heldTrees_.emplace_back();
  PopHeld popHeld{heldTrees_};
  WalkEvent begin;
  begin.kind = WalkEvent::Kind::DirBegin;
  begin.path = path;
  begin.countDir = countDir;
  if (!sink_.emit(std::move(begin))) return false;

  const fs::path dir = utf8ToWidePath(path);
  memo_.reset(path);
  platform::FileStatus status;
  // A subfolder may have been replaced since its parent was listed: by a link (to any folder
  // of the machine), a file or a FIFO. It is looked at as it is, and walked only when it is
  // still the folder listed.
  if (int err = memo_.status(path, listedAs == nullptr, &status); err != 0) {
    if (listedAs != nullptr) {
      if (std::optional<std::string> changed = changedEntryReason(err, true)) {
        return emitDirChanged(path, *changed);
      }
    }
    return emitDirFail(makeIoError("Directory not found", dir, err));
  }
  if (listedAs != nullptr && (!S_ISDIR(status.mode) || FolderId{status.deviceId, status.inode} != *listedAs)) {
    return emitDirChanged(path, changedEntryReason(status.mode, true));
  }
  pathIds_.emplace_back(status.deviceId, status.inode);
  struct PopId {
    std::vector<FolderId>& ids;
    ~PopId() { ids.pop_back(); }
  } popId{pathIds_};

  // The folder held open for its entries' lookups is opened by its path too: it must be the
  // folder just looked at, or every entry would be looked up somewhere else.
  HeldFolder folder(memo_, dir, heldTrees_.size() <= kMaxHeldFolders, folder_);
  if (folder_ >= 0) {
    platform::FileStatus held;
    if (base_.statusIn(folder_, (dir / ".").native(), true, &held) == 0 &&
        FolderId{held.deviceId, held.inode} != pathIds_.back()) {
      return emitDirChanged(path, changedEntryReason(held.mode, true));
    }
  }

  // A folder that cannot be listed fails its own walk: the source's fails the backup, a
  // subfolder's is left out (with continueOnError) and named, never stored as an empty folder.
  DirectoryListing listing;
  listSourceFolder(files_, base_, folder_, path, &listing);
  if (listing.openError != 0) {
    return emitDirFail(makeIoError("Failed to open directory", dir, listing.openError));
  }
  if (listing.readError != 0) {
    if (!continueOnError_) {
      return emitDirFail(makeIoError("Failed to read directory", dir, listing.readError));
    }
    if (!emitDirLog(path, "reading directory", platform::errnoText(listing.readError))) {
      return false;
    }
  }

  if (parentTree == nullptr && !parentTreeId.empty()) {
    parentTree = context_.parentTrees.load(parentTreeId);
    if (parentTree != nullptr) heldTrees_.back() = parentTreeId;
  }
  for (const platform::FolderEntry& entry : listing.entries) {
    if (!scanEntry(dir, entry, parentTree)) return false;
  }
  listing.entries.clear();
  return emitDirEnd(path);
}

bool WalkScanner::scanSource(const std::string& path, const ParentTree* parentTree,
                             const ParentNode* sourceNode) {
  memo_.reset(path);
  platform::FileStatus own;
  if (int err = memo_.status(path, false, &own); err != 0) {
    return emitFail(makeIoError("Failed to read source file type", utf8ToWidePath(path), err));
  }
  if (own.isFolder()) {
    sourceFolder_ = true;
    sourceNode_ = sourceNode;
    return scanDirectory(path, parentTree, true);
  }
  if (!own.isRegular() && !own.isSymlink()) {
    return emitFail(ResticError(InvalidArgument, "Unsupported source path type", path));
  }
  // A file or a link is stored as the one node of a tree, which is the source's: a frame with
  // no folder of its own around it, whose tree holds what the entry's folder would hold of it.
  heldTrees_.emplace_back();
  PopHeld popHeld{heldTrees_};
  WalkEvent begin;
  begin.kind = WalkEvent::Kind::DirBegin;
  begin.path = path;
  if (!sink_.emit(std::move(begin))) return false;
  const fs::path entry = utf8ToWidePath(path);
  const std::string name = pathFilenameToUtf8(entry);
  const ParentNode* parentNode = parentTree ? parentTree->find(name) : nullptr;
  atSource_ = true;
  const bool scanned = own.isSymlink() ? scanSymlink(entry, path, name, parentNode)
                                       : scanFile(entry, path, name, own, parentNode);
  atSource_ = false;
  return scanned && emitDirEnd(path);
}

bool WalkScanner::emitFail(ResticError error) {
  WalkEvent event;
  event.kind = WalkEvent::Kind::Fail;
  event.error = std::move(error);
  sink_.emit(std::move(event));
  return false;
}

bool WalkScanner::emitDirFail(ResticError error) {
  WalkEvent event;
  event.kind = WalkEvent::Kind::DirFail;
  event.releaseTree = heldTrees_.back();
  // The source's own folder is never skipped: a backup of nothing is no backup.
  const bool fatal = !continueOnError_ || error.code != IoError || heldTrees_.size() == 1;
  event.error = std::move(error);
  return sink_.emit(std::move(event)) && !fatal;
}

bool WalkScanner::emitDirChanged(const std::string& path, const std::string& reason) {
  return emitDirFail(ResticError(IoError, "Directory changed during the backup", path + ": " + reason));
}

bool WalkScanner::emitDirLog(const std::string& path, const char* phase, std::string reason) {
  WalkEvent event;
  event.kind = WalkEvent::Kind::DirLog;
  event.path = path;
  event.phase = phase;
  event.reason = std::move(reason);
  return sink_.emit(std::move(event));
}

bool WalkScanner::emitDirEnd(const std::string& path) {
  WalkEvent event;
  event.kind = WalkEvent::Kind::DirEnd;
  event.path = path;
  event.releaseTree = heldTrees_.back();
  if (sourceFolder_ && heldTrees_.size() == 1) {
    // The source folder's metadata is not in its snapshot (the folders above it carry fixed
    // values): only its tree is compared.
    event.source = true;
    event.parentNode = sourceNode_;
    event.parentSameMetadata = true;
  }
  return sink_.emit(std::move(event));
}

bool WalkScanner::skipOrFail(const std::string& path, bool countFile, const char* phase,
                             std::string reason, ResticError error) {
  if (!continueOnError_ || atSource_) return emitFail(std::move(error));
  WalkEvent event;
  event.path = path;
  event.countFile = countFile;
  event.kind = WalkEvent::Kind::Skip;
  event.phase = phase;
  event.reason = std::move(reason);
  return sink_.emit(std::move(event));
}

bool WalkScanner::scanEntry(const fs::path& dir, const platform::FolderEntry& entry,
                            const ParentTree* parentTree) {
  const fs::path path = dir / utf8ToWidePath(entry.name);
  if (isExcluded(context_.filter, path)) return true;
  const std::string& pathText = path.native();
  const std::string name = pathFilenameToUtf8(path);

  memo_.reset(pathText, folder_);
  platform::FileStatus own;
  if (int err = memo_.status(pathText, false, &own); err != 0) {
    return skipOrFail(pathText, false, "reading file type", platform::errnoText(err),
                      makeIoError("Failed to read file type", path, err));
  }
  const ParentNode* parentNode = parentTree ? parentTree->find(name) : nullptr;
  if (S_ISLNK(own.mode)) return scanSymlink(path, pathText, name, parentNode);

  platform::FileStatus status;
  if (int err = memo_.status(pathText, true, &status); err != 0) {
    return skipOrFail(pathText, false, "reading file type", platform::errnoText(err),
                      makeIoError("Failed to read file type", path, err));
  }
  if (S_ISDIR(status.mode)) return scanSubdirectory(path, pathText, name, status, parentNode);
  if (S_ISREG(status.mode)) return scanFile(path, pathText, name, status, parentNode);
  if (specialNodeType(status.mode) != nullptr) {
    return scanSpecial(path, pathText, name, status, parentNode);
  }
  // A socket is nothing without the program serving it: passed over, as the reference client
  // passes it over, with no warning that would mark every backup of its folder incomplete.
  if (S_ISSOCK(status.mode)) return true;
  WalkEvent event;
  event.kind = WalkEvent::Kind::Skip;
  event.path = pathText;
  event.phase = "checking file type";
  event.reason = "file type not backed up";
  return sink_.emit(std::move(event));
}

bool WalkScanner::scanSymlink(const fs::path& path, const std::string& pathText,
                              const std::string& name, const ParentNode* parentNode) {
  platform::FileStatus own;
  if (int err = memo_.status(pathText, false, &own); err != 0) {
    ResticError error = makeIoError("Failed to read file metadata", path, err);
    return skipOrFail(pathText, true, "reading symlink metadata", error.detail, error);
  }
  std::string target;
  if (int err = memo_.readLinkTarget(pathText, &target); err != 0) {
    return skipOrFail(pathText, true, "reading symlink target", platform::errnoText(err),
                      makeIoError("Failed to read symlink target", path, err));
  }
  WalkEvent event;
  event.kind = WalkEvent::Kind::Symlink;
  event.path = pathText;
  event.name = name;
  event.node = symlinkNodeText(&own, nodeTimeText(own), target);
  event.source = atSource_;
  event.change = changeOf(parentNode, "symlink", event.node);
  return sink_.emit(std::move(event));
}

bool WalkScanner::scanSpecial(const fs::path& path, const std::string& pathText,
                              const std::string& name, const platform::FileStatus& status,
                              const ParentNode* parentNode) {
  // Only its metadata is read: opening a FIFO would wait for a writer, and a device would be
  // read through.
  WalkEvent event;
  event.kind = WalkEvent::Kind::SpecialNode;
  event.path = pathText;
  event.name = name;
  event.node = specialNodeText(path, status, nodeTimeText(status), &memo_);
  event.change = changeOf(parentNode, specialNodeType(status.mode), event.node);
  return sink_.emit(std::move(event));
}

bool WalkScanner::scanSubdirectory(const fs::path& path, const std::string& pathText,
                                   const std::string& name, const platform::FileStatus& status,
                                   const ParentNode* parentNode) {
  const FolderId id{status.deviceId, status.inode};
  if (std::find(pathIds_.begin(), pathIds_.end(), id) != pathIds_.end()) {
    WalkEvent event;
    event.kind = WalkEvent::Kind::Skip;
    event.path = pathText;
    event.phase = "backing up directory";
    event.reason = "folder is already being backed up on this path (file-system loop)";
    // Its contents are in the snapshot, under the folder it leads back to.
    event.leftOut = false;
    return sink_.emit(std::move(event));
  }
  const std::string& childTree =
      parentNode != nullptr && parentNode->type == "dir" ? parentNode->subtree : std::string();
  if (!scanDirectory(pathText, nullptr, true, childTree, &id)) return false;

  WalkEvent event;
  event.kind = WalkEvent::Kind::SubdirNode;
  event.path = pathText;
  event.name = name;
  event.parentNode = parentNode;
  // The folder's metadata as it is once its walk is done.
  memo_.reset(pathText, folder_);
  platform::FileStatus after;
  if (int err = memo_.status(pathText, true, &after); err != 0) {
    event.failed = true;
    event.error = makeIoError("Failed to read file metadata", path, err);
    return sink_.emit(std::move(event)) && continueOnError_;
  }
  event.node = dirNodeText(path, after, nodeTimeText(after), &memo_);
  if (parentNode != nullptr) event.parentSameMetadata = sameMetadata(event.node, *parentNode);
  return sink_.emit(std::move(event));
}

bool WalkScanner::scanFile(const fs::path& path, const std::string& pathText,
                           const std::string& name, const platform::FileStatus& status,
                           const ParentNode* parentNode) {
  WalkEvent event;
  event.path = pathText;
  event.name = name;
  event.listed = listedFileOf(status);
  event.node = fileNodeText(path, &status, nodeTimeText(status), status.size, &memo_);
  // A reused file's content is the parent node's, written out as the node is stored.
  event.parentNode = parentNode;
  // Without a parent node there is nothing to compare the metadata with: no digest to make.
  const bool reused = parentNode != nullptr &&
                      reusableContent(context_.writer.repository(), event.node, parentNode) != nullptr;
  event.kind = reused ? WalkEvent::Kind::ReusedFile : WalkEvent::Kind::ContentFile;
  event.source = atSource_;
  return sink_.emit(std::move(event));
}

}  // namespace brimlow
