#pragma once
// Small values of the copying operations that travel in parameter bags.
#include <cstdint>
#include <string>

namespace Fdisk {

// One file-level copy a split or merge is asked for: two paths, in this
// order.
struct CopyFileQuery {
  std::u16string source;
  std::u16string destination;

  friend bool operator==(const CopyFileQuery& a, const CopyFileQuery& b) noexcept {
    return a.source == b.source && a.destination == b.destination;
  }
};

// What a disk copy does with the disk signature.
namespace FixHDDSignature {
enum ID : int32_t {
  kLeave = 0,
  kCopy = 1,
};
}  // namespace FixHDDSignature

}  // namespace Fdisk
