#pragma once
// How many workers the repository check starts for its packs. The check itself is
// ResticRepository::checkRepository (maintenance/RepositoryCheck.cpp); this header exposes the
// count so that it can be tested without a machine of a given size.
// Stateless; safe from any thread.

#include <cstddef>

namespace brimlow {

// The most workers a check starts, however many hardware threads the machine has.
inline constexpr unsigned kMaxCheckWorkers = 8;

// `hardwareThreads` clamped to 1..kMaxCheckWorkers (0, an unknown count, counts as 1), and no
// more than there are packs. The workers take the packs one at a time from a shared counter,
// so a worker that met small packs goes on with the next instead of idling while another
// works through a fixed share of large ones.
unsigned checkWorkerCount(size_t packCount, unsigned hardwareThreads);

}  // namespace brimlow
