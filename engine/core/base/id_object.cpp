#include "engine/core/base/id_object.h"

namespace Fdisk {

namespace {
std::atomic<uint32_t> g_idCounter{0};
}  // namespace

const InternalID NullInternalID;

InternalID NewInternalID() noexcept {
  return InternalID(g_idCounter.fetch_add(1, std::memory_order_relaxed) + 1);
}

InternalID IdObject::GetId() const noexcept {
  uint32_t current = id_.load(std::memory_order_acquire);
  if (current != 0) return InternalID(current);
  const uint32_t fresh = NewInternalID().GetNumber();
  if (id_.compare_exchange_strong(current, fresh, std::memory_order_acq_rel,
                                  std::memory_order_acquire))
    return InternalID(fresh);
  return InternalID(current);
}

void IdObject::Swap(IdObject& other) noexcept {
  if (this == &other) return;
  const uint32_t mine = id_.load(std::memory_order_acquire);
  id_.store(other.id_.exchange(mine, std::memory_order_acq_rel), std::memory_order_release);
}

}  // namespace Fdisk
