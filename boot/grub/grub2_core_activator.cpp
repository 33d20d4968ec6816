#include "boot/grub/grub2_core_activator.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/detect/detection_trace.h"
#include "boot/grub/grub2_core_image.h"
#include "boot/grub/grub2_device_names.h"
#include "boot/grub/grub2_embedded_loader.h"
#include "boot/grub/grub2_messages.h"
#include "boot/grub/grub_device_names.h"
#include "boot/grub/grub_stage_images.h"
#include "common/endian.h"
#include "common/file.h"
#include "common/guid.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/platform/disk_properties.h"
#include "engine/platform/simple_disk.h"

namespace qir {
namespace Grub2 {
namespace {

constexpr uint32_t kLvmSchemeKind = 64;
constexpr uint32_t kGptSchemeKind = 8;
constexpr uint8_t kProtectiveMbrType = 0xEE;
constexpr uint32_t kCoreEndOfFileCode = 0x40002;
constexpr uint32_t kMbrBytes = 512;
constexpr uint32_t kFirstBiosNumber = 0x80;
constexpr uint32_t kLastBiosNumber = 0xFF;
// The install partition of a prefix that names the partition itself.
constexpr uint32_t kPartitionInPrefix = 0xFFFFFFFE;
const char kCoreImageName[] = "core.img";
const char kConfigName[] = "grub.cfg";

const Guid& BiosBootPartitionType() {
  static const Guid type = [] {
    Guid guid;
    if (!Guid::FromString(guid, "21686148-6449-6E6F-744E-656564454649")) guid = Guid();
    return guid;
  }();
  return type;
}

bool IsGptDisk(const disk_info& disk) {
  if (disk.get_scheme_type() == kGptSchemeKind) return true;
  if (disk.get_sector_size() != kMbrBytes) return false;
  uint8_t mbr[kMbrBytes];
  if (disk.transfer_sectors(kGrubReadOp, 0, mbr, 1).Code() != 0) return false;
  for (int slot = 0; slot < 4; ++slot)
    if (mbr[0x1BE + slot * 16 + 4] == kProtectiveMbrType) return true;
  return false;
}

void Flush(const boost::shared_ptr<disk_info>& disk) {
  const Common::Error failure = disk->transfer_sectors(static_cast<uint32_t>(Fdisk::DiskOp::Flush), 0, nullptr, 0);
  if (failure.Code() != 0) throw failure;
}

void FlushDevice(Fdisk::SimpleDisk& device) {
  const Common::Error failure = device.IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
  if (failure.Code() != 0) throw failure;
}

// The first sector as on disk and as being changed.
class MbrState {
 public:
  MbrState(const boost::shared_ptr<GrubLayout>& layout, const uint8_t* sector) : layout_(layout) {
    std::memcpy(stored_, sector, sizeof stored_);
    std::memcpy(working_, sector, sizeof working_);
  }
  uint8_t* Working() { return working_; }
  bool Changed() const { return std::memcmp(stored_, working_, sizeof stored_) != 0; }
  void Discard() { std::memcpy(working_, stored_, sizeof working_); }
  // Written after a barrier covering what it will name, and made durable.
  void Save(Fdisk::SimpleDisk& device) {
    if (!Changed()) {
      DebugTrace("MBR is not changed");
      return;
    }
    FlushDevice(device);
    const Common::Error failure = device.IoOp(Fdisk::DiskOp::Write, 0, working_, 1);
    if (failure.Code() != 0) throw failure;
    FlushDevice(device);
    std::memcpy(stored_, working_, sizeof stored_);
    DebugTrace("MBR saved");
  }

 private:
  boost::shared_ptr<GrubLayout> layout_;
  uint8_t stored_[kMbrBytes];
  uint8_t working_[kMbrBytes];
};

class EmbeddedGrubActivator : public DelegatedGrubActivator {
 public:
  EmbeddedGrubActivator(const boost::shared_ptr<GrubLoader>& loader, const boost::shared_ptr<GrubLayout>& layout,
                        std::unique_ptr<MbrState> mbr)
      : DelegatedGrubActivator(loader), layout_(layout), mbr_(std::move(mbr)) {}

