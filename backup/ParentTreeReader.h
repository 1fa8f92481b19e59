#pragma once
// Reads the parent snapshot's trees for one backup from their pack files with few file
// operations. Read one at a time through the repository, every folder of the walk costs an
// open, a status, a read and a close of its tree's pack; on a network mount each of those is a
// round trip to the server, and a walk of a thousand folders makes four thousand on one pack.
//
// Here each pack is opened once and kept open while the walk reads it (OpenPackFiles), and the
// read of one tree takes along, in the same read, the trees of its pack that the walk will read
// soon and that lie close to it: those it was told of through expect() (a folder's subtrees,
// once the folder's tree is read), whose places the index gives, and the bytes between them.
// A backup writes each folder's tree after the trees of everything below it, so the trees of a
// folder's subfolders, and all of theirs, lie together just before its own: the stretch of a
// pack between two sibling folders' trees holds the trees the walk reads below the second one.
// The stretch read is kept, as stored, and serves every later read that falls inside it, until
// every byte of it has been handed out, until the room is needed for a newer stretch, or until
// close(); all stretches together stay within a budget of bytes, and a read that cannot have
// the room takes fewer neighbours along (at worst none).
//
// The text handed out is the one ResticRepository::readTreeText gives: a tree whose bytes do
// not decode here (or whose pack does not open or read) is left to readTreeText, whose answer
// (and error, log lines and other locations of the blob) is then the result.
//
// Thread-safe: the walk's helpers and its scanner read at once. One mutex guards what is
// expected and what is kept; it is never held while a file is opened or read or a blob decoded.
// A thread asking for a tree inside a stretch another thread is reading waits for that read.
// The repository must stay open for the reader's lifetime.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Bytes.h"
#include "core/OpenPackFiles.h"
#include "core/ResticResult.h"

namespace brimlow {

class ResticRepository;

class ParentTreeReader {
 public:
  struct Limits {
    size_t openPacks = 32;               // pack files open at once
    uint64_t readAheadBudget = 4194304;  // bytes of all stretches kept or being read
    uint64_t joinedReadMax = 1048576;    // bytes one stretch spans at most
    uint64_t gapMax = 262144;            // bytes between two expected trees read through
  };

  explicit ParentTreeReader(const ResticRepository& repository)
      : ParentTreeReader(repository, Limits{}) {}
  ParentTreeReader(const ResticRepository& repository, Limits limits);
  ParentTreeReader(const ParentTreeReader&) = delete;
  ParentTreeReader& operator=(const ParentTreeReader&) = delete;

  // Trees the walk will read soon: the read of a tree of the same pack may take them along. An
  // id not in the index is passed over, and one expected already or lying in a stretch kept
  // stays as it is.
  void expect(const std::vector<std::string>& treeIds);
  // Trees the walk will not read after all (the subtrees of a folder it is done with): a later
  // read no longer takes them along.
  void forget(const std::vector<std::string>& treeIds);

  // The tree's document text, as ResticRepository::readTreeText gives it.
  ResticResult<Bytes> readText(const std::string& treeId);

  // The walk is done: the expectations and the stretches kept are dropped and the pack files
  // closed (a later read opens them again).
  void close();

  // Bytes of the stretches kept (for tests).
  uint64_t readAheadBytes() const;

 private:
  struct Place {
    std::string packId;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  struct Expected {
    std::string treeId;
    uint64_t length = 0;
  };
  // A stretch of one pack read at once for several trees.
  struct Window {
    std::string packId;
    uint64_t begin = 0;
    uint64_t size = 0;
    std::shared_ptr<const Bytes> bytes;  // null while it is being read
    uint64_t served = 0;                 // bytes of the trees handed out from it
    bool keep = true;                    // false: dropped as soon as its read ends
  };
  using WindowList = std::list<Window>;

  // Where the tree is read from: its first location of type tree (the order readTreeText tries
  // them in), else its first one. False when the index has none that fits a pack. Takes the
  // index's mutex.
  bool placeOf(const std::string& treeId, Place* place) const;
  // Removes the expectation of `treeId`. Under the lock.
  void dropExpected(const std::string& treeId);
  // The stretch, kept or being read, that holds all of `place`, or end(). Under the lock.
  WindowList::iterator windowHolding(const Place& place);
  // Widens [begin, end) over the expected trees of `place`'s pack near it, spanning at most
  // `maxSpan` bytes; those trees are no longer expected (the stretch serves them). True when
  // any was taken. Under the lock.
  bool takeNeighbours(const Place& place, uint64_t maxSpan, uint64_t* begin, uint64_t* end);
  // Room for a new stretch: the budget less the stretches being read. Under the lock.
  uint64_t roomForStretch() const;
  // Drops kept stretches, least recently used first, until `size` more bytes fit the budget.
  // Under the lock.
  void makeRoom(uint64_t size);
  // Drops a stretch and gives its bytes back to the budget. Under the lock.
  void dropWindow(WindowList::iterator window);
  // The stored bytes of `place`, copied out of a stretch that holds them.
  static Bytes slice(const Window& window, const Place& place);
  // The stored bytes of `place` read on their own from the open pack. False when not read.
  bool readAlone(const Place& place, Bytes* stored);
  // `size` bytes at `begin` of the pack in one read, or nullptr.
  std::shared_ptr<const Bytes> readStretch(const std::string& packId, uint64_t begin,
                                           uint64_t size);
  // The tree's text from the bytes read at `place`; a copy that does not decode is logged and
  // the repository's own read, which tries every copy the index names, answers instead.
  ResticResult<Bytes> decodeOrFallBack(const std::string& treeId, const Place& place,
                                       Bytes stored) const;

  const ResticRepository& repository_;
  const Limits limits_;
  OpenPackFiles packs_;

  mutable std::mutex mutex_;
  std::condition_variable readDone_;  // signalled whenever a stretch's read ends
  std::unordered_map<std::string, Place> expected_;
  // The expected trees by pack and offset, for finding a read's neighbours.
  std::unordered_map<std::string, std::map<uint64_t, Expected>> expectedByPack_;
  WindowList windows_;       // most recently used first
  uint64_t windowBytes_ = 0;  // the sizes of all stretches, kept or being read
};

}  // namespace brimlow
