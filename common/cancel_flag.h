#pragma once
// The cancel flag of a running command: a plain bool in the engine's and
// the processors' interfaces, raised by the host's thread while the working
// thread reads it, so every side reaches it only through these atomic
// accesses. No flag is never raised.
namespace Common {

inline bool CancelRequested(const bool volatile* flag) noexcept {
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

inline void RequestCancel(bool volatile* flag) noexcept {
  if (flag != nullptr) __atomic_store_n(flag, true, __ATOMIC_RELEASE);
}

}  // namespace Common
