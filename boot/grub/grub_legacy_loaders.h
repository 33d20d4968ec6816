#pragma once
// GRUB legacy installed on a BIOS disk: stage 1 in the MBR, and the stage
// it loads in the track-0 gap, in a file system's boot area or read from
// the sectors of the file stage2. Each loader names its disk, the volume
// it reads its files from and its configuration path there.
#include <cstdint>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_layout.h"
#include "boot/grub/grub_loader.h"
#include "boot/grub/grub_stage_images.h"

namespace qir {

// `sector` holds 512 bytes.
bool IsGrubStage1(const uint8_t* sector);

// Throws the 4624 error naming the layout's disk, with the cause as reason.
boost::shared_ptr<GrubLoader> CreateGrubLegacyLoader(const uint8_t* mbr, const boost::shared_ptr<GrubLayout>& layout);
boost::shared_ptr<GrubLoader> CreateStage1_5Loader(const boost::shared_ptr<GrubLayout>& layout,
                                                   std::unique_ptr<GrubStageData> stage1_5);
boost::shared_ptr<GrubLoader> CreateEmbeddedStage2Loader(const boost::shared_ptr<GrubLayout>& layout,
                                                         std::unique_ptr<GrubStageData> stage2);
boost::shared_ptr<GrubLoader> CreateStage2LinkedLoader(const boost::shared_ptr<GrubLayout>& layout,
                                                       std::unique_ptr<GrubStageData> stage2);
boost::shared_ptr<GrubLoader> CreateActivatedGrubLoaderStub(std::unique_ptr<GrubStageData> stage2,
                                                            const boost::shared_ptr<partition_info>& partition);

// What stage 1 points at, resolved as far as asked.
class GrubStage1Probe {
 public:
  GrubStage1Probe(const uint8_t* stage1, const GrubLayout& layout) : stage1_(stage1), layout_(layout) {}
  void ResolveDisk();
  void ResolveDiskAndPartition();
  bool IsStage2InTrackZero();
  bool IsStage2InFsBootArea();
  const boost::shared_ptr<disk_info>& Disk() const { return disk_; }
  const boost::shared_ptr<partition_info>& Partition() const { return partition_; }
  uint32_t Stage2Sector() const;

 private:
  const uint8_t* stage1_;
  const GrubLayout& layout_;
  boost::shared_ptr<disk_info> disk_;
  boost::shared_ptr<partition_info> partition_;
};

// The stage 1.5 header's location word (byte 2 partition, byte 3 drive) and
// the stage 2 path behind it; false when the header has no room for them.
bool ReadStage1_5Location(const uint8_t* image, uint32_t& word, std::string& path);
// The stage 2 header's configuration path, without device or leading "/".
std::string ReadStage2ConfigPath(const uint8_t* image);

}  // namespace qir
