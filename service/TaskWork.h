#pragma once
// A job's work item: built by the worker for one job, run once on the worker thread, then
// dropped. It stores absolute percent values (0-100) into `percent`, replaces the status line
// through `status`, polls `cancel` at its checkpoints, and reports an engine failure by throwing
// a std::runtime_error whose text is the job's prefix ("Backup failed: " and the like) followed
// by the engine's message, or an incomplete result by throwing TaskIncomplete.

#include <atomic>
#include <functional>
#include <stdexcept>

#include "service/StatusSink.h"

namespace brimlow {

// Thrown by a work item that ran to its end but left part of its work undone (a backup whose
// snapshot lacks entries it could not read): neither a failure nor a clean success. The text is
// the job's status line; the worker records the outcome "incomplete".
class TaskIncomplete : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TaskWork = std::function<void(std::atomic<int>* percent, std::atomic<bool>* cancel, StatusSink* status)>;

}  // namespace brimlow
