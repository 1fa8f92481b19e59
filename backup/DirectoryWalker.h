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
// Also here: the pieces of parent reuse that the direct backup shares (the parent-tree cache,
// node look-up by name, the unchanged test) and the skip warning.
//
// The units: DirectoryWalker.cpp (the walk on one or several threads), WalkScanner (the scan),
// WalkPipeline and FileContentCutting (the content pipeline), WalkCommitter (the commits in
// walk order), ParentReuse.cpp, ParentTree and ParentTreePrefetch (parent reuse),
// NodeBuilding.cpp (file and link nodes), StatusMemo and BackupSourceReader.cpp (the source).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/ContentSaver.h"
#include "backup/DirectBackupOptions.h"
#include "backup/NodeText.h"
#include "backup/ParentTree.h"
#include "core/ResticResult.h"
#include "platform/FileMetadata.h"

namespace brimlow {

class BackupWriter;
class ResticRepository;
struct ExcludeFilterContext;

// --- the source's contents and listings ---------------------------------------------------------

// One file of the source opened for reading.
class SourceFile {
 public:
  virtual ~SourceFile() = default;
  // Reads up to `size` bytes into `data`; *got is 0 at the end of the file. 0 or the errno.
  virtual int read(uint8_t* data, size_t size, size_t* got) = 0;
  // What the open file is now (fstat): mode, device, inode, size and last-write time are set.
  // 0 or the errno.
  virtual int info(platform::FileStatus* status) = 0;
};

// What the walk's listing saw of a regular file it has read: the file opened for its content
// must be this one (device and inode), and a size or time that differs by the end of the read
// means the file changed while it was read.
struct ListedSourceFile {
  uint64_t deviceId = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t lastWriteTime = 0;
};
ListedSourceFile listedFileOf(const platform::FileStatus& status);

// How the read of one file's content went, besides the content itself.
struct ContentReadOutcome {
  // The file could not be opened or read, or was not the file listed: the entry is left out
  // (with continueOnError), never a failure of the repository.
  bool unreadable = false;
  // The bytes stored for the file: its node's size.
  uint64_t bytes = 0;
  // Its size or time at the end of the read differ from the listing's, or fewer bytes were
  // there: stored as read, and named in the result.
  bool changedWhileRead = false;
};

// The entries of one folder as the system listed them.
struct DirectoryListing {
  int openError = 0;  // errno of opening the listing; nothing is listed then
  int readError = 0;  // errno where advancing the listing broke off; `entries` holds the rest
  std::vector<std::filesystem::directory_entry> entries;
};

// Reads the source's file contents and folder listings. The metadata of entries goes through
// platform::FileMetadata instead. Tests replace the reader to count the files opened and to fail
// an open, a read or a listing with a chosen errno. Implementations are safe to use from any
// number of threads at once; a SourceFile is used by one thread.
class BackupSourceReader {
 public:
  virtual ~BackupSourceReader() = default;
  // The POSIX implementation. Never destroyed.
  static BackupSourceReader& real();
  // Opens a file for reading without following a link in its last component (ELOOP) and
  // without waiting (a FIFO opens at once): the caller checks with info() that it is the
  // regular file it listed before it reads. 0 or the errno.
  virtual int openFile(const std::filesystem::path& path, std::unique_ptr<SourceFile>* file) = 0;
  // Lists `path` (without "." and ".."). A folder whose listing is denied is an openError, never
  // an empty listing: the backup must name what it left out.
  virtual void listDirectory(const std::filesystem::path& path, DirectoryListing* listing) = 0;
};

// --- parent reuse -------------------------------------------------------------------------------

// The trees of the parent snapshot loaded during one backup, each in the compact form of
// ParentTree. A tree is loaded once and kept while anyone holds it: each load() is one hold,
// given back with release(); a tree no one holds any more, and that the prefetch does not have
// pinned, is dropped, so that a backup keeps the parent trees of the folders it is walking
// rather than of the whole snapshot. A tree asked for again after it was dropped (two folders
// with the same content share a tree) is loaded again; a failed load is not remembered either.
// Thread-safe: a caller asking for a tree another thread is loading waits for that load instead
// of repeating it. A tree handed out stays valid until its hold (or pin) is given back, or as
// long as the cache for a hold never given back.
class ParentTreeCache {
 public:
  explicit ParentTreeCache(const ResticRepository& repository) : repository_(repository) {}
  ParentTreeCache(const ParentTreeCache&) = delete;
  ParentTreeCache& operator=(const ParentTreeCache&) = delete;

  // The tree `treeId`, held for the caller, or nullptr for an empty id or a tree that does not
  // load (the error is dropped: a missing parent only means less reuse; nothing is held then).
  const ParentTree* load(const std::string& treeId);
  // Gives back one hold of load(); the tree goes once no hold and no pin is left.
  void release(const std::string& treeId);

