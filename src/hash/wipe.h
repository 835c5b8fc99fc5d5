// Clearing memory that held secrets: passwords, keys, keyed hash states.
#pragma once

#include <cstddef>
#include <cstring>

namespace korvel {

// Zeroes n bytes at p in a way the compiler keeps: the memory is declared read
// after the clearing, so the stores are not dropped as dead ones. Nothing to
// clear (an empty buffer, whose data may be null) is no call to memset.
inline void Wipe(void* p, std::size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace korvel
