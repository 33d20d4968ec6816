#include "boot/detect/grub_loaders.h"

#include <cstring>
#include <vector>

#include "boot/detect/detection_trace.h"
#include "boot/grub/grub2_core_activator.h"
#include "boot/grub/grub2_embedded_loader.h"
#include "boot/grub/grub_legacy_activators.h"
#include "boot/grub/grub_legacy_loaders.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/platform/simple_disk.h"

namespace qir {
namespace {

constexpr uint32_t kGrubSectorBytes = 512;
constexpr uint32_t kGrubDetectFailedMessage = 4607;
constexpr uint32_t kGrubActivatorFailedMessage = 4606;
constexpr uint32_t kGrubSectorSizeMessage = 4662;
constexpr int32_t kActivatorTraceLevel = 4;

struct UefiLoaderFiles {
  const char16_t* image;
  const char16_t* config;
  const char* configName;
  Grub::ConfigType type;
};

// Tried in order; the first whose two files are present wins.
const UefiLoaderFiles kUefiLoaders[] = {
    {u"grubx64.efi", u"grub.cfg", "grub.cfg", Grub::kGrub2},
    {u"grub.efi", u"grub.conf", "grub.conf", Grub::kGrubLegacy},
    {u"elilo.efi", u"elilo.conf", "elilo.conf", Grub::kElilo},
};

bool HasFile(i_dir& directory, const char16_t* name) {
  std::unique_ptr<ri_file> file(directory.OpenFile(name, false));
  return file != nullptr;
}

std::string NarrowName(const char16_t* name) {
  std::string text;
  for (; name && *name; ++name) text.push_back(static_cast<char>(*name));
  return text;
}

}  // namespace

boost::shared_ptr<GrubLoader> DetectGrubLoader(const boost::shared_ptr<GrubLayout>& layout, Common::Error* error) {
  Fdisk::SimpleDisk* device = layout ? layout->GetDevice() : nullptr;
  if (device == nullptr || device->GetSectorSize() != kGrubSectorBytes) return boost::shared_ptr<GrubLoader>();
  try {
    std::vector<uint8_t> sector(kGrubSectorBytes, 0);
    const Common::Error read = device->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1);
    if (read.Code() != 0) throw read;
    // GRUB legacy first: a sector that passes its test is never GRUB 2's.
    if (IsGrubStage1(sector.data())) return CreateGrubLegacyLoader(sector.data(), layout);
    if (IsGrub2BootSector(sector.data())) return Grub2::DetectEmbeddedGrubLoader(sector.data(), layout);
    return boost::shared_ptr<GrubLoader>();
  } catch (const Common::Error& cause) {
    if (error != nullptr) {
      Common::Error failure(COMMON_LINE_TAG, kGrubErrorCode, Common::Msg(kGrubDetectFailedMessage));
      failure.SetReason(cause);
      if (error->Code() == 0)
        *error = failure;
      else
        error->SetReason(failure);
    }
    return boost::shared_ptr<GrubLoader>();
  }
}

boost::shared_ptr<GrubActivator> DetectGrubActivator(const boost::shared_ptr<GrubLayout>& layout) {
  Fdisk::SimpleDisk* device = layout ? layout->GetDevice() : nullptr;
  if (device == nullptr) return boost::shared_ptr<GrubActivator>();
  try {
    if (device->GetSectorSize() != kGrubSectorBytes)
      throw Common::Error(COMMON_LINE_TAG, kGrubErrorCode, Common::Msg(kGrubSectorSizeMessage));
    std::vector<uint8_t> sector(kGrubSectorBytes, 0);
    const Common::Error read = device->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1);
    if (read.Code() != 0) throw read;
    if (IsGrubStage1(sector.data())) return CreateGrubLegacyActivator(sector.data(), layout);
    if (IsGrub2BootSector(sector.data())) return Grub2::CreateEmbeddedGrubActivator(sector.data(), layout);
  } catch (const Common::Error& cause) {
    Common::Error failure(COMMON_LINE_TAG, kGrubErrorCode, Common::Msg(kGrubActivatorFailedMessage));
    failure.SetReason(cause);
    Common::TraceError(kActivatorTraceLevel, failure);
  }
  return boost::shared_ptr<GrubActivator>();
}

boost::shared_ptr<GrubLoader> DetectGrubLoader(const GrubLayout& layout, Common::Error* error) {
  return DetectGrubLoader(boost::const_pointer_cast<GrubLayout>(layout.shared_from_this()), error);
}

boost::shared_ptr<GrubLoader> DetectUefiGrubLoader(const GrubLayout& layout, const boost::shared_ptr<partition_info>& esp,
                                                   i_dir& directory, Common::Error* error) {
  std::unique_ptr<i_dir::iterator> self(directory.GetSelfIterator());
  if (!self) {
    if (error) *error = directory.LastError();
    return boost::shared_ptr<GrubLoader>();
  }
  const std::string name = NarrowName(self->GetName());
  for (const UefiLoaderFiles& loader : kUefiLoaders) {
    if (!HasFile(directory, loader.image) || !HasFile(directory, loader.config)) continue;
    return MakeConfiguredGrubLoader(loader.type, esp, "EFI/" + name + "/" + loader.configName, layout.GetDisk());
  }
  return boost::shared_ptr<GrubLoader>();
}

}  // namespace qir
