/*
 * Turns the GRUB 2 core image embedded on a disk into a loader that knows the partition and path
 * of grub.cfg. Detection opens the image from the boot sector and passes it to the constructor,
 * where the disk work happens: it reads the image's sectors, parses those after the first, adds
 * the decompressed part if there is one, and takes the prefix and install partition from the
 * result. These two values pick the partition tried first, and the disk's partitions in iterator
 * order come after it. The getters then work from what the constructor stored.
 */
#include "boot/grub/grub2_embedded_loader.h"

#include "boot/detect/detection_trace.h"
#include "boot/grub/grub2_device_names.h"
#include "boot/grub/grub2_messages.h"
#include "boot/grub/grub_device_names.h"
#include "boot/grub/grub_files.h"
#include "boot/grub/grub_stage_images.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/trace.h"

namespace qir {
namespace Grub2 {
namespace {

constexpr uint32_t kConfigNotFoundCode = 0x39001E;
// The largest disk number that still fits a BIOS drive byte: 0x80 + 127 = 0xFF. One more would
// wrap to 0 in the cast.
constexpr uint64_t kLastBiosDiskNumber = 127;
constexpr uint8_t kFirstNumberedDrive = 0x80;

// GRUB's partition `number` (from 0) of the disk: the layout's, else the
// partition Linux numbers so (GPT entries).
boost::shared_ptr<partition_info> GrubNumberedPartition(const GrubLayout& layout,
                                                        const boost::shared_ptr<disk_info>& disk, uint32_t number) {
  boost::shared_ptr<partition_info> found = layout.GetPartitionByGrubNumber(disk, number);
  if (found) return found;
  const boost::shared_ptr<partition_iterator> partitions = disk->get_partitions();
  for (; partitions && partitions->is_valid(); partitions->next()) {
    const boost::shared_ptr<partition_info> partition = partitions->get();
    // Linux counts partitions from 1, so GRUB number 2 is compared with Linux number 3.
    if (partition && partition->get_linux_number() == number + 1) return partition;
  }
  return nullptr;
}

// A remaining path of "/boot/grub" becomes "boot/grub". An empty one stays empty, so the
// constructor then tries "/grub.cfg".
std::string ConfigFolder(const std::string& prefix) {
  std::string folder = StripGrubDevice(prefix);
  if (!folder.empty() && folder[0] == '/') folder.erase(0, 1);
  return folder;
}

}  // namespace

EmbeddedGrubLoader::EmbeddedGrubLoader(const boost::shared_ptr<GrubLayout>& layout,
                                       std::unique_ptr<EmbeddedCoreImage> image)
    : layout_(layout), image_(std::move(image)) {
  if (image_->BlockList().empty()) throw MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kInvalidCoreImage);
  const boost::shared_ptr<disk_info>& disk = image_->Disk();
  std::vector<SectorRun> runs;
  image_->GetExtents(runs);
  std::vector<uint8_t> bytes;
  try {
    ReadSectorRuns(disk, runs, bytes);
  } catch (const Common::Error& cause) {
    Common::Error failure = MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kInvalidCoreImage);
    failure.SetReason(cause);
    throw failure;
  }
  const uint32_t sectorSize = disk->get_sector_size();
  // The first sector is skipped below, so at least one more must follow it: 1024 bytes with
  // 512-byte sectors.
  if (bytes.size() < 2ull * sectorSize) throw MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kInvalidCoreImage);
  const boost::shared_ptr<BootInformation> info =
      CreateBootInformation(bytes.data() + sectorSize, bytes.size() - sectorSize, true);
  std::vector<uint8_t> part;
  uint32_t offset = 0;
  // A failure here is traced, not thrown; the search goes on with what the image yields without
  // that part.
  const Common::Error status = DecompressCorePart(bytes, sectorSize, *info, part, offset);
  if (status.Code() != 0) {
    Common::Error failure = MakeGrubError(COMMON_LINE_TAG, Grub2Messages::kCompressedPartFailed);
    failure.SetReason(status);
    Common::TraceError(2, failure);
  } else if (!part.empty()) {
    info->SetDecompressedPart(part.data(), part.size(), true);
  }
  installPartition_ = info->GetInstallPartition();
  prefix_ = info->GetPrefix();

  boost::shared_ptr<partition_info> candidate = PrefixCandidate();
  // The signed cast makes a value with its top bit set, such as 0xFFFFFFFF, count as no partition
  // number.
  if (!candidate && static_cast<int32_t>(installPartition_) >= 0)
    candidate = GrubNumberedPartition(*layout_, disk, installPartition_);
  const boost::shared_ptr<partition_iterator> others = disk->get_partitions();
  auto advance = [&]() {
    candidate = others->get();
    others->next();
  };
  if (!candidate && others && others->is_valid()) advance();
  // An error on one partition moves the search to the next; once the iterator is spent, the last
  // error leaves the constructor. The preferred partition may come up again in the iterator, which
  // only repeats the attempt.
  while (candidate) {
    try {
      std::string path = ConfigFolder(prefix_) + "/grub.cfg";
      OwnedDirHandle handle(candidate);
      std::unique_ptr<rio_file> file(OpenPathOnPartition(handle, path));
      if (!file) file.reset(OpenGrubConfig(handle, path));
      if (!file) throw Common::Error(COMMON_LINE_TAG, kConfigNotFoundCode);
      // Set only after the configuration has opened, because IsActivated reports whether this
      // pointer is set.
      partition_ = candidate;
      path_ = path;
      break;
    } catch (const Common::Error&) {
      if (!others || !others->is_valid()) throw;
      advance();
    }
  }
  const std::u16string diskName = GrubDiskName(disk);
  if (partition_)
    TraceGrubMessage(Grub2Messages::kDetected, {diskName, partition_->get_display_name()});
  else
    TraceGrubMessage(Grub2Messages::kDetectedNotActivated, {diskName});
}

