#pragma once
// GRUB on UEFI machines: GRUB legacy's grub.efi beside grub.conf, and
// GRUB 2's image whose prefix names the partition and folder of grub.cfg.
// The GRUB 2 activator re-points the prefix at a new boot partition and
// repairs the ESP; the GRUB legacy one repairs the ESP only.
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_efi_image.h"
#include "boot/grub/uefi_loader_detection.h"

namespace qir {

constexpr uint32_t kGrubBootPartitionCode = 0x39001E;
constexpr uint32_t kGrub2EfiActivateFailedMessage = 4643;
constexpr uint32_t kGrubEfiActivateFailedMessage = 4623;
constexpr uint32_t kGrub2InvalidBootVolumeMessage = 4652;

// "(hd0,gpt2)" of "(hd0,gpt2)/boot/grub"; empty without one.
std::string GetGrubPathDevice(const std::string& prefix);
// "/boot/grub" of the same; the whole text without a device.
std::string GetGrubPathFolder(const std::string& prefix);

namespace Grub1 {

class Grub1UefiLoader : public CommonUefiLoader {
 public:
  Grub1UefiLoader(const boost::shared_ptr<GrubLayout>& layout, const boost::shared_ptr<partition_info>& partition,
                  const std::u16string& configPath)
      : CommonUefiLoader(layout), partition_(partition), configPath_(configPath) {}
  boost::shared_ptr<partition_info> GetPartition() const override { return partition_; }
  std::string GetConfigPath() const override { return NarrowLowBytes(configPath_); }
  Grub::ConfigType GetType() const override { return Grub::kGrubLegacy; }

 private:
  boost::shared_ptr<partition_info> partition_;
  std::u16string configPath_;
};

class Grub1UefiActivator : public CommonUefiActivator {
 public:
  using CommonUefiActivator::CommonUefiActivator;
  Common::Error Activate(const boost::shared_ptr<partition_info>& esp) override;
};

boost::shared_ptr<GrubActivator> CreateGrub1UefiActivator(const boost::shared_ptr<GrubLayout>& layout,
                                                          const boost::shared_ptr<partition_info>& partition,
                                                          const std::u16string& configPath);

}  // namespace Grub1

namespace Grub2 {

// The partition a GRUB 2 device name stands for, as far as the layout
// tells; empty when it cannot say. Throws 0x4000E for a name that is not
// a GRUB disk name, a partition outside 1..128 or a disk of 128 or more.
boost::shared_ptr<partition_info> ResolveGrubDevicePartition(const GrubLayout& layout, const std::string& device);

class Grub2UefiLoader : public CommonUefiLoader {
 public:
  // Reads the image and looks for grub.cfg where its prefix points.
  Grub2UefiLoader(const boost::shared_ptr<GrubLayout>& layout, const boost::shared_ptr<partition_info>& partition,
                  const std::u16string& imagePath);
  boost::shared_ptr<partition_info> GetPartition() const override { return bootPartition_; }
  std::string GetConfigPath() const override { return NarrowLowBytes(configPath_); }
  bool IsActivated() const override { return bootPartition_ != nullptr; }
  Grub::ConfigType GetType() const override { return Grub::kGrub2; }
  const boost::shared_ptr<Grub2UefiImage>& Image() const { return image_; }

 private:
  boost::shared_ptr<partition_info> imagePartition_;
  std::u16string imagePath_;
  boost::shared_ptr<partition_info> bootPartition_;
  std::u16string configPath_;
  boost::shared_ptr<Grub2UefiImage> image_;
};

class Grub2UefiActivator : public CommonUefiActivator {
 public:
  Grub2UefiActivator(const boost::shared_ptr<GrubLayout>& layout, const boost::shared_ptr<partition_info>& partition,
                     const std::u16string& imagePath);
  // `target` is the partition the prefix is to name.
  Common::Error Activate(const boost::shared_ptr<partition_info>& target) override;

 protected:
  // Points the image's prefix at `target`, keeping its folder; throws.
  void RepointPrefix(const boost::shared_ptr<partition_info>& target);
  // The failure of an activation toward `target`, `cause` below it.
  Common::Error Failure(uint64_t tag, const boost::shared_ptr<partition_info>& target, const Common::Error& cause);

 private:
  boost::shared_ptr<GrubLayout> layout_;
  boost::shared_ptr<partition_info> imagePartition_;
  std::u16string imagePath_;
};

boost::shared_ptr<GrubActivator> CreateGrub2UefiActivator(const boost::shared_ptr<GrubLayout>& layout,
                                                          const boost::shared_ptr<partition_info>& partition,
                                                          const std::u16string& imagePath);

// An image at the removable-media path (EFI/Boot/bootx64.efi): the firmware
// starts it by that path, so its activation repoints the prefix only, with
// no boot entry and no copy. A prefix without a device names the image's
// own partition and is left alone.
class Grub2FallbackActivator : public Grub2UefiActivator {
 public:
  using Grub2UefiActivator::Grub2UefiActivator;
  Common::Error Activate(const boost::shared_ptr<partition_info>& target) override;
};

// Throws as the loader does (an image that is not GRUB 2's, a prefix
// naming no partition that holds grub.cfg).
boost::shared_ptr<GrubActivator> CreateGrub2FallbackActivator(const boost::shared_ptr<GrubLayout>& layout,
                                                              const boost::shared_ptr<partition_info>& partition,
                                                              const std::u16string& imagePath);

}  // namespace Grub2
}  // namespace qir
