#pragma once
// The cancel flag of a commit: a plain bool in the engine's interfaces,
// raised by the host's thread while the committing thread reads it, so both
// sides reach it only through atomic accesses. No flag is never raised.
namespace Zoapi {

inline bool CancelRequested(const bool volatile* flag) noexcept {
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

inline void RequestCancel(bool volatile* flag) noexcept {
  if (flag != nullptr) __atomic_store_n(flag, true, __ATOMIC_RELEASE);
}

}  // namespace Zoapi