  Common::Error Activate(const boost::shared_ptr<partition_info>& target) override {
    const std::u16string diskName = GrubDiskName(GetDisk());
    const std::u16string volumeName = target ? target->get_display_name() : std::u16string();
    TraceGrubMessage(Grub2Messages::kActivating, {diskName, volumeName});
    try {
      Place(target);
      return Common::Error();
    } catch (const Common::Error& cause) {
      // Nothing of a refused run stays in the first sector to be written later.
      if (!written_) mbr_->Discard();
      Common::Error failure =
          MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kActivateFailed, {diskName, volumeName});
      failure.SetReason(cause);
      return failure;
    }
  }

 private:
  void Place(const boost::shared_ptr<partition_info>& target) {
    written_ = false;
    if (!target) throw MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kInvalidBootVolume);
    boost::shared_ptr<disk_info> disk = layout_->GetPartitionDisk(target);
    if (disk && disk->get_scheme_type() == kLvmSchemeKind) disk = GetDisk();
    if (!disk) throw MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kInvalidBootDisk);
    const uint32_t sectorSize = disk->get_sector_size();
    // A disk the BIOS does not number would be booted as the floppy.
    const uint32_t bios = disk->get_bios_number();
    if (bios < kFirstBiosNumber || bios > kLastBiosNumber)
      throw MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kInvalidBootDisk);

