#pragma once
// A job's work item: built by the worker for one job, run once on the worker thread, then
// dropped. It stores absolute percent values (0-100) into `percent`, replaces the status line
// through `status`, polls `cancel` at its checkpoints, and reports an engine failure by throwing
// a std::runtime_error whose text is the job's prefix ("Backup failed: " and the like) followed
// by the engine's message.

#include <atomic>
#include <functional>

#include "service/StatusSink.h"

namespace brimlow {

using TaskWork = std::function<void(std::atomic<int>* percent, std::atomic<bool>* cancel, StatusSink* status)>;

}  // namespace brimlow
