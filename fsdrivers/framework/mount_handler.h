#pragma once
// The counted handler a probe hands back for a volume it recognised, and the
// count every handler and shared cache keeps.
#include <atomic>
#include <cstdint>

class ReferenceCount {
 public:
  ReferenceCount() noexcept : refs_(0) {}
  ReferenceCount(const ReferenceCount&) = delete;
  ReferenceCount& operator=(const ReferenceCount&) = delete;
  virtual ~ReferenceCount() = default;

  uint32_t AddRef() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Destroys the object at its last release.
  uint32_t Release() noexcept {
    const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  uint32_t Count() const noexcept { return refs_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint32_t> refs_;
};

class FileSystemMountHandler : public ReferenceCount {
 public:
  FileSystemMountHandler() noexcept : cookie_(0) {}
  // Whoever registered the handler; 0 for none.
  uint32_t OwnerCookie() const noexcept { return cookie_; }
  void SetOwnerCookie(uint32_t cookie) noexcept { cookie_ = cookie; }

 private:
  uint32_t cookie_;
};

namespace Common {
class Mutex;
}
// Guards the registries of shared block caches and handlers.
Common::Mutex& FrameworkGlobalMutex() noexcept;
