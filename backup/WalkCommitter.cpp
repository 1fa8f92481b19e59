#include "backup/WalkCommitter.h"

#include <utility>

#include "backup/BackupWriter.h"
#include "backup/FileContentCutting.h"
#include "backup/ParentReuse.h"
#include "backup/WalkPipeline.h"
#include "core/NodeName.h"

namespace brimlow {

using nlohmann::json;

namespace {

// The one place an entry is counted against the parent snapshot: a folder among the folders,
// anything else (a file, a link, a FIFO or a device) among the files.
void countChange(DirectBackupResult& result, bool folder, ChangeClass change) {
  switch (change) {
    case ChangeClass::New:
      (folder ? result.dirsNew : result.filesNew) += 1;
      break;
    case ChangeClass::Changed:
      (folder ? result.dirsChanged : result.filesChanged) += 1;
      break;
    case ChangeClass::Unmodified:
      (folder ? result.dirsUnmodified : result.filesUnmodified) += 1;
      break;
  }
}

// A folder is unmodified when its parent node is a folder with the same metadata whose subtree
// is the folder's tree as stored now.
ChangeClass folderChange(const ParentNode* parent, bool sameMetadata, const std::string& treeId) {
  if (parent == nullptr) return ChangeClass::New;
  const bool unchanged = parent->type == "dir" && sameMetadata && parent->subtree == treeId;
  return unchanged ? ChangeClass::Unmodified : ChangeClass::Changed;
}

}  // namespace

WalkCommitter::WalkCommitter(BackupWalkContext& context, WalkPipeline* pipeline)
    : context_(context),
      pipeline_(pipeline),
      continueOnError_(context.writer.options().continueOnError) {}

bool WalkCommitter::finished() const { return finished_; }

ResticResult<WrittenBlobInfo>& WalkCommitter::outcome() { return outcome_; }

bool WalkCommitter::handle(WalkEvent& event) {
  if (finished_) return false;
  DirectBackupResult& result = context_.writer.result();
  using Kind = WalkEvent::Kind;
  switch (event.kind) {
    case Kind::DirBegin:
      if (event.countDir) result.totalDirsProcessed += 1;
      frames_.emplace_back();
      break;
    case Kind::DirLog:
      // The folder is stored with what was listed; the rest of it is missing.
      skip(event.path, event.phase, event.reason);
      break;
    case Kind::DirFail:
      frames_.pop_back();
      closeFrame(ResticResult<WrittenBlobInfo>(std::move(event.error)), true);
      releaseParentTree(event);
      break;
    case Kind::DirEnd: {
      std::vector<TreeNodeText> nodes = std::move(frames_.back());
      frames_.pop_back();
      ResticResult<WrittenBlobInfo> stored =
          saveTreeNodes(context_.writer, std::move(nodes), treeScratch_);
      // The source folder has no node of its own to compare: its tree is compared with the
      // parent snapshot's tree of the source.
      if (event.source && stored.ok) {
        countChange(result, true,
                    folderChange(event.parentNode, event.parentSameMetadata, stored.value.id));
      }
      closeFrame(std::move(stored), false);
      // The document of an unusually large folder is not kept for the rest of the walk: most
      // trees are a few kilobytes, and the room of the largest would stay resident to the end.
      if (treeScratch_.capacity() > kKeptTreeScratch) Bytes().swap(treeScratch_);
      releaseParentTree(event);
      break;
    }
    case Kind::Skip:
      // A file left out of the snapshot is named in the skipped list, not counted as backed up:
      // the snapshot's file count must match what it holds.
      if (event.countFile && !event.leftOut) result.totalFilesProcessed += 1;
      if (event.leftOut) {
        skip(event.path, event.phase, event.reason);
      } else {
        logBackupSkip(event.path, event.phase, event.reason);
      }
      break;
    case Kind::Fail:
      if (event.countFile) result.totalFilesProcessed += 1;
      fail(std::move(event.error));
      break;
    case Kind::Symlink:
    case Kind::SpecialNode:
      result.totalFilesProcessed += 1;
      countChange(result, false, event.change);
      reportProgress();
      addNode(event);
      break;
    case Kind::ReusedFile:
      result.totalFilesProcessed += 1;
      countChange(result, false, ChangeClass::Unmodified);
      // A folder's reused files make no progress call each (an unchanged re-backup would make
      // one per file for nothing); a source that is one file reports its one.
      if (event.source) reportProgress();
      event.node.addStrings("content", event.parentNode->content);
      addNode(event);
      break;
    case Kind::ContentFile:
      commitFile(event);
      break;
    case Kind::SubdirNode:
      commitSubdir(event);
      break;
  }
  return !finished_;
}

void WalkCommitter::addNode(WalkEvent& event) {
  // The stored form: the name in the node-name notation (always UTF-8, so it writes as JSON).
  event.node.addString("name", escapeNodeName(event.name));
  frames_.back().push_back(TreeNodeText{std::move(event.name), event.node.text()});
}

void WalkCommitter::releaseParentTree(const WalkEvent& event) {
  // Every event of the folder that could point into its parent tree is committed now.
  if (!event.releaseTree.empty()) context_.parentTrees.release(event.releaseTree);
}

void WalkCommitter::fail(ResticError error) {
  finished_ = true;
  outcome_ = ResticResult<WrittenBlobInfo>(std::move(error));
}

bool WalkCommitter::skippable(const ResticError& error) const {
  return continueOnError_ && error.code == IoError;
}

void WalkCommitter::reportProgress() {
  const DirectBackupOptions& options = context_.writer.options();
  const DirectBackupResult& result = context_.writer.result();
  if (options.progress) options.progress(result.totalBytesProcessed, result.totalFilesProcessed);
}

void WalkCommitter::skip(const std::string& path, const std::string& phase,
                         const std::string& reason) {
  recordBackupSkip(context_.writer.result(), path, phase, reason);
}

void WalkCommitter::closeFrame(ResticResult<WrittenBlobInfo> stored, bool unreadable) {
  if (frames_.empty()) {
    finished_ = true;
    outcome_ = std::move(stored);
    return;
  }
  // A subfolder that failed with an error the parent may not skip fails everything: every
  // level would pass it on unchanged. A tree that could not be stored is the repository's
  // failure, never a folder to leave out.
  if (!stored.ok && !(unreadable && skippable(stored.error))) {
    fail(std::move(stored.error));
    return;
  }
  lastChild_ = std::move(stored);
}

void WalkCommitter::commitFile(WalkEvent& event) {
  // Only a file that cannot be opened or read is left out; a chunk that cannot be sealed or
  // stored is the repository's failure and ends the backup.
  ContentReadOutcome read;
  ResticResult<json> content =
      event.job ? pipeline_->commitJob(*event.job, &read)
                : storeFileInline(context_, event.path, event.listed, &read);
  event.job.reset();
  if (!content.ok) {
    if (read.unreadable && !event.source && skippable(content.error)) {
      skip(event.path, "reading file contents", content.error.detail);
      return;
    }
    fail(std::move(content.error));
    return;
  }
  DirectBackupResult& result = context_.writer.result();
  result.totalFilesProcessed += 1;
  ChangeClass change = ChangeClass::New;
  if (event.parentNode != nullptr) {
    change = sameContent(*event.parentNode, content.value) ? ChangeClass::Unmodified
                                                           : ChangeClass::Changed;
  }
  countChange(result, false, change);
  // The node's size is that of the bytes stored, whatever the listing said: a reader of the
  // snapshot must find as many bytes as the size promises.
  if (read.bytes != event.listed.size) event.node.replaceUnsigned("size", read.bytes);
  if (read.changedWhileRead) recordChangedWhileRead(result, event.path);
  event.node.addJson("content", content.value.dump());
  reportProgress();
  addNode(event);
}

void WalkCommitter::commitSubdir(WalkEvent& event) {
  ResticResult<WrittenBlobInfo> child = std::move(lastChild_);
  lastChild_ = ResticResult<WrittenBlobInfo>();
  if (!child.ok) {
    skip(event.path, "backing up directory", child.error.detail);
    return;
  }
  if (event.failed) {
    if (continueOnError_) {
      skip(event.path, "reading directory metadata", event.error.detail);
      return;
    }
    fail(std::move(event.error));
    return;
  }
  countChange(context_.writer.result(), true,
              folderChange(event.parentNode, event.parentSameMetadata, child.value.id));
  event.node.addString("subtree", child.value.id);
  addNode(event);
}

}  // namespace brimlow
