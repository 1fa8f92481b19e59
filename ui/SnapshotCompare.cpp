/*
 * Compares two path-sorted listings in a single merge walk, either on the caller's thread or on
 * the thread of a BackgroundDiff. That thread and its handle share a State: the handle raises the
 * abandoned flag, the thread stores its result under the lock, and take moves it out.
 */
#include "ui/SnapshotCompare.h"

#include <cstdlib>
#include <mutex>
#include <thread>
#include <string_view>


namespace brimlow {

namespace {

// Qt's secsTo of the two times, in whole seconds toward zero, moved by more than one.
bool timesDiffer(int64_t a, int64_t b) {
  if (a == CompactFileList::kNoTime || b == CompactFileList::kNoTime) return false;
  // The division drops the fraction: 1999 ms gives 1 and counts as unchanged, 2000 ms gives 2 and
  // counts as moved.
  return std::llabs((b - a) / 1000) > 1;
}

}  // namespace

SnapshotDiff diffSnapshots(const CompactFileList& base, const CompactFileList& target,
                           const std::atomic<bool>* abandoned) {
  SnapshotDiff diff;
  diff.baseFiles = base.size();
  diff.targetFiles = target.size();
  std::vector<DiffEntry> removed, modified, added;
  size_t i = 0, j = 0;
  for (size_t step = 0; i < base.size() || j < target.size(); ++step) {
    // The flag is read at step 0 and then once every 65536 steps. An abandoned walk returns an
    // empty diff, which must not be taken for "no differences".
    if ((step & 0xffff) == 0 && abandoned && abandoned->load(std::memory_order_relaxed))
      return {};
    // string_view compares as unsigned bytes, which is the order the table promises.
    const int order = i == base.size()     ? 1
                      : j == target.size() ? -1
                                           : base.path(i).compare(target.path(j));
    if (order < 0) {
      removed.push_back({std::string(base.path(i)), '-', int64_t(base.fileSize(i)), 0});
      ++i;
    } else if (order > 0) {
      added.push_back({std::string(target.path(j)), '+', 0, int64_t(target.fileSize(j))});
      ++j;
    } else {
      if (base.fileSize(i) != target.fileSize(j) ||
          timesDiffer(base.mtimeMs(i), target.mtimeMs(j)))
        modified.push_back({std::string(base.path(i)), '~', int64_t(base.fileSize(i)),
                            int64_t(target.fileSize(j))});
      ++i, ++j;
    }
  }
  diff.removed = int(removed.size());
  diff.modified = int(modified.size());
  diff.added = int(added.size());
  diff.entries = std::move(removed);
  diff.entries.reserve(diff.entries.size() + modified.size() + added.size());
  for (std::vector<DiffEntry>* part : {&modified, &added})
    diff.entries.insert(diff.entries.end(), std::make_move_iterator(part->begin()),
                        std::make_move_iterator(part->end()));
  return diff;
}

SnapshotDiff diffSnapshots(const std::vector<SnapshotFileInfo>& base,
                           const std::vector<SnapshotFileInfo>& target) {
  return diffSnapshots(CompactFileList::fromListing(base), CompactFileList::fromListing(target));
}

struct BackgroundDiff::State {
  std::atomic<bool> abandoned{false};
  std::mutex lock;
  std::optional<SnapshotDiff> result;  // under lock
};

// state_ is declared before thread_, so it is already set when the lambda copies it. The lambda's
// own shares keep the state and both listings alive while the walk runs.
BackgroundDiff::BackgroundDiff(std::shared_ptr<const CompactFileList> base,
                               std::shared_ptr<const CompactFileList> target)
    : state_(std::make_shared<State>()),
      thread_([state = state_, base = std::move(base), target = std::move(target)] {
        SnapshotDiff diff = diffSnapshots(*base, *target, &state->abandoned);
        // Catches a flag raised after the walk last read it.
        if (state->abandoned) return;
        std::lock_guard<std::mutex> guard(state->lock);
        state->result = std::move(diff);
      }) {}

// An abandoned walk stops within a few thousand entries, so the join is short.
BackgroundDiff::~BackgroundDiff() {
  state_->abandoned = true;
  thread_.join();
}

std::optional<SnapshotDiff> BackgroundDiff::take() {
  std::lock_guard<std::mutex> guard(state_->lock);
  std::optional<SnapshotDiff> result = std::move(state_->result);
  // A moved-from optional still holds a value; without the reset a second call would return an
  // emptied diff instead of nullopt.
  state_->result.reset();
  return result;
}

}  // namespace brimlow
