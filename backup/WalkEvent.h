#pragma once
// What the scanner of a backup walk hands the committer, in walk order, and the sink it hands
// it through: the committer itself on one thread, the pipeline's bounded queue on several.
// Plain data; an event is owned by whoever holds it and moved along.

#include <cstdint>
#include <memory>
#include <string>

#include "backup/BackupSourceReader.h"
#include "backup/NodeText.h"
#include "core/ResticResult.h"

namespace brimlow {

struct FileJob;
struct ParentNode;

// How an entry compares with the parent snapshot's node of the same name: no such node, a node
// that differs, or one the entry matches (its metadata, and its content or subtree).
enum class ChangeClass : uint8_t { New, Changed, Unmodified };

// What the scanner hands the committer, in walk order.
struct WalkEvent {
  enum class Kind {
    DirBegin,     // a folder's walk starts (countDir: a subfolder, counted now)
    DirLog,       // a folder whose listing broke off: a skip warning (phase, reason)
    DirFail,      // a folder's walk failed (error)
    DirEnd,       // a folder's entries are complete: store its tree
    Skip,         // an entry passed over with a warning (countFile: it was a file or link;
                  // leftOut: it is missing from the snapshot and named in the result)
    Fail,         // an entry that fails the walk (error)
    Symlink,      // a finished link node (change: how it compares with the parent's)
    SpecialNode,  // a finished FIFO or device node (change as for a link)
    ReusedFile,   // a file node with the parent's content
    ContentFile,  // a file node whose content is to be stored
    SubdirNode,   // the node of the subfolder whose walk ended last (or its time's error)
  };
  Kind kind = Kind::Skip;
  std::string path;
  bool countDir = false;
  bool countFile = false;
  bool leftOut = true;
  std::string phase;
  std::string reason;
  bool failed = false;
  ResticError error;
  // Symlink, SpecialNode, ReusedFile, ContentFile, SubdirNode: the node without its name,
  // content or subtree (the committer adds them as it stores the node), and the entry's name.
  NodeText node;
  std::string name;
  ChangeClass change = ChangeClass::New;
  // The event is about the backup's source itself (its entry, or the end of the source
  // folder's walk): nothing of it is skipped, whatever continueOnError says.
  bool source = false;
  // ContentFile: what the listing saw of the file (its size is the node's until it is read).
  ListedSourceFile listed;
  // A node of a parent tree (a reused file's content is taken from it), which the parent-tree
  // cache keeps until the DirEnd (or DirFail) of the folder the tree describes is committed.
  // The source folder's DirEnd: the parent snapshot's place of the source (nullptr: none).
  const ParentNode* parentNode = nullptr;
  // DirEnd, DirFail: the parent tree the scanner held for this folder, to be given back to the
  // cache once the event is committed ("" for none).
  std::string releaseTree;
  bool parentSameMetadata = false;
  std::shared_ptr<FileJob> job;
};

class WalkSink {
 public:
  virtual ~WalkSink() = default;
  // False once the consumer wants nothing more (the walk finished or failed).
  virtual bool emit(WalkEvent event) = 0;
};

}  // namespace brimlow
