/*
 * Recognises GRUB legacy from its first sector and describes what it would boot: its disk, its
 * volume and its configuration path. CreateGrubLegacyLoader uses GrubStage1Probe to see where
 * stage 1 points, then builds the loader for that kind. The loaders do their lookups in the
 * constructor, and one that finds no volume is still valid but reports itself as not activated.
 * The reading helpers and loader factories also serve the activators.
 */
#include "boot/grub/grub_legacy_loaders.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "boot/grub/grub_device_names.h"
#include "common/endian.h"
#include "boot/grub/grub_messages.h"
#include "common/line_tag.h"

namespace qir {
namespace {


std::u16string VolumeName(const boost::shared_ptr<partition_info>& partition) {
  return partition ? partition->get_display_name() : std::u16string();
}

void TraceFound(const boost::shared_ptr<disk_info>& disk, const boost::shared_ptr<partition_info>& partition,
                uint32_t activated, uint32_t bare) {
  // Whether a volume was found picks the message, since the bare one has no volume name to show.
  if (partition)
    TraceGrubMessage(activated, {GrubDiskName(disk), VolumeName(partition)});
  else
    TraceGrubMessage(bare, {GrubDiskName(disk)});
}

// A loader holding a stage 2 record answers its configuration path from it.
std::string ConfigPathOf(GrubStageData* stage2) {
  // A missing or unreadable stage 2 gives an empty path, so asking for the path does not throw
  // Common::Error.
  if (stage2 == nullptr) return std::string();
  try {
    return ReadStage2ConfigPath(stage2->GetImage());
  } catch (const Common::Error&) {
    return std::string();
  }
}

// Follows stage 1.5 to its volume and stage 2. When either the partition or its disk is not found,
// there is no stage 2, the path is empty and IsActivated is false.
class Stage1_5Loader : public GrubLoader {
 public:
  Stage1_5Loader(const boost::shared_ptr<GrubLayout>& layout, std::unique_ptr<GrubStageData> stage1_5)
      : layout_(layout), stage1_5_(std::move(stage1_5)) {
    uint8_t* image = stage1_5_->GetImage();
    uint32_t word = 0;
    std::string path;
    ReadStage1_5Location(image, word, path);
    // The top byte is the drive and the next one the partition: 0x8102FFFF means drive 0x81,
    // partition 2.
    const uint8_t drive = static_cast<uint8_t>(word >> 24);
    boost::shared_ptr<disk_info> disk = stage1_5_->Disk();
    // 0x80 and 0xFF both stay on the disk stage 1.5 was read from, and so does a number for which
    // no disk is found.
    if (drive != 0x80 && drive != 0xFF) {
      const boost::shared_ptr<disk_info> byNumber = layout_->GetDiskByBiosNumber(drive);
      if (byNumber) disk = byNumber;
    }
    // The cast drops the drive bits that the shift leaves above the partition byte.
    boost::shared_ptr<partition_info> partition =
        layout_->GetPartitionByGrubNumber(disk, static_cast<uint8_t>(word >> 16));
    boost::shared_ptr<disk_info> partitionDisk;
    // If the number leads to no partition, the volume is searched by the stage 2 path instead,
    // which needs a disk attached to a computer. The error code is ignored because a null
    // partition already tells the outcome.
    if (partition) {
      partitionDisk = layout_->GetPartitionDisk(partition);
    } else if (disk && disk->get_computer()) {
      (void)FindVolumeByDiskAndFile(disk, path, partition);
      partitionDisk = disk;
    }
    if (partition && partitionDisk) {
      stage2_ = BuildStageDataFromFile(kStage2Segment, partitionDisk, partition, path);
      // Taken from the stage 2 record and not from the lookup above, so the reported volume is the
      // one the file was built from.
      partition_ = stage2_->Partition();
    }
    TraceFound(stage1_5_->Disk(), partition_, GrubMessages::kStage1_5Activated, GrubMessages::kStage1_5);
  }
  boost::shared_ptr<disk_info> GetDisk() const override { return stage1_5_->Disk(); }
  boost::shared_ptr<partition_info> GetPartition() const override { return partition_; }
  std::string GetConfigPath() const override { return ConfigPathOf(stage2_.get()); }
  bool IsActivated() const override { return partition_ != nullptr; }

