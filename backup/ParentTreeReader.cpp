#include "backup/ParentTreeReader.h"

#include <iterator>
#include <limits>
#include <utility>

#include "core/BlobDecoding.h"
#include "core/BlobTypes.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/ResticRepository.h"
#include "platform/FileSystem.h"

namespace brimlow {
namespace {

constexpr uint64_t kMaxSignedOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// A stored blob holds at least its nonce and its MAC.
constexpr uint64_t kMinStoredLength = 32;
// Stretches kept at most, whatever their bytes: each read looks through them.
constexpr size_t kMaxWindows = 64;

}  // namespace

ParentTreeReader::ParentTreeReader(const ResticRepository& repository, Limits limits)
    : repository_(repository), limits_(limits), packs_(repository, limits.openPacks) {}

bool ParentTreeReader::placeOf(const std::string& treeId, Place* place) const {
  const std::optional<BlobLocation> found = repository_.blobLocationOfType(treeId, kBlobTypeTree);
  if (!found) return false;
  const BlobLocation& chosen = *found;
  // What cannot be a stored blob of this pack is left to the repository, which says why.
  if (chosen.length < kMinStoredLength || chosen.offset > kMaxSignedOffset ||
      chosen.length > kMaxSignedOffset - chosen.offset) {
    return false;
  }
  *place = Place{chosen.packId, chosen.offset, chosen.length};
  return true;
}

void ParentTreeReader::expect(const std::vector<std::string>& treeIds) {
  std::vector<std::pair<std::string, Place>> places;
  places.reserve(treeIds.size());
  for (const std::string& id : treeIds) {
    Place place;
    if (placeOf(id, &place)) places.emplace_back(id, std::move(place));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, place] : places) {
    // A tree inside a stretch already read (the subfolders of a folder whose siblings came in
    // one read) is served from it: another stretch must not read it again.
    if (expected_.count(id) != 0 || windowHolding(place) != windows_.end()) continue;
    // Two ids at one place are a damaged index: the second is read on its own.
    if (!expectedByPack_[place.packId].emplace(place.offset, Expected{id, place.length}).second) {
      continue;
    }
    expected_.emplace(id, std::move(place));
  }
}

void ParentTreeReader::dropExpected(const std::string& treeId) {
  auto it = expected_.find(treeId);
  if (it == expected_.end()) return;
  auto pack = expectedByPack_.find(it->second.packId);
  if (pack != expectedByPack_.end()) {
    pack->second.erase(it->second.offset);
    if (pack->second.empty()) expectedByPack_.erase(pack);
  }
  expected_.erase(it);
}

void ParentTreeReader::forget(const std::vector<std::string>& treeIds) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& id : treeIds) dropExpected(id);
}

bool ParentTreeReader::takeNeighbours(const Place& place, uint64_t maxSpan, uint64_t* begin,
                                      uint64_t* end) {
  auto pack = expectedByPack_.find(place.packId);
  if (pack == expectedByPack_.end()) return false;
  std::map<uint64_t, Expected>& byOffset = pack->second;
  // `right`: the first tree at or after the stretch's end; the trees before `left` lie before
  // its beginning. A tree overlapping the stretch (a damaged index) is passed over.
  auto right = byOffset.lower_bound(*end);
  auto left = byOffset.lower_bound(*begin);
  auto fits = [&](uint64_t from, uint64_t to, uint64_t gap) {
    return gap <= limits_.gapMax && to - from <= maxSpan;
  };
  auto take = [&](std::map<uint64_t, Expected>::iterator it) {
    expected_.erase(it->second.treeId);
    return byOffset.erase(it);
  };
  bool taken = false;
  for (;;) {
    while (right != byOffset.end() && right->first < *end) ++right;
    while (left != byOffset.begin() &&
           std::prev(left)->first + std::prev(left)->second.length > *begin) {
      --left;
    }
    const bool hasRight = right != byOffset.end();
    const bool hasLeft = left != byOffset.begin();
    const uint64_t gapRight = hasRight ? right->first - *end : 0;
    const uint64_t rightEnd = hasRight ? right->first + right->second.length : 0;
    const auto before = hasLeft ? std::prev(left) : byOffset.end();
    const uint64_t gapLeft = hasLeft ? *begin - (before->first + before->second.length) : 0;
    const bool rightFits = hasRight && fits(*begin, rightEnd, gapRight);
    const bool leftFits = hasLeft && fits(before->first, *end, gapLeft);
    // The nearer neighbour first: the stretch then spends the least on bytes between trees.
    if (rightFits && (!leftFits || gapRight <= gapLeft)) {
      *end = rightEnd;
      const bool same = left == right;
      right = take(right);
      if (same) left = right;
    } else if (leftFits) {
      *begin = before->first;
      take(before);
    } else {
      break;
    }
    taken = true;
  }
  if (byOffset.empty()) expectedByPack_.erase(pack);
  return taken;
}

