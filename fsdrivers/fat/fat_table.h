#pragma once
// The handlers through which the FAT driver reads and changes its table:
// FAT12 keeps the whole table in one cached block; FAT16 and FAT32 look
// through a window of up to 8 FAT sectors and remember the sectors found
// to hold one unbroken stretch of a chain, so walks and free searches skip
// them without reading.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/scapegoat_tree.h"
#include "fsdrivers/fat/fat_driver.h"

class FAT12Handler : public FATDriver::FATHandler {
 public:
  explicit FAT12Handler(FATDriver& driver);
  ~FAT12Handler() override;

  bool GetRun(FATDriver::ClusterRun& run) override;
  bool FindFreeRun(FATDriver::ClusterRun& run) override;
  void SetEntry(uint32_t cluster, uint32_t value) override;
  uint32_t CountFree() override;

 private:
  void Load();
  uint32_t Entry(uint32_t cluster) const;

  FATDriver& driver_;
  bool loaded_ = false;
  FileSystemDriver::BlockRef table_;
  uint64_t bytes_ = 0;
};

// The set of FAT sectors known to be one contiguous stretch of a chain.
class ContiguousSectorSet {
 public:
  ContiguousSectorSet();
  ~ContiguousSectorSet();
  bool Contains(uint32_t sector) const;
  void Insert(uint32_t sector);
  void Remove(uint32_t sector);
  uint32_t Size() const { return tree_.size; }

 private:
  struct Node {
    Common::ScapegoatNode links;
    uint32_t sector;
  };
  static constexpr uint32_t kPoolNodes = 1024;
  Node* NewNode();

  Common::ScapegoatTree tree_;
  std::vector<std::unique_ptr<Node[]>> pools_;
  uint32_t poolUsed_ = kPoolNodes;
  Common::ScapegoatNode* freeList_ = nullptr;
};

template <typename T, unsigned long Mask>
class FATXXHandler : public FATDriver::FATHandler {
 public:
  explicit FATXXHandler(FATDriver& driver);
  ~FATXXHandler() override;

  bool GetRun(FATDriver::ClusterRun& run) override;
  bool FindFreeRun(FATDriver::ClusterRun& run) override;
  void SetEntry(uint32_t cluster, uint32_t value) override;
  uint32_t CountFree() override;

  const ContiguousSectorSet& Contiguous() const { return contiguous_; }

 private:
  // Brings FAT sector `s` into the window; its first byte.
  uint8_t* Sector(uint32_t s);
  uint32_t EntryAt(const uint8_t* sector, uint32_t index) const;

  FATDriver& driver_;
  uint32_t perSector_;
  FileSystemDriver::BlockRef window_;
  int64_t windowFirst_ = -1;
  ContiguousSectorSet contiguous_;
};

using FAT16Handler = FATXXHandler<unsigned short, 65535ul>;
using FAT32Handler = FATXXHandler<unsigned long, 268435455ul>;

extern template class FATXXHandler<unsigned short, 65535ul>;
extern template class FATXXHandler<unsigned long, 268435455ul>;