 private:
  boost::shared_ptr<GrubLayout> layout_;
  std::unique_ptr<GrubStageData> stage1_5_;
  boost::shared_ptr<partition_info> partition_;
  std::unique_ptr<GrubStageData> stage2_;
};

// A stage 2 record and the volume it was found to read from.
class Stage2RecordLoader : public GrubLoader {
 public:
  Stage2RecordLoader(std::unique_ptr<GrubStageData> stage2, const boost::shared_ptr<partition_info>& partition)
      : stage2_(std::move(stage2)), partition_(partition) {}
  boost::shared_ptr<disk_info> GetDisk() const override { return stage2_->Disk(); }
  boost::shared_ptr<partition_info> GetPartition() const override { return partition_; }
  std::string GetConfigPath() const override { return ConfigPathOf(stage2_.get()); }
  bool IsActivated() const override { return partition_ != nullptr; }

 protected:
  std::unique_ptr<GrubStageData> stage2_;
  boost::shared_ptr<partition_info> partition_;
};

class EmbeddedStage2Loader : public Stage2RecordLoader {
 public:
  // The base starts with no partition because the number must first be read from the record it has
  // just taken over.
  EmbeddedStage2Loader(const boost::shared_ptr<GrubLayout>& layout, std::unique_ptr<GrubStageData> stage2)
      : Stage2RecordLoader(std::move(stage2), nullptr), layout_(layout) {
    // Byte 2 of the install location is the partition, as PatchStageLocationField writes it. The
    // drive byte is not consulted: the partition is looked up on the record's own disk.
    const uint8_t number = stage2_->GetImage()[kStageInstallLocation + 2];
    const boost::shared_ptr<partition_info> byNumber = layout_->GetPartitionByGrubNumber(stage2_->Disk(), number);
    (void)ResolveVolume(byNumber, partition_);
    TraceFound(stage2_->Disk(), partition_, GrubMessages::kEmbeddedActivated, GrubMessages::kEmbedded);
  }

 private:
  boost::shared_ptr<GrubLayout> layout_;
};

// After sorting by first sector, comparing neighbours is enough. Runs that only touch are fine: 8
// sectors from 100 end at 108, so a run from 108 passes and one from 107 overlaps. The 64-bit
// pairs keep the sums from wrapping.
bool RunsOverlap(const std::vector<GrubBlockListEntry>& list) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const GrubBlockListEntry& e : list) runs.emplace_back(e.first, e.count);
  std::sort(runs.begin(), runs.end());
  for (size_t i = 1; i < runs.size(); ++i)
    if (runs[i - 1].first + runs[i - 1].second > runs[i].first) return true;
  return false;
}

// Tells whether the blocks fail to load as one unbroken stretch of memory. Eight 512-byte sectors
// at segment 0x820 fill 0x8200 up to 0x9200, so the next segment must be 0x920; a gap and an
// overlap both count as broken.
bool SegmentsBroken(const std::vector<GrubBlockListEntry>& list, uint64_t sectorSize) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const GrubBlockListEntry& e : list) ranges.emplace_back(uint64_t(e.segment) * 16, uint64_t(e.count) * sectorSize);
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i - 1].first + ranges[i - 1].second != ranges[i].first) return true;
  return false;
}

class Stage2LinkedLoader : public Stage2RecordLoader {
 public:
  Stage2LinkedLoader(const boost::shared_ptr<GrubLayout>& layout, std::unique_ptr<GrubStageData> stage2)
      : Stage2RecordLoader(std::move(stage2), nullptr), layout_(layout) {
    // Both checks sort copies, so list[0] below is still the first block in loading order. A list
    // that fails a check leaves the loader not activated.
    const std::vector<GrubBlockListEntry>& list = stage2_->BlockList();
    // An empty stage2 file has no first sector to find its volume by.
    if (!list.empty() && !RunsOverlap(list) && !SegmentsBroken(list, stage2_->Disk()->get_sector_size())) {
      const boost::shared_ptr<partition_info> at = layout_->GetPartitionAtSector(stage2_->Disk(), list[0].first);
      (void)ResolveVolume(at, partition_);
    }
    TraceFound(stage2_->Disk(), partition_, GrubMessages::kLinkedActivated, GrubMessages::kLinked);
  }

