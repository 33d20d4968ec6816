#include "boot/detect/grub_loaders.h"

#include <cstring>
#include <vector>

#include "boot/detect/detection_trace.h"
#include "boot/grub/grub2_core_activator.h"
#include "boot/grub/grub2_embedded_loader.h"
#include "boot/grub/grub_legacy_activators.h"
#include "boot/grub/grub_legacy_loaders.h"
#include "boot/grub/uefi_loader_detection.h"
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
  return DetectUefiGrubLoader(boost::const_pointer_cast<GrubLayout>(layout.shared_from_this()), esp, directory, error);
}

}  // namespace qir
