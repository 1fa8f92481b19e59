#pragma once
// The scanner of a backup walk: lists each folder, leaves out excluded entries, reads every
// entry's metadata once, matches it against the parent snapshot's node of the same name and
// emits the events of the walk in walk order (folders depth first, entries in listing order
// after sorting). It runs on the calling thread or on a thread of the pipeline; one thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/BackupSourceReader.h"
#include "backup/ParentTree.h"
#include "backup/StatusMemo.h"
#include "backup/WalkContext.h"
#include "backup/WalkEvent.h"
#include "core/ResticResult.h"

namespace brimlow {

namespace platform {
struct FileStatus;
}

class WalkScanner {
 public:
  WalkScanner(BackupWalkContext& context, WalkSink& sink);

  // (device, inode) of a folder.
  using FolderId = std::pair<uint64_t, uint64_t>;

  // Emits the events of one folder; false when the walk is to stop (an event that fails the
  // walk was emitted, or the committer wants no more). The folder's parent tree is
  // `parentTree`, or else the tree `parentTreeId` names: that one is taken from the cache once
  // the folder is listed (so that a large folder is listed while its parent tree is still being
  // read ahead), held for this folder and handed on with its last event. `listedAs` is the
  // folder as its parent's listing saw it (nullptr for the source): what is there now must be
  // that folder, looked at without following a link.
  bool scanDirectory(const std::string& path, const ParentTree* parentTree, bool countDir,
                     const std::string& parentTreeId = {}, const FolderId* listedAs = nullptr);

  // Emits the events of the backup's source `path`, looked at as any entry of a folder is: a
  // folder is walked as the source folder (counted as a folder, its tree compared with the
  // subtree of `sourceNode`, the parent snapshot's place of the source, nullptr for none);
  // a file or a symbolic link is the one entry of a folder frame of its own, matched against
  // the node of its name in `parentTree`, whose tree is the source's. Nothing of the source is
  // skipped: what cannot be read of it fails the walk, continueOnError or not. Anything else
  // than a folder, a file or a link fails it with code 1 "Unsupported source path type".
  bool scanSource(const std::string& path, const ParentTree* parentTree,
                  const ParentNode* sourceNode);

 private:
  // An event that fails the walk; always false.
  bool emitFail(ResticError error);
  bool emitDirFail(ResticError error);
  // The folder `path` is not the one its parent listed: left out and named, never followed.
  bool emitDirChanged(const std::string& path, const std::string& reason);
  bool emitDirLog(const std::string& path, const char* phase, std::string reason);
  bool emitDirEnd(const std::string& path);

  // An entry that cannot be read: skipped with a warning, or the end of the walk.
  bool skipOrFail(const std::string& path, bool countFile, const char* phase, std::string reason,
                  ResticError error);

  bool scanEntry(const std::filesystem::path& dir, const platform::FolderEntry& entry,
                 const ParentTree* parentTree);

  bool scanSymlink(const std::filesystem::path& path, const std::string& pathText,
                   const std::string& name, const ParentNode* parentNode);

  bool scanSpecial(const std::filesystem::path& path, const std::string& pathText,
                   const std::string& name, const platform::FileStatus& status,
                   const ParentNode* parentNode);

  bool scanSubdirectory(const std::filesystem::path& path, const std::string& pathText,
                        const std::string& name, const platform::FileStatus& status,
                        const ParentNode* parentNode);

  bool scanFile(const std::filesystem::path& path, const std::string& pathText,
                const std::string& name, const platform::FileStatus& status,
                const ParentNode* parentNode);

  BackupWalkContext& context_;
  platform::FileSystem& files_;
  WalkSink& sink_;
  // What the memo asks: the held folder is checked through it directly.
  platform::FileMetadata& base_;
  StatusMemo memo_;
  const bool continueOnError_;
  // The held parent tree of every folder on that path, innermost last ("" for none).
  std::vector<std::string> heldTrees_;
  // (device, inode) of every folder on the path from the walk's root to the current folder.
  std::vector<FolderId> pathIds_;
  // The current folder held open for the lookups of its entries (openFolder), or -1.
  int folder_ = -1;
  // The source's own entry is being scanned (scanSource for a file or a link), and the parent
  // snapshot's place of a source folder (scanSource for a folder, else nullptr).
  bool atSource_ = false;
  bool sourceFolder_ = false;
  const ParentNode* sourceNode_ = nullptr;
};

}  // namespace brimlow