 private:
  boost::shared_ptr<GrubLayout> layout_;
};

// Stands for a track 0 stage of unknown kind: its disk is known, but no volume or path can be read
// from it.
class CustomStage1_5Loader : public GrubLoader {
 public:
  explicit CustomStage1_5Loader(const boost::shared_ptr<disk_info>& disk) : disk_(disk) {}
  boost::shared_ptr<disk_info> GetDisk() const override { return disk_; }
  boost::shared_ptr<partition_info> GetPartition() const override { return {}; }
  std::string GetConfigPath() const override { return std::string(); }
  bool IsActivated() const override { return false; }

 private:
  boost::shared_ptr<disk_info> disk_;
};

}  // namespace

// The caller must supply a full 512-byte sector, since the signature is read from its last two
// bytes.
bool IsGrubStage1(const uint8_t* sector) {
  if (Common::GetLE16(sector + 0x1FE) != 0xAA55) return false;
  // A short jump followed by a no-op. The jump lands at 2 + 0x48 = 74, which is where the search
  // for the mark begins.
  if (sector[0] != 0xEB || sector[1] != 0x48 || sector[2] != 0x90) return false;
  static const char kMark[] = "GRUB ";
  // The mark must end by byte 440, so its last possible start is 435; the disk signature and
  // partition table behind that are not searched.
  for (uint32_t at = 74; at + 5 <= 74 + 366; ++at)
    if (std::memcmp(sector + at, kMark, 5) == 0) return true;
  return false;
}

// Behind the version string's end come the four-byte location word and then the stage 2 path. Both
// outputs are cleared first, and callers that ignore the result rely on getting 0 and an empty
// path on failure.
bool ReadStage1_5Location(const uint8_t* image, uint32_t& word, std::string& path) {
  word = 0;
  path.clear();
  const uint32_t end = FindStageVersionEnd(image);
  if (end == 0 || kStageHeaderEnd - end <= 4) return false;
  word = Common::GetLE32(image + end + 1);
  path = ReadStagePath(image, end + 5);
  return true;
}

// Reduces the stored path to one relative to the volume's root: "(hd0,1)/grub/menu.lst" becomes
// "grub/menu.lst". An image without a version end gives an empty path.
std::string ReadStage2ConfigPath(const uint8_t* image) {
  const uint32_t end = FindStageVersionEnd(image);
  if (end == 0) return std::string();
  std::string path = StripGrubDevice(ReadStagePath(image, end + 1));
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  return path;
}

uint32_t GrubStage1Probe::Stage2Sector() const { return Common::GetLE32(stage1_ + kStage1Sector); }

// The disk is looked up once and kept, so repeated calls cost nothing. After it returns, the disk
// is not null.
void GrubStage1Probe::ResolveDisk() {
  if (!disk_) disk_ = layout_.GetDiskByBiosNumber(stage1_[kStage1BootDrive]);
  if (!disk_) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidDisk, {GrubNumberText(stage1_[kStage1BootDrive])});
}

// Throws when no partition holds the sector, so a caller that can go on without one has to check
// beforehand.
void GrubStage1Probe::ResolveDiskAndPartition() {
  if (partition_) return;
  ResolveDisk();
  partition_ = layout_.GetPartitionAtSector(disk_, Stage2Sector());
  if (!partition_) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidVolume);
}

bool GrubStage1Probe::IsStage2InTrackZero() {
  ResolveDisk();
  const SectorRange gap = GetTrackZeroGap(disk_);
  const uint64_t s = Stage2Sector();
  // The end is exclusive: with 63 sectors per track the gap is 1 to 62, so sector 62 is inside and
  // 63 is not.
  return gap.first <= s && s + 1 <= gap.first + gap.count;
}

