#pragma once
// The pack files one reader (a restore, a backup's walk of its parent trees) keeps open while it
// works, so that the blobs it takes from one pack cost one open of the file rather than one per
// blob: on a network mount each open, status and close is a round trip to the server.
//
// Each pack is opened once and shared by every thread reading from it; a thread asking for a
// pack another thread is opening waits for that open instead of repeating it. At most `limit`
// files stay open: beyond, the one opened longest ago is let go, and a reader still holding it
// keeps it open until it is done with it. Pack files never change once written (their name is
// the hash of their bytes), so an open file stays true to its name however long it is held.
// Thread-safe; the repository must outlive the object.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace brimlow {
namespace platform {
class ReadableFile;
}

class ResticRepository;

class OpenPackFiles {
 public:
  struct Pack {
    std::unique_ptr<platform::ReadableFile> file;
    uint64_t size = 0;   // 0 when the open file could not tell
    bool sized = false;  // whether it could
    ~Pack();
  };

  OpenPackFiles(const ResticRepository& repository, size_t limit);
  OpenPackFiles(const OpenPackFiles&) = delete;
  OpenPackFiles& operator=(const OpenPackFiles&) = delete;
  ~OpenPackFiles();

  // The open pack file `packId` (ResticRepository::packPath), or nullptr when it cannot be
  // opened, with the open's errno in `error` when given (0 for a pack id without a path); a
  // failed open is not remembered.
  std::shared_ptr<const Pack> open(const std::string& packId, int* error = nullptr);
  // Lets go of every open file (readers holding one keep it until they are done); a later
  // open() opens again.
  void closeAll();

 private:
  const ResticRepository& repository_;
  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable opened_;  // signalled whenever an open ends, well or not
  std::unordered_map<std::string, std::shared_ptr<const Pack>> packs_;
  std::list<std::string> order_;               // most recently opened first
  std::unordered_set<std::string> opening_;    // packs some thread is opening right now
};

}  // namespace brimlow
