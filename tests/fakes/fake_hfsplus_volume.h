#pragma once
// An HFS+ volume held in memory as the special files see it, and an
// allocation file over the engine's Bitmap; the HFS+ driver with its
// journaled writes and its allocation file replaces both.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "fsdrivers/hfsplus/btree/bitmap.h"
#include "fsdrivers/hfsplus/extents_descriptor_array.h"
#include "fsdrivers/hfsplus/hfsplus_replay_map.h"
#include "fsdrivers/hfsplus/special_file.h"
#include "fsdrivers/hfsplus/volume_io.h"

namespace fakes {

class FakeHfsPlusVolume : public hfsplus::VolumeIo {
 public:
  struct LoggedWrite {
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  // bytes: the whole volume, its header at 1024.
  explicit FakeHfsPlusVolume(std::vector<uint8_t>& bytes) : bytes_(bytes) {
    std::memcpy(header_, bytes_.data() + 1024, 512);
  }

  uint8_t* VolumeHeader() override { return header_; }
  void MarkVolumeHeaderDirty() override { headerDirty = true; }
  void ReadVolume(void* buffer, uint64_t offset, uint32_t length) override {
    if (reads >= failReadsAfter) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
    const auto read = [&](uint8_t* out, uint64_t at, uint32_t n) {
      if (at > bytes_.size() || n > bytes_.size() - at) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
      std::memcpy(out, bytes_.data() + at, n);
    };
    if (replay)
      hfsplus::ReadThroughReplayMap(*replay, 512, offset, length, static_cast<uint8_t*>(buffer), read);
    else
      read(static_cast<uint8_t*>(buffer), offset, length);
    ++reads;
  }
  void WriteVolume(const void* buffer, uint64_t offset, uint32_t length) override {
    if (readOnly) throw Common::FileError(COMMON_LINE_TAG, Common::kErrReadOnly);
    if (writes >= failWritesAfter) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
    if (offset > bytes_.size() || length > bytes_.size() - offset)
      throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    if (logWrites) log.push_back(LoggedWrite{offset, std::vector<uint8_t>(p, p + length)});
    std::memcpy(bytes_.data() + offset, buffer, length);
    ++writes;
  }
  void Barrier() override { ++barriers; }
  bool IsReadOnly() const override { return readOnly; }
  uint8_t& CleanFlags() override { return cleanFlags; }
  hfsplus::ForkAllocator* Allocator() override { return allocator; }

  // Puts the header image back on the volume, both copies.
  void SaveHeader() {
    std::memcpy(bytes_.data() + 1024, header_, 512);
    std::memcpy(bytes_.data() + bytes_.size() - 1024, header_, 512);
  }

  bool readOnly = false;
  bool headerDirty = false;
  bool logWrites = false;
  uint8_t cleanFlags = 0;
  uint32_t reads = 0, writes = 0, barriers = 0;
  uint32_t failWritesAfter = UINT32_MAX;  // writes from this count on fail
  uint32_t failReadsAfter = UINT32_MAX;   // reads alike
  std::vector<LoggedWrite> log;
  hfsplus::ForkAllocator* allocator = nullptr;
  // Sectors of unreplayed journal transactions, read from their copies.
  const hfsplus::HFSPlusReplayItemsMap* replay = nullptr;

 private:
  std::vector<uint8_t>& bytes_;
  uint8_t header_[512];
};

// Hands out the free runs of the allocation file's bitmap, the longest
// found from the end of a fork's last extent on; the bits go into the
// allocation file on WriteBack.
class FakeHfsPlusAllocationFile : public hfsplus::ForkAllocator {
 public:
  FakeHfsPlusAllocationFile(FakeHfsPlusVolume& volume, hfsplus::SpecialFile& file) : volume_(volume), file_(file) {
    total_ = Common::GetBE32(volume.VolumeHeader() + 44);
    std::vector<uint8_t> bits((total_ + 7) / 8);
    file.Read(bits.data(), 0, static_cast<uint32_t>(bits.size()));
    map_ = std::make_unique<hfsplus::Bitmap>(bits.data(), static_cast<uint32_t>(bits.size()), total_);
  }

  bool AddBlocks(hfsplus::ExtentsDescriptorArray& list, uint32_t blocks, uint32_t maxExtents) override {
    if (refuseAdd) return false;
    uint32_t from = 1;
    if (!list.Extents().empty()) from = list.Extents().back().startBlock + list.Extents().back().blockCount;
    hfsplus::ExtentsDescriptorArray grown = list;
    if (!Take(grown, blocks, from, maxExtents, longestRun)) return false;
    list = grown;
    return true;
  }
  bool AllocateList(uint32_t blocks, uint32_t maxExtents, hfsplus::ExtentsDescriptorArray& list) override {
    if (refuseAll) return false;
    hfsplus::ExtentsDescriptorArray fresh;
    if (!Take(fresh, blocks, 1, maxExtents, 0xFFFFFFFF)) return false;
    list = fresh;
    return true;
  }
  void FreeList(const hfsplus::ExtentsDescriptorArray& list) override {
    for (const auto& e : list.Extents()) map_->SetRange(hfsplus::BlockArea(e.startBlock, e.startBlock + e.blockCount - 1), false);
    Save();
    ++frees;
  }

  const hfsplus::Bitmap& Map() const { return *map_; }
  // Puts the bits into the allocation file.
  void WriteBack() { file_.Write(map_->Bytes().At(0), 0, (total_ + 7) / 8); }

  bool refuseAdd = false, refuseAll = false;
  // Runs appended to a fork are at most this long, gap blocks apart, to
  // make fragments; a new list takes the first runs that fit.
  uint32_t longestRun = 0xFFFFFFFF, gap = 0;
  uint32_t frees = 0;

 private:
  bool Take(hfsplus::ExtentsDescriptorArray& list, uint32_t blocks, uint32_t from, uint32_t maxExtents,
            uint32_t longest) {
    std::vector<hfsplus::BlockArea> taken;
    uint32_t got = 0;
    while (got < blocks && from < total_) {
      const hfsplus::BlockArea run = map_->FindFreeArea(std::min(blocks - got, longest), hfsplus::BlockArea(from, total_ - 1));
      if (run.IsEmpty()) break;
      const uint32_t n = std::min({blocks - got, run.Length(), longest});
      taken.emplace_back(run.start, run.start + n - 1);
      got += n;
      from = run.start + n + gap;
    }
    hfsplus::ExtentsDescriptorArray grown = list;
    for (const auto& a : taken) {
      auto& e = grown;
      if (!e.Extents().empty() && e.Extents().back().startBlock + e.Extents().back().blockCount == a.start) {
        hfsplus::ExtentsDescriptorArray merged;
        for (size_t i = 0; i + 1 < e.Extents().size(); ++i) merged.Append(e.Extents()[i]);
        merged.Append({e.Extents().back().startBlock, e.Extents().back().blockCount + a.Length()});
        grown = merged;
      } else {
        grown.Append({a.start, a.Length()});
      }
    }
    if (got < blocks || grown.Extents().size() > maxExtents) return false;
    for (const auto& a : taken) map_->SetRange(a, true);
    Save();
    list = grown;
    return true;
  }
  void Save() {
    Common::PutBE32(volume_.VolumeHeader() + 48, total_ - map_->SetCount());
    volume_.MarkVolumeHeaderDirty();
  }

  FakeHfsPlusVolume& volume_;
  hfsplus::SpecialFile& file_;
  uint32_t total_ = 0;
  std::unique_ptr<hfsplus::Bitmap> map_;
};

}  // namespace fakes
