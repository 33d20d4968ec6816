#pragma once
// A source device that knows which blocks of an ext2 or ext3 volume are in
// use without the volume's own block bitmaps being read through it (a
// snapshot that tracks them, say). The processor asks the drive it reads
// from for this face; a drive without it, or one that declines, has the
// bitmaps read as usual.
#include <cstdint>

#include "common/error.h"

namespace resizer {

struct Ext2GroupBitmapPlace {
  uint32_t blockBitmap;
  uint32_t reserved;  // always 0
  uint32_t uninitialized;
};

struct Ext2GroupsDescription {
  uint32_t blockSize;
  uint32_t blockCount;
  uint32_t firstDataBlock;
  uint32_t blocksPerGroup;
  uint32_t groupCount;
  const Ext2GroupBitmapPlace* groups;  // groupCount entries
};

class Ext2BlockBitmapSource {
 public:
  virtual ~Ext2BlockBitmapSource() = default;
  virtual bool CanDeliverBlockBitmaps() = 0;
  // Sets the bit of every block in use in `bitmap`, which holds blockCount
  // bits, all clear on entry.
  virtual Common::Error DeliverBlockBitmaps(const Ext2GroupsDescription& volume, uint8_t* bitmap) = 0;

 protected:
  Ext2BlockBitmapSource() = default;
  Ext2BlockBitmapSource(const Ext2BlockBitmapSource&) = default;
  Ext2BlockBitmapSource& operator=(const Ext2BlockBitmapSource&) = default;
};

}  // namespace resizer
