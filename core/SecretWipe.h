#pragma once
// Overwriting a secret (a password, a key, a decrypted key document) with zeros once it is no
// longer needed, so that memory handed back to the allocator no longer holds it. Every layer
// above platform/ wipes through this one function, which uses OPENSSL_cleanse: the compiler
// cannot drop it as a store nobody reads. The overloads for strings and byte vectors keep the
// length (the characters become zeros); a caller that wants the text gone empties it afterwards.
//
// Safe on any thread for memory that thread owns.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brimlow {

// Overwrites `size` bytes at `data` with zeros.
void wipeSecret(void* data, std::size_t size);

// Any string type, the vault's strings in memory left out of core dumps included.
template <typename Char, typename Traits, typename Allocator>
void wipeSecret(std::basic_string<Char, Traits, Allocator>& text) {
  if (!text.empty()) wipeSecret(text.data(), text.size() * sizeof(Char));
}

template <typename Allocator>
void wipeSecret(std::vector<uint8_t, Allocator>& bytes) {
  if (!bytes.empty()) wipeSecret(bytes.data(), bytes.size());
}

}  // namespace brimlow
