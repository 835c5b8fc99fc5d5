#include "support/identity.h"

#include <unistd.h>

#include <atomic>

namespace korvel {
namespace {

// -1 until settled; a uid_t fits beside it in 64 bits.
std::atomic<long long> settled{-1};

}  // namespace

uid_t EffectiveUser() {
  const long long uid = settled.load(std::memory_order_acquire);
  return uid < 0 ? ::geteuid() : static_cast<uid_t>(uid);
}

void SettleEffectiveUser() { settled.store(static_cast<long long>(::geteuid()), std::memory_order_release); }

}  // namespace korvel