    OwnedDirHandle handle(target);
    std::string corePath;
    std::unique_ptr<rio_file> file(FindGrubFile(handle, kCoreImageName, corePath));
    if (!file) throw MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kFileMissing, {GrubNarrowText(kCoreImageName)});
    const uint64_t size = file->GetSize();
    if (size < 2ull * sectorSize)
      throw MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kInvalidStructure, {GrubNarrowText(kCoreImageName)});
    const SectorRange area = GetCorePlacement(disk);
    if (area.count * sectorSize < size)
      throw MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kTooLargeToEmbed,
                          {GrubNarrowText(kCoreImageName), GrubNumberText(size)});
    if (size > kGrubStageSectorLimit * sectorSize) throw MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kStageTooLarge);

    std::vector<uint8_t> bytes(static_cast<size_t>(size), 0);
    file->Seek(0);
    uint32_t got = 0;
    file->Read(bytes.data(), static_cast<uint32_t>(size), got);
    if (file->HasError()) throw file->LastError();
    if (got < size) throw Common::Error(COMMON_LINE_TAG, kCoreEndOfFileCode, Common::Msg(Grub2Messages::kEndOfFile));
    file.reset();

    const std::vector<SectorRun> extents{SectorRun{area.first, (size + sectorSize - 1) / sectorSize}};
    std::unique_ptr<EmbeddedCoreImage> image(new EmbeddedCoreImage(disk));
    image->SetWorkingImage(std::move(bytes));
    image->BlockList() = BuildBlockList(extents, sectorSize);

    uint8_t* working = mbr_->Working();
    const uint32_t own = layout_->GetDisk() ? layout_->GetDisk()->get_bios_number() : 0;
    const uint8_t drive = own == bios ? kGrubBootedDrive : static_cast<uint8_t>(bios);
    if (drive != working[kGrub2BootDrive]) {
      TraceGrubMessage(Grub2Messages::kChangingBootDisk,
                       {GrubNumberText(working[kGrub2BootDrive]), GrubNumberText(drive)});
      working[kGrub2BootDrive] = drive;
    }
    const BlockListEntry& first = image->BlockList().front();
    const uint16_t old = Common::GetLE16(working + kGrub2LoadAddress);
    Common::PutLE16(working + kGrub2LoadAddress, static_cast<uint16_t>((first.segment * 16) | (old & 0xF)));
    Common::PutLE64(working + kGrub2KernelSector, first.start);

    std::string configPath;
    {
      std::unique_ptr<rio_file> config(FindGrubFile(handle, kConfigName, configPath));
      if (!config) throw MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kInvalidBootVolume);
    }
    const size_t slash = configPath.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : configPath.substr(0, slash);
    if (!folder.empty() && folder[0] != '/') folder.insert(0, "/");
    handle.Release();

    std::string prefix;
    // GRUB numbers GPT partitions by their entries, as Linux does.
    const uint32_t number = target->get_linux_number();
    uint32_t install = number - 1;
    {
      const boost::shared_ptr<BootInformation> info = image->GetBootInformation();
      std::string name;
      if (GetGrubDeviceName(*target, name, info->GetDeviceNameFlags())) {
        prefix = name + folder;
        install = kPartitionInPrefix;
      } else if (info->IsPartitionInPrefix()) {
        prefix = MakeGrubDevice(static_cast<uint32_t>(kGrubCurrentDisk), number) + folder;
        install = kPartitionInPrefix;
      } else {
        prefix = folder;
      }
      info->SetInstallPartition(install);
      info->SetPrefix(prefix);
    }
    // The new compressed part first, and read back: an image that cannot
    // take the prefix, or whose part does not recompress, is refused
    // before anything is written.
    Common::Error status = image->Recompress();
    if (status.Code() == 0) status = image->CheckCompressedPart();
    if (status.Code() != 0) {
      Common::Error failure = MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kCompressedPartFailed);
      failure.SetReason(status);
      throw failure;
    }
    {
      const boost::shared_ptr<BootInformation> info = image->GetBootInformation();
      const bool installKept = info->IsPartitionInPrefix() || info->GetInstallPartition() == install;
      if (info->GetPrefix() != prefix || !installKept)
        throw MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kStageTooLarge);
    }

    Fdisk::SimpleDisk* device = layout_->GetDevice();
    if (device == nullptr) throw MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kInvalidBootDisk);
    image->Write();
    written_ = true;
    // The image is durable before sector 0 names it.
    Flush(disk);
    mbr_->Save(*device);
    FlushDevice(*device);
    SetLoader(CreateEmbeddedGrubLoader(layout_, std::move(image)));
  }

  boost::shared_ptr<GrubLayout> layout_;
  std::unique_ptr<MbrState> mbr_;
  bool written_ = false;
};

}  // namespace

SectorRange GetCorePlacement(const boost::shared_ptr<disk_info>& disk) {
  if (!IsGptDisk(*disk)) return GetTrackZeroPlacement(disk);
  const boost::shared_ptr<partition_iterator> partitions = disk->get_partitions();
  for (; partitions && partitions->is_valid(); partitions->next()) {
    const boost::shared_ptr<partition_info> partition = partitions->get();
    if (partition && partition->get_type_guid() == BiosBootPartitionType())
      return SectorRange{partition->get_start(), partition->get_size()};
  }
  return SectorRange{0, 0};
}

boost::shared_ptr<GrubActivator> CreateEmbeddedGrubActivator(const uint8_t* sector,
                                                             const boost::shared_ptr<GrubLayout>& layout) {
  try {
    BootSectorContext context(sector, layout);
    std::unique_ptr<EmbeddedCoreImage> image = OpenEmbeddedCoreImage(context);
    std::unique_ptr<MbrState> mbr(new MbrState(layout, sector));
    const boost::shared_ptr<GrubLoader> loader = CreateEmbeddedGrubLoader(layout, std::move(image));
    return boost::shared_ptr<GrubActivator>(new EmbeddedGrubActivator(loader, layout, std::move(mbr)));
  } catch (const Common::Error& cause) {
    throw ProcessFailure(COMMON_LINE_TAG, *layout, cause);
  }
}

}  // namespace Grub2
}  // namespace qir
