#pragma once
// The identity of a view object inside commands: 16 bytes in GUID form, so
// that a queued command names the same object after the view is rebuilt.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/guid.h"

namespace Zoapi {

class Symbol {
 public:
  Symbol() = default;
  explicit Symbol(const Common::Guid& guid) : guid_(guid) {}

  const Common::Guid& GetGuid() const noexcept { return guid_; }
  Common::Guid& GetGuid() noexcept { return guid_; }
  bool IsNull() const noexcept { return guid_ == Common::Guid(); }

  friend bool operator==(const Symbol& a, const Symbol& b) noexcept { return a.guid_ == b.guid_; }
  friend bool operator!=(const Symbol& a, const Symbol& b) noexcept { return !(a == b); }
  // By the first 32-bit field as a number, then the two 16-bit fields, then
  // the last 8 bytes in order.
  friend bool operator<(const Symbol& a, const Symbol& b) noexcept {
    if (a.guid_.data1 != b.guid_.data1) return a.guid_.data1 < b.guid_.data1;
    if (a.guid_.data2 != b.guid_.data2) return a.guid_.data2 < b.guid_.data2;
    if (a.guid_.data3 != b.guid_.data3) return a.guid_.data3 < b.guid_.data3;
    return std::memcmp(a.guid_.data4, b.guid_.data4, sizeof(a.guid_.data4)) < 0;
  }

 private:
  Common::Guid guid_;
};

// All 16 bytes zero.
extern const Symbol kNullSymbol;

}  // namespace Zoapi
