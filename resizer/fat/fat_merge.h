#pragma once
// Two FAT volumes read as one source: the second volume's tree becomes a
// new directory in the first volume's root, and a FAT destination copies
// the combined tree exactly as it copies a single volume. Nothing is
// written to either volume; the new directory and its entry in the first
// root exist only in the data the copy reads.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "resizer/fat/fat_processor.h"

namespace resizer {

// The base of the wrappers: they exist only to be read as sources.
class FATSourceProcessorEx : public FATSourceProcessor {
 public:
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void CalculateParameters(const OperationParameters& parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void GetBitmap(Bitmap& bitmap) override;
  void FinishPass(const OperationParameters& parameters) override;
  void SetFileFilter(Bitmap& filter) override;

 protected:
  // Drive, geometry, counters, label, serial and statistics of `from`.
  void TakeFieldsOf(const FSProcessor& from);
  static const uint32_t* RequiredClusterTable(const FATSourceProcessor& from);
};

// Every block of the wrapped source as `factor` smaller blocks.
class FATAdapterProcessor : public FATSourceProcessorEx {
 public:
  FATAdapterProcessor(std::unique_ptr<FATSourceProcessor> wrapped, uint32_t factor);

  uint32_t GetFSType() const override;
  void InvertFAT() override;
  uint32_t GetSectorFlags(uint64_t first, uint32_t count) override;
  uint32_t GetBlocks(FATSourceProcessor* destination, uint32_t* list, uint32_t capacity,
                     uint32_t* rootIndex) override;
  void SetDestination(FSProcessor& destination) override;
  void StartCoping(FATSourceProcessor* destination) override;
  uint64_t GetReadPosition() override;
  uint32_t ReadBlocks(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t blockOffset,
                      const NumberArray* map, uint32_t mapOffset) override;
  uint32_t GetFirstBlockIndex(uint32_t block) override;
  uint32_t GetFirstBlockByIndex(uint32_t index) override;
  uint32_t GetNextBlock(uint32_t block) override;
  uint32_t MarkExactBlock(uint64_t sector) override;
  uint32_t GetDataStartRemainder(uint32_t* out, uint32_t divisor) override;
  FATProcessor* GetFATProcessor() override;
  uint32_t GetRootDirectoryBlockCount() override;
  uint32_t GetRootDirectoryBlock() override;
  uint32_t GetBlockCount() override;

  FATSourceProcessor& Wrapped() const { return *wrapped_; }
  uint32_t Factor() const { return factor_; }

 private:
  std::unique_ptr<FATSourceProcessor> wrapped_;
  uint32_t factor_;
  std::vector<uint32_t> compressed_;
};

// The second volume, its root turned into an ordinary directory.
class FATSecondProcessor : public FATSourceProcessorEx {
 public:
  // Takes `second` only when construction succeeds.
  explicit FATSecondProcessor(FATProcessor* second);

  uint32_t GetFSType() const override;
  void InvertFAT() override;
  uint32_t GetSectorFlags(uint64_t first, uint32_t count) override;
  uint32_t GetBlocks(FATSourceProcessor* destination, uint32_t* list, uint32_t capacity,
                     uint32_t* rootIndex) override;
  void SetDestination(FSProcessor& destination) override;
  void StartCoping(FATSourceProcessor* destination) override;
  uint64_t GetReadPosition() override;
  uint32_t ReadBlocks(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t blockOffset,
                      const NumberArray* map, uint32_t mapOffset) override;
  uint32_t GetFirstBlockIndex(uint32_t block) override;
  uint32_t GetFirstBlockByIndex(uint32_t index) override;
  uint32_t GetNextBlock(uint32_t block) override;
  uint32_t MarkExactBlock(uint64_t sector) override;
  uint32_t GetDataStartRemainder(uint32_t* out, uint32_t divisor) override;
  FATProcessor* GetFATProcessor() override;
  uint32_t GetRootDirectoryBlockCount() override;
  uint32_t GetRootDirectoryBlock() override;
  uint32_t GetBlockCount() override;

  // Where the merged directory starts on the destination (a cluster
  // number), once the first read fixed it.
  void SetMergeDirectoryCluster(uint32_t cluster);
  uint32_t MergeDirectoryCluster() const;

 private:
  std::unique_ptr<FATProcessor> wrapped_;
  uint32_t ratio_ = 1;
  uint32_t wrappedBlocks_ = 0;
  uint32_t blockBytes_ = 0;
};

class FATMergeProcessor : public FATSourceProcessorEx {
 public:
  static constexpr uint32_t kNameUnits = 260;
  static constexpr uint32_t kMaxNameLength = 255;

  // Takes both volumes only when construction succeeds.
  FATMergeProcessor(FATProcessor* first, FATProcessor* second, const char16_t* name);

  uint32_t GetFSType() const override;
  void InvertFAT() override;
  uint32_t GetSectorFlags(uint64_t first, uint32_t count) override;
  uint32_t GetBlocks(FATSourceProcessor* destination, uint32_t* list, uint32_t capacity,
                     uint32_t* rootIndex) override;
  void SetDestination(FSProcessor& destination) override;
  void StartCoping(FATSourceProcessor* destination) override;
  uint64_t GetReadPosition() override;
  uint32_t ReadBlocks(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t blockOffset,
                      const NumberArray* map, uint32_t mapOffset) override;
  uint32_t GetFirstBlockIndex(uint32_t block) override;
  uint32_t GetFirstBlockByIndex(uint32_t index) override;
  uint32_t GetNextBlock(uint32_t block) override;
  uint32_t MarkExactBlock(uint64_t sector) override;
  uint32_t GetDataStartRemainder(uint32_t* out, uint32_t divisor) override;
  FATProcessor* GetFATProcessor() override;
  uint32_t GetRootDirectoryBlockCount() override;
  uint32_t GetRootDirectoryBlock() override;
  uint32_t GetBlockCount() override;

  // The directory name after cleaning (no suffix yet).
  std::u16string DirectoryName() const { return std::u16string(name_, nameLength_); }
  // Writes the new directory's entries into a first root of `count`
  // entries (the converted data the copy read).
  void InsertMergeDirectory(uint8_t* entries, uint32_t count);

 private:
  std::unique_ptr<FATSourceProcessor> first_;
  std::unique_ptr<FATSourceProcessor> second_;
  FATSourceProcessor* current_ = nullptr;
  FATSecondProcessor* secondVolume_ = nullptr;
  FATProcessor* firstVolume_ = nullptr;
  uint32_t ratio_ = 1;
  uint32_t secondOffset_ = 0;
  uint32_t blockBytes_ = 0;
  char16_t name_[kNameUnits] = {};
  uint32_t nameLength_ = 0;
  bool switched_ = false;
  bool directoryFixed_ = false;
  std::vector<uint16_t> upcase_;
};

// The merge of a first FAT volume with a second one already read; on
// success the result owns both, on failure both stay with the caller.
FSProcessor* MergeFATVolumes(FATProcessor& first, FSProcessor& second, const char16_t* directoryName);

}  // namespace resizer
