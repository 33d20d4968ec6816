#pragma once
// Processor bases that give whole kinds a fixed, limited behaviour: one for
// file systems that can be described and copied block for block but not
// restructured, one for file systems that are only recognised.
#include <cstdint>

#include "resizer/framework/fs_processor.h"

namespace resizer {

// A copy keeps every used block at its block number: the destination uses
// the source's block size and holds at least the whole file system.
class NoResizeFSProcessor : public FSProcessor {
 public:
  void CalculateParameters(const OperationParameters& parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void GetPartitionInformation(PartitionInformation& record) override;

 protected:
  // Each batch of whole blocks read from the source, before it is written.
  virtual void BlocksRead(const uint32_t* blocks, uint32_t n, uint8_t* buffer);
  // Six file counts a kind without ext2's links and devices still carries in
  // their places of the record: extra hard links, symbolic links, block and
  // character devices, sockets and FIFOs.
  static void PutFileStatistics(PartitionInformation& record, const uint32_t (&statistics)[6]);
  static void TakeFileStatistics(const PartitionInformation& record, uint32_t (&statistics)[6]);
};

// Recognition only: reading, planning, copying and formatting are refused.
class UnsupportedFSProcessor : public FSProcessor {
 public:
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void CalculateParameters(const OperationParameters& parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void GetBitmap(Bitmap& bitmap) override;
};

}  // namespace resizer