ParentTreeReader::WindowList::iterator ParentTreeReader::windowHolding(const Place& place) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->packId == place.packId && place.offset >= it->begin &&
        place.offset - it->begin <= it->size && place.length <= it->size - (place.offset - it->begin)) {
      return it;
    }
  }
  return windows_.end();
}

uint64_t ParentTreeReader::roomForStretch() const {
  uint64_t reading = 0;
  for (const Window& window : windows_) {
    if (!window.bytes) reading += window.size;
  }
  return reading < limits_.readAheadBudget ? limits_.readAheadBudget - reading : 0;
}

void ParentTreeReader::dropWindow(WindowList::iterator window) {
  windowBytes_ -= window->size;
  windows_.erase(window);
}

void ParentTreeReader::makeRoom(uint64_t size) {
  // Least recently used first; a stretch being read is its reader's to settle.
  for (auto it = windows_.end(); it != windows_.begin() &&
                                 (windowBytes_ + size > limits_.readAheadBudget ||
                                  windows_.size() >= kMaxWindows);) {
    --it;
    if (it->bytes) {
      windowBytes_ -= it->size;
      it = windows_.erase(it);
    }
  }
}

Bytes ParentTreeReader::slice(const Window& window, const Place& place) {
  const auto from = window.bytes->begin() + static_cast<std::ptrdiff_t>(place.offset - window.begin);
  return Bytes(from, from + static_cast<std::ptrdiff_t>(place.length));
}

bool ParentTreeReader::readAlone(const Place& place, Bytes* stored) {
  const std::shared_ptr<const OpenPackFiles::Pack> pack = packs_.open(place.packId);
  if (!pack) return false;
  if (pack->size != 0 && (place.offset > pack->size || place.length > pack->size - place.offset)) {
    return false;
  }
  stored->resize(static_cast<size_t>(place.length));
  return pack->file->readAt(place.offset, stored->data(), stored->size()) == 0;
}

ResticResult<Bytes> ParentTreeReader::decodeOrFallBack(const std::string& treeId,
                                                       const Place& place, Bytes stored) const {
  ResticResult<Bytes> plaintext = decodeBlob(repository_.masterKey, std::move(stored), treeId);
  ResticError failure;
  if (plaintext.ok) {
    ResticResult<Bytes> text = decodeRepositoryJson(std::move(plaintext.value), treeId);
    if (text.ok) return text;
    failure = std::move(text.error);
  } else {
    failure = std::move(plaintext.error);
  }
  // Said, not hidden: a damaged copy must show in the log even when another copy serves.
  Logger::instance().log("ResticRepository", LogWarning,
                         "parent tree '%s' at pack '%s' offset %llu failed: %s; read again",
                         treeId.c_str(), place.packId.c_str(),
                         static_cast<unsigned long long>(place.offset), failure.message.c_str());
  return repository_.readTreeText(treeId);
}

