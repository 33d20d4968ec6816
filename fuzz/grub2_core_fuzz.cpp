// GRUB 2 embedded on a fuzzed disk: the input is the disk's sectors
// (sector 0 first). Sector 0 gets GRUB 2's jump, mark and signature so the
// reader goes on: the core image it names is opened through its block
// list, its kernel header read in whichever of the three layouts it has,
// its LZMA part decoded, the prefix module walked, the prefix changed and
// the part recompressed in memory; the loader is built over the disk (no
// partitions). Then the first sector on its own is read as a kernel
// header, the rest as its decompressed part. Invariants: nothing is read
// outside the disk (it answers an error past its end; the sanitizers
// watch the buffers), nothing is written, no part is sized past what a
// block list can name, and a module found lies inside its part.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/grub/grub2_boot_info.h"
#include "boot/grub/grub2_core_image.h"
#include "boot/grub/grub2_embedded_loader.h"
#include "boot/grub/grub_layout.h"
#include "engine/platform/disk_properties.h"
#include "fuzz/support/grub_fuzz_disk.h"
#include "fuzz/support/memory_disk.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}


void WalkModules(const uint8_t* part, size_t size) {
  size_t header = 0;
  if (!qir::Grub2::FindModuleInfoHeader(part, size, header)) return;
  Check(header + 12 <= size);
  qir::Grub2::ModuleSpan span{};
  if (qir::Grub2::FindModule(part, size, header, qir::Grub2::kPrefixModule, span))
    Check(span.offset <= size && span.length <= size - span.offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512 || size > 128 * 512) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  bytes.resize((size + 511) / 512 * 512, 0);
  bytes[0] = 0xEB;
  bytes[1] = 0x63;
  bytes[2] = 0x90;
  std::memcpy(bytes.data() + 0x180, "GRUB ", 5);
  bytes[510] = 0x55;
  bytes[511] = 0xAA;
  const std::vector<uint8_t> pristine = bytes;
  const boost::shared_ptr<qir::disk_info> disk(new FuzzSupport::GrubFuzzDisk(&bytes, 63, nullptr));
  const boost::shared_ptr<Fdisk::SimpleDisk> device(new FuzzSupport::MemoryDisk(512, bytes, false));
  const boost::shared_ptr<qir::GrubLayout> layout = qir::CreateRegularGrubLayout(disk, device);
  uint8_t sector[512];
  std::memcpy(sector, bytes.data(), 512);
  Check(qir::IsGrub2BootSector(sector));
  try {
    qir::Grub2::BootSectorContext context(sector, layout);
    std::unique_ptr<qir::Grub2::EmbeddedCoreImage> image = qir::Grub2::OpenEmbeddedCoreImage(context);
    Check(image->BlockList().size() <= 1 + qir::Grub2::kBlockListSlots);
    const boost::shared_ptr<qir::Grub2::BootInformation> info = image->GetBootInformation();
    Check(image->DecompressedPart().size() <= qir::kGrubStageSectorLimit * 512);
    WalkModules(image->DecompressedPart().data(), image->DecompressedPart().size());
    (void)info->GetPrefix();
    (void)info->GetInstallPartition();
    info->SetPrefix("(,2)/boot/grub");
    info->SetInstallPartition(1);
    (void)image->Recompress();
    (void)image->CheckCompressedPart();
  } catch (const Common::Error&) {
  }
  try {
    const boost::shared_ptr<qir::GrubLoader> loader = qir::Grub2::DetectEmbeddedGrubLoader(sector, layout);
    if (loader) (void)loader->GetConfigPath();
  } catch (const Common::Error&) {
  }
  // The first sector alone as a kernel header, the rest as its part.
  std::vector<uint8_t> header(data, data + 512);
  std::vector<uint8_t> part(data + 512, data + size);
  try {
    const boost::shared_ptr<qir::Grub2::BootInformation> info =
        qir::Grub2::CreateBootInformation(header.data(), header.size(), false);
    info->SetDecompressedPart(part.data(), part.size(), false);
    uint32_t offset = 0, compressed = 0, uncompressed = 0;
    (void)info->GetCompressedPart(offset, compressed, uncompressed);
    const std::string prefix = info->GetPrefix();
    Check(prefix.size() <= part.size() + header.size());
    info->SetPrefix(prefix + "/x");
    WalkModules(part.data(), part.size());
  } catch (const Common::Error&) {
  }
  Check(bytes == pristine);
  return 0;
}