  // The prefetch's load ahead of the walk: the tree is pinned (kept, not held) until unpin, so
  // it is there when the walk gets to it. nullptr, without loading, for a tree the walk has
  // already held and given back: its folder is done.
  const ParentTree* pin(const std::string& treeId);
  void unpin(const std::string& treeId);
  // How many trees are loaded that the walk has not held yet: how far the prefetch is ahead.
  size_t loadedAhead();

 private:
  struct Entry {
    ParentTree tree;
    int holders = 0;
    bool pinned = false;
    bool held = false;  // load() handed it out at least once
  };
  // The entry of `treeId`, loaded by this thread when no other is loading it. Under `lock`.
  Entry* find(const std::string& treeId, std::unique_lock<std::mutex>& lock);
  // Drops the entry when no one holds or pins it and the walk has had it. Under the lock.
  void dropIfUnused(std::map<std::string, Entry>::iterator it);

  const ResticRepository& repository_;
  std::mutex mutex_;
  std::condition_variable loaded_;  // signalled whenever a load ends, well or not
  std::map<std::string, Entry> trees_;
  std::set<std::string> loading_;  // ids some thread is loading right now
  std::set<std::string> done_;     // ids held and given back: the prefetch leaves them alone
};

// The first node of `tree`'s "nodes" whose name is `name` (the file name's raw bytes; a stored
// name is decoded from the node-name notation first, an absent or non-string name counts as
// ""). nullptr when there is none, or when `tree` is not an object with a "nodes" array;
// elements that are not objects are passed over.
const nlohmann::json* findParentNode(const nlohmann::json& tree, const std::string& name);

// True when the two nodes are equal as JSON values once "content" and "subtree" are left out
// of both: a key on one side only makes them differ, numbers compare by value, strings byte by
// byte. The walker compares a new node (raw name) with a parent node found by findParentNode,
// whose names already matched, so it leaves "name" out as well (the stored notation may differ
// from ours for a name written by another client).
bool sameNodeMetadata(const nlohmann::json& a, const nlohmann::json& b);

// One WARNING line of category "ResticRepository":
// "backupDirect: skipping '<path>' while <phase>: <reason>".
void logBackupSkip(const std::string& path, const std::string& phase, const std::string& reason);

// The skip warning, and the entry named in `result`'s skipped list. The reason loses a leading
// "<path>: " (an error's detail names the path already, the list has it beside the reason).
void recordBackupSkip(DirectBackupResult& result, const std::string& path,
                      const std::string& phase, const std::string& reason);

// What the skipped list says of an entry that is no longer what its folder's listing said:
// "changed during the backup: now a FIFO" (`mode`: st_mode of what is there now), "... now a
// different file" / "... now a different folder" for another entry of the same type.
std::string changedEntryReason(uint32_t mode, bool listedAsFolder);
// The same for a lookup of the entry that failed: ENOENT "deleted", ELOOP (the last component
// not followed) "now a symbolic link", ENOTDIR for a folder "now a file"; nullopt for errors
// that say nothing of a change.
std::optional<std::string> changedEntryReason(int err, bool listedAsFolder);

// One WARNING line of category "ResticRepository" for a file whose size or time changed while
// it was read, and the file named in `result`'s changedWhileRead list.
void recordChangedWhileRead(DirectBackupResult& result, const std::string& path);

// --- the walk -----------------------------------------------------------------------------------

// What one backup's walk works with; set up once by the direct backup and shared by every
// folder of the walk. Holds references and owns nothing. The writer's options supply
// continueOnError and the progress callback; its result record receives the file and folder
// counters (and, through the savers, the blob and byte counters).
struct BackupWalkContext {
  BackupWriter& writer;
  const ExcludeFilterContext& filter;
  ParentTreeCache& parentTrees;
  platform::FileMetadata* metadata = nullptr;  // nullptr: platform::FileMetadata::real()
  BackupSourceReader* reader = nullptr;        // nullptr: BackupSourceReader::real()
  // Threads of the pipeline: 0 chooses by the hardware (at most 8), 1 runs everything on the
  // calling thread. The results are the same for every value.
  unsigned workerThreads = 0;
};

// The number of threads a context's workerThreads value stands for.
unsigned effectiveWorkerThreads(unsigned requested);

// Walks the folder `path` (the file system's bytes) against `parentTree`, the parent snapshot's
// tree for this folder (nullptr: none), and stores its tree; the value names it. The
// folder itself is not counted (its caller does that); every subfolder, file and link below it
// is. Without continueOnError the first entry that cannot be read fails the walk; with it such
// entries are left out with a warning and named in the result's skipped list, as are subfolders
// whose walk fails with code 3 and files that cannot be opened or read. An entry that is no
// longer what its folder's listing said by the time it is read (a file or folder replaced by a
// link, a FIFO or another entry, or deleted) counts as such an entry: it is never followed or
// read, and its reason says what it is now. A file whose size or time changed while it was
// read is stored as read and named in the result's changedWhileRead. The folder `path` itself
// failing (missing, not listable) and every failure to store fail the walk either way. FIFOs,
// sockets and devices are always left out and named. A subfolder whose (device, inode) is
// already on the path being walked (a bind-mount loop) is skipped with a warning. Errors: code 3 "Directory not
// found", "Failed to open directory", "Failed to read directory", "Failed to read file type",
// "Failed to read symlink target", "Failed to read file metadata"; the savers' and writers'
// errors. Runs on the calling thread (with helpers, see above); no exception leaves it.
ResticResult<WrittenBlobInfo> backupDirectoryAgainst(BackupWalkContext& context,
                                                     const std::string& path,
                                                     const ParentTree* parentTree);
// The same with the parent tree as a tree document.
ResticResult<WrittenBlobInfo> backupDirectory(BackupWalkContext& context, const std::string& path,
                                              const nlohmann::json* parentTree);

// --- pieces the direct backup shares for a single-file or symbolic-link source -------------------

// Stores the content of the regular file `path` (`listed`: what its status said) the way the
// walk does: through the context's reader, with the savers' blob and byte counters and a
// progress call after each chunk. The value is the node's "content"; `outcome` receives the
// bytes stored and whether the file changed while it was read. Errors: code 3 "Unable to open
// input file" / "Failed to read input file" (detail: the system's text), "Input file changed
// during the backup" (detail: what it is now), code 5 "Invalid chunker polynomial", the
// writer's errors.
ResticResult<nlohmann::json> backupFileContent(BackupWalkContext& context, const std::string& path,
                                               const ListedSourceFile& listed,
                                               ContentReadOutcome* outcome);

// A symbolic link's node time: the link's own last-write time (lstat), never its target's, so a
// link whose target changed is still unchanged and a dangling link is an ordinary entry.
// Failure: code 3 "Failed to read file metadata", as readFileTime.
ResticResult<std::string> readSymlinkTime(const std::filesystem::path& path,
                                          platform::FileMetadata* meta);

// The node of a symbolic link named `name` at `path`, with its time and target already read.
nlohmann::json makeSymlinkNode(const std::string& path, const std::string& name,
                               const std::string& time, const std::string& target,
                               platform::FileMetadata* meta);

// The node of a regular file without its "content": every key the unchanged test compares.
nlohmann::json makeFileNode(const std::filesystem::directory_entry& entry, const std::string& name,
                            const std::string& time, uint64_t size, platform::FileMetadata* meta);

// The same nodes as node texts without "name" (added as a node is stored), built from the
// status the walk has already read: the link's own status for a link, the status following
// links otherwise; nullptr when it could not be read (owner 0, mode 0666 for a file, no
// attributes, as each piece falls back). The extended attributes of a file or folder are read
// through `meta` (extendedAttributesText), and each one that cannot be recorded is a WARNING
// line of category "ResticRepository". A folder's node gets its "subtree" once its tree is
// stored. A link has no extended attributes of the user namespace on this system.
NodeText symlinkNodeText(const platform::FileStatus* own, const std::string& time,
                         const std::string& target);
NodeText fileNodeText(const std::filesystem::path& path, const platform::FileStatus* status,
                      const std::string& time, uint64_t size, platform::FileMetadata* meta);
NodeText dirNodeText(const std::filesystem::path& path, const platform::FileStatus& status,
                     const std::string& time, platform::FileMetadata* meta);

// The parent node's content ids when a file whose new node is `node` may reuse them without
// being read: the parent node is a "file" whose "content" is an array of ids, its metadata
// equals the new node's, and every content id is a data blob in the repository's index (so
// content lost with a pack is read again and stored anew). nullptr otherwise.
const std::vector<std::string>* reusableContent(const ResticRepository& repository,
                                                const nlohmann::json& node,
                                                const ParentNode* parentNode);
// The same for a new node's text.
const std::vector<std::string>* reusableContent(const ResticRepository& repository,
                                                const NodeText& node,
                                                const ParentNode* parentNode);

// The walk's unchanged test of a new node against the parent node of the same name (found by
// findParentNode): sameNodeMetadata with "name" left out too.
bool sameNodeMetadataByName(const nlohmann::json& node, const nlohmann::json& parentNode);

// The value of a string member, or "" when it is absent or not a string.
std::string nodeStringField(const nlohmann::json& node, const char* key);

}  // namespace brimlow
