// GRUB legacy stages over a fuzzed disk: the input is the disk's sectors
// (sector 0 first), its first byte also the sectors per track. Stage 1 is
// probed, the stage it names read with its block list, the loader built,
// the header's paths read and the install location patched and saved.
// Invariants: the block list read from a sector holds at most 64 slots
// behind its first entry; nothing is read or written outside the disk
// (the disk answers an error past its end, the sanitizers watch the
// buffers); a save that throws writes nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/grub/grub_layout.h"
#include "boot/grub/grub_legacy_activators.h"
#include "boot/grub/grub_legacy_loaders.h"
#include "boot/grub/grub_stage_images.h"
#include "engine/platform/disk_properties.h"
#include "fuzz/support/grub_fuzz_disk.h"
#include "fuzz/support/memory_disk.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512 || size > 64 * 512) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  bytes.resize((size + 511) / 512 * 512, 0);
  size_t writes = 0;
  const boost::shared_ptr<qir::disk_info> disk(new FuzzSupport::GrubFuzzDisk(&bytes, data[0], &writes));
  const boost::shared_ptr<Fdisk::SimpleDisk> device(new FuzzSupport::MemoryDisk(512, bytes, true));
  const boost::shared_ptr<qir::GrubLayout> layout = qir::CreateRegularGrubLayout(disk, device);
  uint8_t mbr[512];
  std::memcpy(mbr, bytes.data(), 512);
  (void)qir::IsGrubStage1(mbr);
  try {
    const boost::shared_ptr<qir::GrubLoader> loader = qir::CreateGrubLegacyLoader(mbr, layout);
    if (loader) {
      (void)loader->GetConfigPath();
      (void)loader->IsActivated();
    }
  } catch (const Common::Error&) {
  }
  try {
    (void)qir::CreateGrubLegacyActivator(mbr, layout);
  } catch (const Common::Error&) {
  }
  try {
    std::unique_ptr<qir::GrubStageData> stage = qir::ReadStageDataFromStage1(mbr, disk);
    Check(stage->BlockList().size() <= 65);
    uint8_t* image = stage->GetImage();
    (void)qir::ReadStage2ConfigPath(image);
    uint32_t word = 0;
    std::string path;
    (void)qir::ReadStage1_5Location(image, word, path);
    Check(path.size() < 0x270);
    qir::PatchStageInstallLocation(*stage, mbr[0x41], mbr[0x43], (mbr[0x3F] & 1) != 0);
    const std::vector<uint8_t> before = bytes;
    const size_t writesBefore = writes;
    try {
      stage->Save();
    } catch (const Common::Error&) {
      Check(bytes == before && writes == writesBefore);
    }
  } catch (const Common::Error&) {
  }
  return 0;
}
