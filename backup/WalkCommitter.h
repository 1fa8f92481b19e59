#pragma once
// The committer of a backup walk: applies the scanner's events in walk order on the calling
// thread, which is everything a walk on one thread does in order: file contents into packs
// (through the pipeline, or read right here without one), nodes into their folder's node list,
// trees stored children first, the counters, the skip warnings and the progress calls. One
// thread only.

#include <vector>

#include <nlohmann/json.hpp>

#include "backup/ContentSaver.h"
#include "backup/WalkContext.h"
#include "backup/WalkEvent.h"
#include "core/ResticResult.h"

namespace brimlow {

class WalkPipeline;

class WalkCommitter {
 public:
  WalkCommitter(BackupWalkContext& context, WalkPipeline* pipeline);

  bool finished() const;
  ResticResult<WrittenBlobInfo>& outcome();

  // Applies one event; false once the walk has its outcome.
  bool handle(WalkEvent& event);

  void fail(ResticError error);
  void releaseParentTree(const WalkEvent& event);

 private:
  bool skippable(const ResticError& error) const;

  void reportProgress();

  // Ends the innermost folder with its stored tree, or with the failure of its walk; only a
  // failure to read the folder (`unreadable`) may be skipped by its parent.
  void closeFrame(ResticResult<WrittenBlobInfo> stored, bool unreadable);

  // The skip warning, and the entry named in the result.
  void skip(const std::string& path, const std::string& phase, const std::string& reason);

  void commitFile(WalkEvent& event);

  void commitSubdir(WalkEvent& event);

  BackupWalkContext& context_;
  WalkPipeline* pipeline_;
  const bool continueOnError_;
  // Adds the event's finished node to the innermost folder's list, in its stored form.
  void addNode(WalkEvent& event);

  // The node lists of the folders being walked, innermost last.
  std::vector<std::vector<TreeNodeText>> frames_;
  Bytes treeScratch_;  // the document of the tree being stored, kept from tree to tree
  static constexpr size_t kKeptTreeScratch = 1048576;  // 1 MiB
  ResticResult<WrittenBlobInfo> lastChild_;
  bool finished_ = false;
  ResticResult<WrittenBlobInfo> outcome_;
};

}  // namespace brimlow
