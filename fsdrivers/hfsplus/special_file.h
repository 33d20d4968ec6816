#pragma once
// What the B-tree engine needs of a special file of the volume: its bytes,
// read and written through its extents, and room to grow. The driver's
// journaled special files provide it.
#include <cstdint>

namespace hfsplus {

class SpecialFile {
 public:
  virtual ~SpecialFile() = default;
  virtual uint64_t GetSize() const = 0;
  // Both throw file-facility errors; a short read is 0x4000D.
  virtual void Read(void* buffer, uint64_t offset, uint32_t length) = 0;
  virtual void Write(const void* buffer, uint64_t offset, uint32_t length) = 0;
  // Grows the file to at least size bytes; false when there is no room.
  virtual bool Extend(uint64_t size) = 0;
  // Every write so far is on the volume.
  virtual void Barrier() = 0;
  virtual bool IsReadOnly() const = 0;
};

}  // namespace hfsplus
