#pragma once
// GRUB legacy's stages as they lie on a disk: stage 1 in the MBR naming the
// next stage's first sector, the block list at the end of that sector, and
// the header of a stage 1.5 or stage 2 with its install location and path.
// A stage record keeps the bytes as last read or written beside the copy
// being patched, so saving writes only what changed.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_files.h"
#include "boot/workspace/workspace_model.h"

namespace qir {

class GrubLayout;

constexpr uint32_t kStage1BootDrive = 0x40;
constexpr uint32_t kStage1LoadAddress = 0x42;
constexpr uint32_t kStage1Sector = 0x44;
constexpr uint32_t kStage1Segment = 0x48;
constexpr uint32_t kStageInstallLocation = 0x208;
constexpr uint32_t kStageId = 0x210;
constexpr uint32_t kStageVersion = 0x212;
constexpr uint32_t kStageHeaderEnd = 0x270;
constexpr uint32_t kStageBlockSlots = 64;
constexpr uint16_t kStage1_5Segment = 0x200;
constexpr uint16_t kStage2Segment = 0x800;

struct GrubBlockListEntry {
  uint32_t first;
  uint16_t count;
  uint16_t segment;
};

enum class GrubStageKind { kNeither, kStage1_5, kStage2 };

// `image` holds at least kStageHeaderEnd bytes.
GrubStageKind GetStageKind(const uint8_t* image);
// The offset of the version's NUL, 0 when none lies before the header end.
uint32_t FindStageVersionEnd(const uint8_t* image);
std::string ReadStagePath(const uint8_t* image, uint32_t position);
bool IsPathCharacter(uint8_t c);
// Slot 0 is the sector's last eight bytes.
GrubBlockListEntry ReadBlockSlot(const uint8_t* sector, uint32_t slot);
void WriteBlockSlot(uint8_t* sector, uint32_t slot, const GrubBlockListEntry& entry);

class GrubStageData {
 public:
  explicit GrubStageData(const boost::shared_ptr<disk_info>& disk) : disk_(disk) {}

  const boost::shared_ptr<disk_info>& Disk() const { return disk_; }
  const boost::shared_ptr<partition_info>& Partition() const { return partition_; }
  const std::string& Path() const { return path_; }
  std::vector<GrubBlockListEntry>& BlockList() { return blockList_; }
  const std::vector<GrubBlockListEntry>& BlockList() const { return blockList_; }
  void SetPartition(const boost::shared_ptr<partition_info>& partition) { partition_ = partition; }
  void SetPath(const std::string& path) { path_ = path; }
  void SetWorkingImage(std::vector<uint8_t> image) { working_ = std::move(image); }
  size_t ImageSize() const { return working_.size(); }
  const std::vector<uint8_t>& DiskImage() const { return onDisk_; }

  // The working image, the disk copy loaded first when needed; at least
  // kStageHeaderEnd bytes.
  uint8_t* GetImage();
  void GetSectorRuns(std::vector<SectorRun>& out) const;
  // Throws before writing anything when a check fails.
  void Save();

 private:
  void LoadDiskImage();
  boost::shared_ptr<disk_info> disk_;
  boost::shared_ptr<partition_info> partition_;
  std::string path_;
  std::vector<GrubBlockListEntry> blockList_;
  std::vector<uint8_t> onDisk_;
  std::vector<uint8_t> working_;
};

class GrubMbrImage {
 public:
  GrubMbrImage(const boost::shared_ptr<GrubLayout>& layout, const uint8_t* mbr);
  uint8_t* Working() { return working_; }
  const uint8_t* OnDisk() const { return onDisk_; }
  const boost::shared_ptr<GrubLayout>& Layout() const { return layout_; }
  void Save();

 private:
  boost::shared_ptr<GrubLayout> layout_;
  uint8_t onDisk_[512];
  uint8_t working_[512];
};

std::unique_ptr<GrubStageData> ReadStageDataFromStage1(const uint8_t* stage1, const boost::shared_ptr<disk_info>& disk);
std::unique_ptr<GrubStageData> BuildStageDataFromFile(uint16_t segment, const boost::shared_ptr<disk_info>& disk,
                                                      const boost::shared_ptr<partition_info>& partition,
                                                      const std::string& path);
std::unique_ptr<GrubStageData> BuildEmbeddedStageData(const boost::shared_ptr<disk_info>& disk, uint64_t first,
                                                      uint64_t count, const boost::shared_ptr<partition_info>& partition,
                                                      const std::string& name);
// Placed where track 0 really has room (GetTrackZeroPlacement).
std::unique_ptr<GrubStageData> BuildTrackZeroStageData(const boost::shared_ptr<disk_info>& disk,
                                                       const boost::shared_ptr<partition_info>& partition,
                                                       const std::string& name);
uint32_t GetFsBootAreaSectors(const boost::shared_ptr<partition_info>& partition);

// Tracing and errors of the GRUB code: message-table templates with their
// arguments filled in order.
void TraceGrubMessage(uint32_t message, const std::vector<std::u16string>& arguments = {});
Common::Error MakeGrubError(uint64_t lineTag, uint32_t message, const std::vector<std::u16string>& arguments = {});
std::u16string GrubNumberText(uint64_t value);
std::u16string GrubDiskName(const boost::shared_ptr<disk_info>& disk);
std::u16string GrubNarrowText(const std::string& text);

}  // namespace qir
