#pragma once
// The loaders a directory of an EFI system partition holds: GRUB legacy
// (grub.conf beside the image), GRUB 2 (its prefix names grub.cfg) and
// ELILO, found through a table of loader files; the common bases of the
// UEFI loaders and activators and the ELILO loader.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_layout.h"
#include "boot/grub/grub_loader.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

class i_dir;

namespace qir {

constexpr uint32_t kDetectLoaderFailedMessage = 4607;
constexpr uint32_t kDetectActivatorFailedMessage = 4606;
constexpr uint32_t kUefiLoaderActivatedMessage = 4642;
constexpr uint32_t kUefiLoaderFoundMessage = 4644;

// Low byte of each unit; a unit whose low byte is 0 ends the text.
std::string NarrowLowBytes(const std::u16string& text);

class CommonUefiLoader : public GrubLoader {
 public:
  explicit CommonUefiLoader(const boost::shared_ptr<GrubLayout>& layout) : layout_(layout) {}
  boost::shared_ptr<disk_info> GetDisk() const override { return layout_ ? layout_->GetDisk() : nullptr; }
  bool IsActivated() const override { return true; }
  const boost::shared_ptr<GrubLayout>& Layout() const { return layout_; }

 private:
  boost::shared_ptr<GrubLayout> layout_;
};

class CommonUefiActivator : public DelegatedGrubActivator {
 public:
  using DelegatedGrubActivator::DelegatedGrubActivator;
  Common::Error Activate(const boost::shared_ptr<partition_info>&) override { return Common::Error(); }
};

namespace Lilo {

class ELiloUefiLoader : public CommonUefiLoader {
 public:
  ELiloUefiLoader(const boost::shared_ptr<GrubLayout>& layout, const boost::shared_ptr<partition_info>& esp,
                  const std::u16string& configPath)
      : CommonUefiLoader(layout), esp_(esp), configPath_(configPath) {}
  boost::shared_ptr<partition_info> GetPartition() const override { return esp_; }
  std::string GetConfigPath() const override { return NarrowLowBytes(configPath_); }
  Grub::ConfigType GetType() const override { return Grub::kElilo; }

 private:
  boost::shared_ptr<partition_info> esp_;
  std::u16string configPath_;
};

}  // namespace Lilo

enum class UefiLoaderKind : uint32_t { Grub1 = 0, Grub2 = 1, ELilo = 2 };

struct UefiLoaderFileRow {
  const char16_t* loader;
  const char16_t* config;
};
// In search order.
extern const UefiLoaderFileRow kUefiLoaderFiles[4];

// directoryPath comes back relative to the partition's root, ending with
// a separator (empty for the root itself).
bool FindUefiLoaderFiles(const boost::shared_ptr<partition_info>& esp, i_dir& directory,
                         std::u16string& directoryPath, std::u16string& loaderFile, std::u16string& configFile,
                         UefiLoaderKind& kind);

boost::shared_ptr<GrubLoader> DetectUefiGrubLoader(const boost::shared_ptr<GrubLayout>& layout,
                                                   const boost::shared_ptr<partition_info>& esp, i_dir& directory,
                                                   Common::Error* error);
boost::shared_ptr<GrubActivator> DetectUefiGrubActivator(const boost::shared_ptr<GrubLayout>& layout,
                                                         const boost::shared_ptr<partition_info>& esp,
                                                         i_dir& directory);
boost::shared_ptr<GrubActivator> DetectUefiGrubActivator(const GrubLayout& layout,
                                                         const boost::shared_ptr<partition_info>& esp,
                                                         i_dir& directory);

}  // namespace qir
