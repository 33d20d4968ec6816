// libFuzzer target of the whole-disk probe of sector 0 (the MBR signature,
// the Apple map's driver block and map signature, a whole-disk file system):
// byte 0 picks the sector size (bit 0: 4096), whether the file-system reader
// recognises something (bit 1) and how many sectors the disk has beyond the
// input (bits 2-7); the rest is the start of the disk. Any disk must be
// probed without a crash, a hang or a write; the probe's flags are the ones
// it knows, and the scheme it reports agrees with them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/core/base/wise_ptr.h"
#include "engine/model/disk.h"
#include "engine/platform/platform_disk.h"
#include "engine/schemes/ps_location.h"
#include "fuzz/support/sparse_memory_disk.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/fs_processor.h"
#include "resizer/framework/processor_factory.h"

namespace {

using FuzzSupport::SparseMemoryDisk;
namespace PS = Fdisk::PS;

void Check(bool condition) {
  if (!condition) std::abort();
}

class MemoryPlatformDisk : public Fdisk::Platform::Disk {
 public:
  explicit MemoryPlatformDisk(const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) : device_(device) {}
  Fdisk::WeakObject<Fdisk::SimpleDisk> GetSimpleDisk() override { return device_; }

 private:
  Fdisk::WiseObject<Fdisk::SimpleDisk> device_;
};

// A processor of kind 4 that recognises its file system when told to, and
// checks that it is asked about the whole disk.
bool gRecognise = false;

class ScriptedProcessor : public resizer::FSProcessor {
 public:
  uint32_t GetFSType() const override { return 4; }
  void ReadSuperblock() override {
    Check(Drive() != nullptr && StartSector() == 0);
    Check(PlacementSize() == Drive()->GetMaxAbsSector() + 1);
    if (!gRecognise) throw resizer::InvalidFileSystem(COMMON_LINE_TAG);
  }
  void ReadControlStructures(uint32_t, const resizer::PartitionInformation*) override {}
  void CalculateParameters(const resizer::OperationParameters&, resizer::FSProcessor*) override {}
  void Resize(resizer::FSProcessor&) override { std::abort(); }
  void Format() override { std::abort(); }
  void GetBitmap(resizer::Bitmap&) override {}
};

resizer::FSProcessor* CreateScriptedProcessor() { return new ScriptedProcessor; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  resizer::RegisterProcessors();
  resizer::SetProcessorFactory(4, &CreateScriptedProcessor);
  gRecognise = (data[0] & 2) != 0;
  const uint32_t sectorSize = (data[0] & 1) ? 4096 : 512;
  const uint64_t held = (size - 1 + sectorSize - 1) / sectorSize;
  auto* memory = new SparseMemoryDisk(sectorSize, held + 1 + (data[0] >> 2));
  memory->Put(0, data + 1, size - 1);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device(memory);
  const Fdisk::WiseObject<MemoryPlatformDisk> platform(new MemoryPlatformDisk(device));
  const Fdisk::WiseObject<Fdisk::DiskImpl> disk(
      new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(platform)));

  PS::RawLocation raw{Fdisk::WeakObject<Fdisk::DiskImpl>(disk)};
  const uint32_t flags = raw.GetFlags();
  Check((flags & ~(PS::RawLocation::kMbrSignature | PS::RawLocation::kAppleMap | PS::RawLocation::kFileSystem)) == 0);
  if (raw.HasFileSystem()) {
    // The scripted kind only when told to; a real kind's volume the input
    // happens to hold is a find as well.
    Check(gRecognise || raw.GetFileSystemHint() != 4);
    Check(raw.GetSchemeType() == PS::kNone && raw.GetInnerTypes() == 0);
  } else if ((flags & PS::RawLocation::kMbrSignature) != 0) {
    Check(raw.GetSchemeType() == PS::kMbr);
  } else if ((flags & PS::RawLocation::kAppleMap) != 0) {
    Check(raw.GetSchemeType() == PS::kApple);
  } else {
    Check(raw.GetSchemeType() == PS::kNone && raw.GetInnerTypes() == 0);
  }
  Check(raw.GetDiskSectorCount() == memory->GetMaxAbsSector() + 1);
  // Probing again finds the same.
  raw.Probe();
  Check(raw.GetFlags() == flags);
  Check(memory->Writes().empty());
  return 0;
}
