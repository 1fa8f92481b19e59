#pragma once
// How the repository check shares the referenced packs among its workers. The check itself is
// ResticRepository::checkRepository (maintenance/RepositoryCheck.cpp); this header exposes the
// split so that its arithmetic can be tested without a machine of a given size.
// Stateless; safe from any thread.

#include <cstddef>
#include <vector>

namespace brimlow {

// The packs one worker examines: indexes first up to, not including, end. A range whose first
// index is at or beyond the pack count is empty.
struct CheckWorkerRange {
  size_t first = 0;
  size_t end = 0;

  bool operator==(const CheckWorkerRange&) const = default;
};

// The most workers a check starts, however many hardware threads the machine has.
inline constexpr unsigned kMaxCheckWorkers = 8;

// One range per worker: the worker count is `hardwareThreads` clamped to 1..kMaxCheckWorkers
// (0, an unknown count, counts as 1); every worker but the last takes packCount / workers packs
// (at least 1), and the last takes the rest.
std::vector<CheckWorkerRange> checkWorkerRanges(size_t packCount, unsigned hardwareThreads);

}  // namespace brimlow