bool GrubStage1Probe::IsStage2InFsBootArea() {
  ResolveDiskAndPartition();
  const uint32_t n = GetFsBootAreaSectors(partition_);
  if (n == 0) return false;
  const uint64_t p = partition_->get_start();
  const uint64_t s = Stage2Sector();
  // The area is counted from the partition's boot sector: a start of 2048 and n of 2 cover sectors
  // 2048 and 2049.
  return p <= s && s + 1 <= p + n;
}

boost::shared_ptr<GrubLoader> CreateGrubLegacyLoader(const uint8_t* mbr, const boost::shared_ptr<GrubLayout>& layout) {
  try {
    if (static_cast<int8_t>(mbr[kStage1BootDrive]) >= 0) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kBootDevice);
    GrubStage1Probe probe(mbr, *layout);
    // This test must come first. A sector in track 0 usually belongs to no partition, and the boot
    // area test below would throw for it.
    if (probe.IsStage2InTrackZero()) {
      TraceGrubMessage(GrubMessages::kFoundStage1_5);
      probe.ResolveDisk();
      // Checked on this path before the stage is read through stage 1.
      if (probe.Disk()->get_sector_size() != 512) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kSectorSize);
      std::unique_ptr<GrubStageData> record = ReadStageDataFromStage1(mbr, probe.Disk());
      switch (GetStageKind(record->GetImage())) {
        case GrubStageKind::kStage1_5: return CreateStage1_5Loader(layout, std::move(record));
        case GrubStageKind::kStage2: return CreateEmbeddedStage2Loader(layout, std::move(record));
        default: {
          const boost::shared_ptr<disk_info> disk = record->Disk();
          TraceGrubMessage(GrubMessages::kCustomLoader, {GrubDiskName(disk)});
          return boost::shared_ptr<GrubLoader>(new CustomStage1_5Loader(disk));
        }
      }
    }
    if (probe.IsStage2InFsBootArea()) {
      TraceGrubMessage(GrubMessages::kFoundStage1_5);
      probe.ResolveDisk();
      return CreateStage1_5Loader(layout, ReadStageDataFromStage1(mbr, probe.Disk()));
    }
    TraceGrubMessage(GrubMessages::kFoundStage2);
    probe.ResolveDiskAndPartition();
    probe.ResolveDisk();
    // Stage 2 is built from the file on the partition, not from the sector in stage 1, which
    // supplies just the load segment and the way to the partition.
    return CreateStage2LinkedLoader(
        layout, BuildStageDataFromFile(Common::GetLE16(mbr + kStage1Segment), probe.Disk(), probe.Partition(), "stage2"));
  } catch (const Common::Error& cause) {
    Common::Error failure = MakeGrubError(COMMON_LINE_TAG, GrubMessages::kProcessFailed, {GrubDiskName(layout->GetDisk())});
    failure.SetReason(cause);
    throw failure;
  }
}

boost::shared_ptr<GrubLoader> CreateStage1_5Loader(const boost::shared_ptr<GrubLayout>& layout,
                                                   std::unique_ptr<GrubStageData> stage1_5) {
  return boost::shared_ptr<GrubLoader>(new Stage1_5Loader(layout, std::move(stage1_5)));
}

boost::shared_ptr<GrubLoader> CreateEmbeddedStage2Loader(const boost::shared_ptr<GrubLayout>& layout,
                                                         std::unique_ptr<GrubStageData> stage2) {
  return boost::shared_ptr<GrubLoader>(new EmbeddedStage2Loader(layout, std::move(stage2)));
}

boost::shared_ptr<GrubLoader> CreateStage2LinkedLoader(const boost::shared_ptr<GrubLayout>& layout,
                                                       std::unique_ptr<GrubStageData> stage2) {
  return boost::shared_ptr<GrubLoader>(new Stage2LinkedLoader(layout, std::move(stage2)));
}

// Uses the plain record loader, so no lookup runs and the given partition is reported as it is; a
// null one means not activated.
boost::shared_ptr<GrubLoader> CreateActivatedGrubLoaderStub(std::unique_ptr<GrubStageData> stage2,
                                                            const boost::shared_ptr<partition_info>& partition) {
  return boost::shared_ptr<GrubLoader>(new Stage2RecordLoader(std::move(stage2), partition));
}

}  // namespace qir
