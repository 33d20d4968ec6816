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
#include "fuzz/support/memory_disk.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

// A disk of the fuzzed sectors, BIOS drive 0x80, no partitions.
class FuzzDisk : public qir::disk_info_base {
 public:
  FuzzDisk(std::vector<uint8_t>* bytes, uint8_t spt, size_t* writes) : bytes_(bytes), spt_(spt), writes_(writes) {}
  uint64_t get_size() const override { return bytes_->size() / 512; }
  uint32_t get_disk_number() const override { return 0; }
  uint32_t get_bios_number() const override { return 0x80; }
  qir::Guid get_gpt_signature() const override { return {}; }
  uint32_t get_nt_signature() const override { return 0; }
  boost::shared_ptr<qir::computer_info> get_computer() const override { return {}; }
  boost::shared_ptr<qir::partition_iterator> get_partitions() const override { return {}; }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    const uint64_t sectors = bytes_->size() / 512;
    if (first > sectors || count > sectors - first) return Common::Error(COMMON_LINE_TAG, 0x600050);
    if (op == 2) std::memcpy(buffer, bytes_->data() + first * 512, count * 512);
    if (op == 3) {
      std::memcpy(bytes_->data() + first * 512, buffer, count * 512);
      ++*writes_;
    }
    return Common::Error();
  }
  uint32_t get_sector_size() const override { return 512; }
  void get_geometry(Fdisk::AdvancedLocus& locus) const override { locus.sectorsPerTrack = spt_; }
  Common::Error write_boot_record(const qir::disk_info*, uint64_t, uint8_t*) const override { return {}; }
  boost::shared_ptr<qir::volume_location> get_volume_location_at(uint64_t) const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_identifier() const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_source_identifier() const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_container() const override { return {}; }
  boost::shared_ptr<Fdisk::SimpleDisk> get_simple_disk() const override { return {}; }
  bool reserved_query_a() const override { return false; }
  bool reserved_query_b() const override { return false; }
  uint32_t get_scheme_type() const override { return 2; }
  std::u16string get_display_name() const override { return u"fuzz"; }
  uint32_t get_bus_kind() const override { return 0; }
  uint32_t get_position_a() const override { return 0; }
  uint32_t get_position_b() const override { return 0; }
  uint32_t get_position_c() const override { return 0; }
  std::string get_name() const override { return {}; }

 private:
  std::vector<uint8_t>* bytes_;
  uint8_t spt_;
  size_t* writes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512 || size > 64 * 512) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  bytes.resize((size + 511) / 512 * 512, 0);
  size_t writes = 0;
  const boost::shared_ptr<qir::disk_info> disk(new FuzzDisk(&bytes, data[0], &writes));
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
