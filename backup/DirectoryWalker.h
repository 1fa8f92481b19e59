#pragma once
// The directory walk of a backup: lists a folder, leaves out excluded entries, builds a tree
// node for every file, folder and symbolic link with its metadata, reuses the stored content of
// files unchanged since the parent snapshot, has the content of every other file stored,
// descends into subfolders and stores each folder's tree document, children first.
//
// The walk runs as a pipeline whose results do not depend on the number of threads: one
// scanner thread lists folders and reads metadata in walk order; reader threads read and cut
// the files that must be stored (in that order); worker threads hash, compress and encrypt the
// chunks; the calling thread commits everything in walk order: chunks into packs, nodes into
// node lists, trees, counters, skip warnings and progress calls. Trees, node order, pack
// contents, counters and log lines are therefore those of a run on one thread (workerThreads
// 1 runs it all on the calling thread). Memory stays bounded: at most a few dozen MiB of
// chunks are in flight, and the scanner runs at most a few thousand entries ahead.
//
// The units below it: WalkContext (what the parts share), WalkScanner (the scan), WalkPipeline
// and FileContentCutting (the content pipeline), WalkCommitter (the commits in walk order),
// ParentReuse, ParentTree and ParentTreePrefetch (parent reuse), NodeBuilding (file, folder
// and link nodes), StatusMemo and BackupSourceReader (the source).

#include <string>

#include <nlohmann/json.hpp>

#include "backup/BackupSourceReader.h"
#include "backup/ContentSaver.h"
#include "backup/ParentTree.h"
#include "backup/WalkContext.h"
#include "core/ResticResult.h"

namespace brimlow {

// Walks the folder `path` (the file system's bytes) against `parentTree`, the parent snapshot's
// tree for this folder (nullptr: none), and stores its tree; the value names it. The folder
// itself is not counted (its caller does that); every subfolder, file, link, FIFO and device
// node below it is. Without continueOnError the first entry that cannot be read fails the
// walk; with it such entries are left out with a warning and named in the result's skipped
// list, as are subfolders whose walk fails with code 3 and files that cannot be opened or read.
// An entry that is no longer what its folder's listing said by the time it is read (a file or
// folder replaced by a link, a FIFO or another entry, or deleted) counts as such an entry: it
// is never followed or read, and its reason says what it is now. A file whose size or time
// changed while it was read is stored as read and named in the result's changedWhileRead. The
// folder `path` itself failing (missing, not listable) and every failure to store fail the
// walk either way. FIFOs and device nodes get nodes of their own (their metadata; nothing of
// them is opened); sockets are passed over without a word. A subfolder whose (device, inode)
// is already on the path being walked (a bind-mount loop) is skipped with a warning. Errors:
// code 3 "Directory not found", "Failed to open directory", "Failed to read directory",
// "Failed to read file type", "Failed to read symlink target", "Failed to read file metadata";
// the savers' and writers' errors. Runs on the calling thread (with helpers, see above); no
// exception leaves it.
ResticResult<WrittenBlobInfo> backupDirectoryAgainst(BackupWalkContext& context,
                                                     const std::string& path,
                                                     const ParentTree* parentTree);
// The same with the parent tree as a tree document.
ResticResult<WrittenBlobInfo> backupDirectory(BackupWalkContext& context, const std::string& path,
                                              const nlohmann::json* parentTree);

// Stores the backup's source `path`, looked at and counted the way the walk looks at and counts
// every entry below it, and names the tree that stands for it. A folder is walked as above and
// counted itself too: as a folder processed, and new (no `sourceNode`, the parent snapshot's
// place of the source), unmodified (its tree is that node's subtree) or changed; its metadata
// is not compared, since the snapshot does not hold it. A file or a symbolic link is stored as
// the one node of a tree, counted as a file against the node of its name in `parentTree`. What
// cannot be read of the source itself fails the backup, continueOnError or not: a snapshot
// without it would only look like a backup. Errors: code 3 "Failed to read source file type"
// (detail: the path and the system's text), code 1 "Unsupported source path type" (detail: the
// path) for anything but a folder, a file or a link; those of the walk and of a file's content.
ResticResult<WrittenBlobInfo> backupSource(BackupWalkContext& context, const std::string& path,
                                           const ParentTree* parentTree,
                                           const ParentNode* sourceNode);

// Stores the content of the regular file `path` (`listed`: what its status said) the way the
// walk does: through the context's file system, with the savers' blob and byte counters and a
// progress call after each chunk. The value is the node's "content"; `outcome` receives the
// bytes stored and whether the file changed while it was read. Errors: code 3 "Unable to open
// input file" / "Failed to read input file" (detail: the system's text), "Input file changed
// during the backup" (detail: what it is now), code 5 "Invalid chunker polynomial", the
// writer's errors.
ResticResult<nlohmann::json> backupFileContent(BackupWalkContext& context, const std::string& path,
                                               const ListedSourceFile& listed,
                                               ContentReadOutcome* outcome);

}  // namespace brimlow
