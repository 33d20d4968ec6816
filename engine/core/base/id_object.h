#pragma once
// Engine-wide object ids: drawn lazily from one process-wide counter, never
// reused while the process lives. Id 0 means "no id yet".
#include <atomic>
#include <cstdint>

namespace Fdisk {

class InternalID {
 public:
  constexpr InternalID() noexcept : number_(0) {}
  constexpr explicit InternalID(uint32_t number) noexcept : number_(number) {}

  constexpr uint32_t GetNumber() const noexcept { return number_; }
  constexpr bool IsValid() const noexcept { return number_ != 0; }

  friend constexpr bool operator==(InternalID a, InternalID b) noexcept { return a.number_ == b.number_; }
  friend constexpr bool operator!=(InternalID a, InternalID b) noexcept { return a.number_ != b.number_; }
  friend constexpr bool operator<(InternalID a, InternalID b) noexcept { return a.number_ < b.number_; }

 private:
  uint32_t number_;
};

extern const InternalID NullInternalID;

// Adds 1 to the process-wide counter and returns the new value; the first
// call returns 1.
InternalID NewInternalID() noexcept;

// Mix-in that gives an object its id on first request.
class IdObject {
 public:
  IdObject() noexcept : id_(0) {}
  explicit IdObject(InternalID id) noexcept : id_(id.GetNumber()) {}
  // The copy carries the source's id; a source without one gets one first.
  IdObject(const IdObject& other) noexcept : id_(other.GetId().GetNumber()) {}
  IdObject& operator=(const IdObject& other) noexcept {
    if (this != &other) id_.store(other.GetId().GetNumber(), std::memory_order_release);
    return *this;
  }
  virtual ~IdObject() = default;

  // Never the null id. Two threads asking a fresh object at once agree on one
  // id: the first store wins and the loser's value goes unused.
  InternalID GetId() const noexcept;
  void SetId(InternalID id) noexcept { id_.store(id.GetNumber(), std::memory_order_release); }
  void Swap(IdObject& other) noexcept;

  // The id as stored, without drawing one.
  InternalID PeekId() const noexcept { return InternalID(id_.load(std::memory_order_acquire)); }

 private:
  mutable std::atomic<uint32_t> id_;
};

}  // namespace Fdisk