ResticResult<Bytes> ParentTreeReader::readText(const std::string& treeId) {
  std::unique_lock<std::mutex> lock(mutex_);
  Place place;
  if (auto it = expected_.find(treeId); it != expected_.end()) {
    place = it->second;
  } else {
    lock.unlock();
    if (!placeOf(treeId, &place)) return repository_.readTreeText(treeId);
    lock.lock();
  }
  // The tree stays expected until its own read starts, so that a read starting meanwhile on
  // another thread (the walk's helpers start on sibling folders at once) takes it along.
  for (;;) {
    auto window = windowHolding(place);
    if (window == windows_.end()) break;
    if (window->bytes) {
      dropExpected(treeId);
      Bytes stored = slice(*window, place);
      window->served += place.length;
      // Every byte handed out: nothing more is read from it.
      if (window->served >= window->size) {
        dropWindow(window);
      } else {
        windows_.splice(windows_.begin(), windows_, window);
      }
      lock.unlock();
      return decodeOrFallBack(treeId, place, std::move(stored));
    }
    readDone_.wait(lock);
  }
  dropExpected(treeId);

  uint64_t begin = place.offset;
  uint64_t end = place.offset + place.length;
  if (!takeNeighbours(place, std::min(limits_.joinedReadMax, roomForStretch()), &begin, &end)) {
    lock.unlock();
    Bytes stored;
    if (!readAlone(place, &stored)) return repository_.readTreeText(treeId);
    return decodeOrFallBack(treeId, place, std::move(stored));
  }
  makeRoom(end - begin);
  Window stretch;
  stretch.packId = place.packId;
  stretch.begin = begin;
  stretch.size = end - begin;
  const auto window = windows_.insert(windows_.begin(), std::move(stretch));
  windowBytes_ += window->size;
  Bytes stored;
  bool read = false;
  {
    // Whatever way the read ends, the stretch is settled and the threads waiting for it woken.
    struct Settle {
      ParentTreeReader& reader;
      WindowList::iterator window;
      std::unique_lock<std::mutex>& lock;
      ~Settle() {
        if (!lock.owns_lock()) lock.lock();
        if (!window->bytes || !window->keep) reader.dropWindow(window);
        reader.readDone_.notify_all();
        lock.unlock();
      }
    } settle{*this, window, lock};
    lock.unlock();
    std::shared_ptr<const Bytes> bytes = readStretch(place.packId, begin, end - begin);
    lock.lock();
    if (bytes) {
      window->bytes = std::move(bytes);
      stored = slice(*window, place);
      window->served += place.length;
      read = true;
    }
  }
  // A stretch that did not read leaves this tree to a read of its own.
  if (!read && !readAlone(place, &stored)) return repository_.readTreeText(treeId);
  return decodeOrFallBack(treeId, place, std::move(stored));
}

std::shared_ptr<const Bytes> ParentTreeReader::readStretch(const std::string& packId,
                                                           uint64_t begin, uint64_t size) {
  const std::shared_ptr<const OpenPackFiles::Pack> pack = packs_.open(packId);
  if (!pack || (pack->size != 0 && (begin > pack->size || size > pack->size - begin))) {
    return nullptr;
  }
  auto bytes = std::make_shared<Bytes>(static_cast<size_t>(size));
  if (pack->file->readAt(begin, bytes->data(), bytes->size()) != 0) return nullptr;
  return bytes;
}

void ParentTreeReader::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_.clear();
    expectedByPack_.clear();
    for (auto it = windows_.begin(); it != windows_.end();) {
      if (it->bytes) {
        windowBytes_ -= it->size;
        it = windows_.erase(it);
      } else {
        (it++)->keep = false;  // its reader drops it once its read ends
      }
    }
  }
  packs_.closeAll();
}

uint64_t ParentTreeReader::readAheadBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t total = 0;
  for (const Window& window : windows_) {
    if (window.bytes) total += window.size;
  }
  return total;
}

}  // namespace brimlow
