#include "boot/detect/grub_loaders.h"

#include <cstring>
#include <vector>

#include "boot/detect/detection_trace.h"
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
const char* const kBiosConfigPaths[] = {"boot/grub/grub.cfg", "grub/grub.cfg"};

}  // namespace

boost::shared_ptr<GrubLoader> DetectGrubLoader(const boost::shared_ptr<GrubLayout>& layout, Common::Error* error) {
  Fdisk::SimpleDisk* device = layout ? layout->GetDevice() : nullptr;
  if (device == nullptr || device->GetSectorSize() != kGrubSectorBytes) return boost::shared_ptr<GrubLoader>();
  try {
    std::vector<uint8_t> sector(kGrubSectorBytes, 0);
    const Common::Error read = device->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1);
    if (read.Code() != 0) throw read;
    if (IsGrubStage1(sector.data())) return CreateGrubLegacyLoader(sector.data(), layout);
    if (!IsGrub2BootSector(sector.data())) return boost::shared_ptr<GrubLoader>();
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
  const boost::shared_ptr<partition_iterator> partitions =
      layout->GetDisk() ? layout->GetDisk()->get_partitions() : nullptr;
  for (; partitions && partitions->is_valid(); partitions->next()) {
    const boost::shared_ptr<partition_info> partition = partitions->get();
    if (!partition) continue;
    OwnedDirHandle handle(partition);
    if (!handle.Root()) continue;
    for (const char* path : kBiosConfigPaths) {
      std::unique_ptr<ri_file> file(OpenRelativeFile(*handle.Root(), path));
      if (file) return MakeConfiguredGrubLoader(Grub::kGrub2, partition, path, layout->GetDisk());
    }
  }
  // The boot code is GRUB's though no configuration is found.
  return MakeConfiguredGrubLoader(Grub::kGrub2, boost::shared_ptr<partition_info>(), "", layout->GetDisk());
}

boost::shared_ptr<GrubLoader> DetectGrubLoader(const GrubLayout& layout, Common::Error* error) {
  return DetectGrubLoader(boost::const_pointer_cast<GrubLayout>(layout.shared_from_this()), error);
}

boost::shared_ptr<GrubLoader> DetectUefiGrubLoader(const GrubLayout& layout, const boost::shared_ptr<partition_info>& esp,
                                                   i_dir& directory, Common::Error* error) {
  return DetectUefiGrubLoader(boost::const_pointer_cast<GrubLayout>(layout.shared_from_this()), esp, directory, error);
}

}  // namespace qir
