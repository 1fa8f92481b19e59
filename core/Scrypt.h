#pragma once
// scrypt key derivation with its p lanes worked on several threads at once. The lanes of one
// derivation are independent of each other (each goes through its own memory-hard mixing
// between the two PBKDF2 steps), so unlocking a key file with p > 1 need not take p times as
// long as one lane. One thread also mixes up to three lanes together, their instructions
// interleaved, at little more than the time of one. Within a memory budget a lane may keep
// only every k-th entry of its table and compute the others again when it reads them, trading
// mixing for memory, so that several smaller lanes run in the memory of one full one. The
// result is byte for byte that of a sequential scrypt.
// Stateless and safe from any thread; every buffer that held derived material is wiped before
// the call returns.

#include <cstddef>
#include <cstdint>

namespace brimlow {

// Derives `outLength` bytes from `password` and `salt` with cost `n`, block size `r` and
// parallelism `p`. The parameters are refused as OpenSSL refuses them when one lane's full
// table does not fit in `maxMemory`. The lanes' state, all threads together, stays within
// `workingMemory` (0: `maxMemory`; never more than `maxMemory`): of the ways to fit (fewer lanes
// at once, tables keeping every k-th entry, lanes mixed together on one thread) the one that
// finishes soonest on the processors this process may run on is taken. False for parameters
// scrypt does not accept (n not a power of two above 1, r or p zero, r * p too large, lengths
// out of range), for exceeding `maxMemory`, and when the memory cannot be had; `out` is then
// unspecified.
bool deriveScryptKey(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                     size_t saltLength, uint64_t n, uint64_t r, uint64_t p, uint64_t maxMemory,
                     uint8_t* out, size_t outLength, uint64_t workingMemory = 0);

}  // namespace brimlow
