#pragma once
// The OS-detection layer as the computer model sees it: an iterator over
// the systems found on a computer of the workspace, each naming its
// partitions. The detection layer installs the maker of its iterators;
// until it does, no system is found.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
#include "boot/workspace/zo2_computer_info.h"
#include "boot/workspace/zo2_identifiers.h"

namespace qir {

constexpr bool IsWindowsOs(uint32_t kind) noexcept { return kind >= 17 && kind <= 26; }
// Kind minus 33 is the bit in the mask, for kinds 33 to 54.
constexpr bool IsLinuxOs(uint32_t kind) noexcept {
  return kind >= 33 && kind <= 54 && ((0x380001u >> (kind - 33)) & 1u) != 0;
}

// One detected operating system. An entry may lack either partition.
class os_info {
 public:
  virtual ~os_info() = default;
  virtual std::u16string GetName() const = 0;
  virtual boost::shared_ptr<const partition_info> GetBootPartition() const = 0;
  virtual boost::shared_ptr<const partition_info> GetSystemPartition() const = 0;
  virtual std::u16string GetSystemRoot() const = 0;
  virtual uint32_t GetOsKind() const = 0;
};

class os_iterator {
 public:
  virtual ~os_iterator() = default;
  virtual bool HasCurrent() const = 0;
  virtual boost::shared_ptr<const os_info> Current() const = 0;
  virtual void Next() = 0;
};

// A backup's stored description of the systems, read instead of a
// detection run (boot/detect/stored_os_information.h).
class StoredOsInfoSource;
using stored_os_information = StoredOsInfoSource;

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