boost::shared_ptr<partition_info> EmbeddedGrubLoader::PrefixCandidate() const {
  const std::string device = GetGrubDevice(prefix_);
  if (device.empty()) return nullptr;
  boost::shared_ptr<partition_info> found = FindPartitionByGrubPath(prefix_, *layout_);
  if (found) return found;
  uint64_t diskNumber = 0, partition = 0;
  if (!ParseGrubDevice(device, diskNumber, partition)) return nullptr;
  // Partition 0 must be turned away here, since the subtraction below would wrap it to a huge
  // number.
  if (partition == 0 || partition == kGrubNoPartition || diskNumber == kGrubNoPartition) return nullptr;
  boost::shared_ptr<disk_info> disk;
  if (diskNumber == kGrubCurrentDisk)
    disk = image_->Disk();
  else if (diskNumber <= kLastBiosDiskNumber)
    disk = layout_->GetDiskByBiosNumber(static_cast<uint8_t>(kFirstNumberedDrive + diskNumber));
  if (!disk) return nullptr;
  return GrubNumberedPartition(*layout_, disk, static_cast<uint32_t>(partition - 1));
}

std::string EmbeddedGrubLoader::GetConfigPath() const {
  std::string path = StripGrubDevice(path_);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  return path;
}

boost::shared_ptr<GrubLoader> CreateEmbeddedGrubLoader(const boost::shared_ptr<GrubLayout>& layout,
                                                       std::unique_ptr<EmbeddedCoreImage> image) {
  return boost::shared_ptr<GrubLoader>(new EmbeddedGrubLoader(layout, std::move(image)));
}

boost::shared_ptr<GrubLoader> DetectEmbeddedGrubLoader(const uint8_t* sector,
                                                       const boost::shared_ptr<GrubLayout>& layout) {
  try {
    BootSectorContext context(sector, layout);
    return CreateEmbeddedGrubLoader(layout, OpenEmbeddedCoreImage(context));
  } catch (const Common::Error& cause) {
    // Only Common::Error is wrapped; other exceptions pass through unchanged. The layout is
    // dereferenced here, so it must not be null even when detection fails.
    throw ProcessFailure(COMMON_LINE_TAG, *layout, cause);
  }
}

Common::Error ProcessFailure(uint64_t lineTag, const GrubLayout& layout, const Common::Error& cause) {
  Common::Error failure = MakeGrubError(lineTag, Grub2Messages::kProcessFailed, {GrubDiskName(layout.GetDisk())});
  failure.SetReason(cause);
  return failure;
}

}  // namespace Grub2
}  // namespace qir
