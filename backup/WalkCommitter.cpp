#include "backup/WalkCommitter.h"

#include <utility>

#include "backup/BackupWriter.h"
#include "backup/FileContentCutting.h"
#include "backup/ParentReuse.h"
#include "backup/WalkPipeline.h"
#include "core/NodeName.h"

namespace brimlow {

using nlohmann::json;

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
      closeFrame(saveTreeNodes(context_.writer, std::move(nodes), treeScratch_), false);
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
      if (event.linkClass == 2) {
        result.filesUnmodified += 1;
      } else if (event.linkClass == 1) {
        result.filesChanged += 1;
      } else {
        result.filesNew += 1;
      }
      reportProgress();
      addNode(event);
      break;
    case Kind::ReusedFile:
      result.totalFilesProcessed += 1;
      result.filesUnmodified += 1;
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
    if (read.unreadable && skippable(content.error)) {
      skip(event.path, "reading file contents", content.error.detail);
      return;
    }
    fail(std::move(content.error));
    return;
  }
  DirectBackupResult& result = context_.writer.result();
  result.totalFilesProcessed += 1;
  if (event.parentNode != nullptr) {
    if (sameContent(*event.parentNode, content.value)) {
      result.filesUnmodified += 1;
    } else {
      result.filesChanged += 1;
    }
  } else {
    result.filesNew += 1;
  }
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
  DirectBackupResult& result = context_.writer.result();
  if (event.parentNode != nullptr) {
    const bool unchanged = event.parentNode->type == "dir" && event.parentSameMetadata &&
                           event.parentNode->subtree == child.value.id;
    if (unchanged) {
      result.dirsUnmodified += 1;
    } else {
      result.dirsChanged += 1;
    }
  } else {
    result.dirsNew += 1;
  }
  event.node.addString("subtree", child.value.id);
  addNode(event);
}

}  // namespace brimlow
