#include "core/OpenPackFiles.h"

#include <utility>

#include "core/ResticRepository.h"
#include "platform/FileSystem.h"

namespace brimlow {

OpenPackFiles::Pack::~Pack() = default;

OpenPackFiles::OpenPackFiles(const ResticRepository& repository, size_t limit)
    : repository_(repository), limit_(limit == 0 ? 1 : limit) {}

OpenPackFiles::~OpenPackFiles() = default;

std::shared_ptr<const OpenPackFiles::Pack> OpenPackFiles::open(const std::string& packId,
                                                                int* error) {
  if (error != nullptr) *error = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto it = packs_.find(packId);
    if (it != packs_.end()) return it->second;
    if (opening_.count(packId) == 0) break;
    opened_.wait(lock);
  }
  const std::string path = repository_.packPath(packId);
  if (path.empty()) return nullptr;
  opening_.insert(packId);
  // Whatever way the open ends, the threads waiting for it must learn of it.
  struct EndOpen {
    OpenPackFiles& files;
    const std::string& id;
    std::unique_lock<std::mutex>& lock;
    ~EndOpen() {
      if (!lock.owns_lock()) lock.lock();
      files.opening_.erase(id);
      files.opened_.notify_all();
    }
  } endOpen{*this, packId, lock};
  lock.unlock();

  // Opened without the lock: the other packs' readers need not wait for this one's server.
  auto pack = std::make_shared<Pack>();
  if (const int err = repository_.files().openForReading(path, platform::ReadAccess::Any,
                                                         &pack->file);
      err != 0) {
    if (error != nullptr) *error = err;
    return nullptr;
  }
  // Its size bounds the reads that take more than one blob; without it each blob is read alone.
  if (platform::FileStatus info; pack->file->status(&info) == 0) {
    pack->size = info.size;
    pack->sized = true;
  }

  lock.lock();
  packs_.emplace(packId, pack);
  order_.push_front(packId);
  while (packs_.size() > limit_) {
    packs_.erase(order_.back());  // readers still holding it keep it open
    order_.pop_back();
  }
  return pack;
}

void OpenPackFiles::closeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  packs_.clear();
  order_.clear();
}

}  // namespace brimlow
