#pragma once
// The OS-detection layer as the computer model sees it: an engine-backed
// computer entry, an iterator over the systems found on it, and the
// partition identities the entries name. The detection layer installs the
// maker of its iterators; until it does, no system is found.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class ComputerImpl;
}  // namespace Fdisk

namespace qir {

constexpr bool IsWindowsOs(uint32_t kind) noexcept { return kind >= 17 && kind <= 26; }
// Kind minus 33 is the bit in the mask, for kinds 33 to 54.
constexpr bool IsLinuxOs(uint32_t kind) noexcept {
  return kind >= 33 && kind <= 54 && ((0x380001u >> (kind - 33)) & 1u) != 0;
}

class zo2_partition_identifier;

// Opaque identity of a partition; equality by double dispatch.
class partition_identifier {
 public:
  virtual ~partition_identifier() = default;
  virtual bool IsEqual(const partition_identifier& other) const = 0;
  virtual bool IsEqualTo(const zo2_partition_identifier&) const { return false; }
};

// A partition of an engine computer, named by its handle.
class zo2_partition_identifier : public partition_identifier {
 public:
  explicit zo2_partition_identifier(const Fdisk::ObjectHandle& handle) : handle_(handle) {}
  bool IsEqual(const partition_identifier& other) const override { return other.IsEqualTo(*this); }
  bool IsEqualTo(const zo2_partition_identifier& other) const override {
    return handle_.GetNumber() == other.handle_.GetNumber();
  }
  const Fdisk::ObjectHandle& GetHandle() const noexcept { return handle_; }

 private:
  Fdisk::ObjectHandle handle_;
};

class partition_info {
 public:
  virtual ~partition_info() = default;
  virtual std::shared_ptr<const partition_identifier> GetIdentifier() const = 0;
};

// One detected operating system. An entry may lack either partition.
class os_info {
 public:
  virtual ~os_info() = default;
  virtual std::u16string GetName() const = 0;
  virtual std::shared_ptr<const partition_info> GetBootPartition() const = 0;
  virtual std::shared_ptr<const partition_info> GetSystemPartition() const = 0;
  virtual std::u16string GetSystemRoot() const = 0;
  virtual uint32_t GetOsKind() const = 0;
};

class os_iterator {
 public:
  virtual ~os_iterator() = default;
  virtual bool HasCurrent() const = 0;
  virtual std::shared_ptr<const os_info> Current() const = 0;
  virtual void Next() = 0;
};

// The detection layer's entry for an engine computer.
class zo2_computer_info {
 public:
  // An expired computer is refused with 0x100C01 by the caller that locks it.
  zo2_computer_info(const Fdisk::WiseObject<Fdisk::ComputerImpl>& computer, uint32_t flag, uint32_t number)
      : computer_(computer), flag_(flag), number_(number) {}
  const Fdisk::WiseObject<Fdisk::ComputerImpl>& GetComputer() const noexcept { return computer_; }
  uint32_t GetFlag() const noexcept { return flag_; }
  uint32_t GetNumber() const noexcept { return number_; }

 private:
  Fdisk::WiseObject<Fdisk::ComputerImpl> computer_;
  uint32_t flag_;
  uint32_t number_;
};

// Stored information the iterator may start from; none detects afresh.
class stored_os_information {
 public:
  virtual ~stored_os_information() = default;
};

using OsIteratorMaker = std::unique_ptr<os_iterator> (*)(const zo2_computer_info& computer,
                                                         const stored_os_information* stored);

namespace Detail {
inline std::atomic<OsIteratorMaker>& InstalledOsIteratorMaker() {
  static std::atomic<OsIteratorMaker> maker{nullptr};
  return maker;
}
}  // namespace Detail

// Null restores the default, which finds nothing.
inline void SetOsIteratorMaker(OsIteratorMaker maker) noexcept { Detail::InstalledOsIteratorMaker().store(maker); }

// None when the layer has nothing to walk.
inline std::unique_ptr<os_iterator> CreateOsIterator(const zo2_computer_info& computer,
                                                     const stored_os_information* stored) {
  const OsIteratorMaker maker = Detail::InstalledOsIteratorMaker().load();
  return maker == nullptr ? std::unique_ptr<os_iterator>() : maker(computer, stored);
}

}  // namespace qir
