#pragma once
// The GRUB 2 installation a BIOS disk boots: the core image read once, its
// prefix resolved to the partition holding GRUB's configuration, and the
// configuration's path there.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub2_core_image.h"
#include "boot/grub/grub_layout.h"
#include "boot/grub/grub_loader.h"

namespace qir {
namespace Grub2 {

class EmbeddedGrubLoader : public GrubLoader {
 public:
  // Throws 4649 when the image cannot be read or has no header, 0x39001E
  // when no partition holds the configuration.
  EmbeddedGrubLoader(const boost::shared_ptr<GrubLayout>& layout, std::unique_ptr<EmbeddedCoreImage> image);
  boost::shared_ptr<disk_info> GetDisk() const override { return image_->Disk(); }
  boost::shared_ptr<partition_info> GetPartition() const override { return partition_; }
  std::string GetConfigPath() const override;
  bool IsActivated() const override { return partition_ != nullptr; }
  Grub::ConfigType GetType() const override { return Grub::kGrub2; }

  // What the image said when it was read.
  const std::string& Prefix() const { return prefix_; }
  uint32_t InstallPartition() const { return installPartition_; }
  EmbeddedCoreImage& Image() { return *image_; }

 private:
  boost::shared_ptr<partition_info> PrefixCandidate() const;

  boost::shared_ptr<GrubLayout> layout_;
  std::unique_ptr<EmbeddedCoreImage> image_;
  boost::shared_ptr<partition_info> partition_;
  std::string path_;
  std::string prefix_;
  uint32_t installPartition_ = kNoInstallPartition;
};

boost::shared_ptr<GrubLoader> CreateEmbeddedGrubLoader(const boost::shared_ptr<GrubLayout>& layout,
                                                       std::unique_ptr<EmbeddedCoreImage> image);
// The 4647 error naming the layout's disk, `cause` as its reason.
Common::Error ProcessFailure(uint64_t lineTag, const GrubLayout& layout, const Common::Error& cause);
// `sector` holds 512 bytes; throws the 4647 error naming the layout's disk,
// the cause as its reason.
boost::shared_ptr<GrubLoader> DetectEmbeddedGrubLoader(const uint8_t* sector,
                                                       const boost::shared_ptr<GrubLayout>& layout);

}  // namespace Grub2
}  // namespace qir
