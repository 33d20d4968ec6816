/*
 * Re-installs GRUB legacy for a chosen volume by rebuilding its stages, patching drive, partition
 * and path into them, and pointing stage 1 at the result. CreateGrubLegacyActivator reads the
 * found stage 1 and picks one of four activators, by where its next stage lies and, in track 0, by
 * what that stage is. Activate then resolves the disk and partition numbers, and the activator's
 * Place builds, patches and saves. Patches go to images in memory and reach the disk through Save,
 * stages first and the MBR last. After the saves Place swaps in a loader describing the new state.
 */
#include "boot/grub/grub_legacy_activators.h"

#include <cstring>
#include <memory>

#include "boot/detect/detection_trace.h"
#include "boot/grub/grub_device_names.h"
#include "boot/grub/grub_legacy_loaders.h"
#include "common/endian.h"
#include "boot/grub/grub_messages.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/platform/simple_disk.h"

namespace qir {
namespace {

// BIOS numbers hard disks from 0x80; lower numbers are floppy drives.
constexpr uint32_t kFirstBiosDisk = 0x80;


// What one activation resolves before anything is placed. The two bytes are the values patched
// into the stages, with part counted GRUB's way.
struct Target {
  boost::shared_ptr<partition_info> member;  // P'
  boost::shared_ptr<disk_info> disk;         // D'
  uint8_t drive = 0;
  uint8_t part = 0;
};

// Runs the steps the activators share and leaves the placing of stages to Place. It owns the
// working copy of the MBR, which reaches the disk only when Place saves it.
class LegacyActivatorBase : public DelegatedGrubActivator {
 public:
  LegacyActivatorBase(const boost::shared_ptr<GrubLoader>& loader, const boost::shared_ptr<GrubLayout>& layout,
                      std::unique_ptr<GrubMbrImage> mbr, uint32_t activatingMessage)
      : DelegatedGrubActivator(loader), layout_(layout), mbr_(std::move(mbr)), activating_(activatingMessage) {}

  // A Common::Error thrown by any step inside the try block, Place included, comes back as a
  // returned error with the cause as its reason. The two names are taken first because the trace
  // and the failure message both need them.
  Common::Error Activate(const boost::shared_ptr<partition_info>& partition) override {
    const std::u16string disk = GrubDiskName(GetDisk());
    const std::u16string volume = partition ? partition->get_display_name() : std::u16string();
    TraceGrubMessage(activating_, {disk, volume});
    try {
      Target target;
      const Common::Error selected = SelectBiosMemberPartition(partition, target.member);
      if (selected.Code() != 0) throw selected;
      target.disk = layout_->GetPartitionDisk(target.member);
      if (!target.disk) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidDisk, {GrubNumberText(0)});
      // A disk the BIOS does not number cannot be booted: stage 1 would read
      // the floppy and the device names would wrap.
      const uint32_t bios = target.disk->get_bios_number();
      if (bios < kFirstBiosDisk || bios > 0xFF)
        throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidDisk, {GrubNumberText(bios)});
      // The range check above makes this cast exact: 0x81 stays 0x81.
      target.drive = static_cast<uint8_t>(bios);
      target.part = static_cast<uint8_t>(GetGrubPartitionNumber(target.member));
      // Place gets both the volume asked for, from which the stage files are taken, and the
      // resolved member with its disk, which supplies the numbers.
      Place(partition, target);
      // Success only behind a barrier: a stage rewritten in place leaves
      // sector 0 as it was, and its save then flushes nothing itself.
      Fdisk::SimpleDisk* device = layout_->GetDevice();
      if (device != nullptr) {
        const Common::Error flushed = device->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
        if (flushed.Code() != 0) throw flushed;
      }
      return Common::Error();
    } catch (const Common::Error& cause) {
      Common::Error failure = MakeGrubError(COMMON_LINE_TAG, GrubMessages::kActivateFailed, {disk, volume});
      failure.SetReason(cause);
      return failure;
    }
  }

 protected:
  // An implementation must save its stages before the MBR, set the new loader last, and report
  // failure by throwing Common::Error, which Activate turns into its result.
  virtual void Place(const boost::shared_ptr<partition_info>& partition, const Target& target) = 0;

  // Writes where the stage's first block lies and loads into stage 1's working copy. The block
  // list must not be empty, since its front entry is read without a check, and the caller still
  // has to save the MBR.
  void PointStage1At(GrubStageData& stage, const Target& target) {
    PatchMbrBootDrive(*mbr_, target.disk);
    const GrubBlockListEntry& first = stage.BlockList().front();
    uint8_t* working = mbr_->Working();
    const uint16_t old = Common::GetLE16(working + kStage1LoadAddress);
    // The load address is the segment times 16, with the low four bits of the old address kept:
    // segment 0x800 over an old 0x2000 gives 0x8000. It has to agree with the segment written
    // below.
    Common::PutLE16(working + kStage1LoadAddress, static_cast<uint16_t>((first.segment * 16) | (old & 0xF)));
    Common::PutLE32(working + kStage1Sector, first.first);
    Common::PutLE16(working + kStage1Segment, first.segment);
  }

  boost::shared_ptr<GrubLayout> layout_;
  std::unique_ptr<GrubMbrImage> mbr_;

 private:
  uint32_t activating_;
};

// Chain of stage 1, stage 1.5 and a stage 2 file. Subclasses decide only where stage 1.5 goes.
class Stage1_5BaseActivator : public LegacyActivatorBase {
 public:
  Stage1_5BaseActivator(const boost::shared_ptr<GrubLayout>& layout, std::unique_ptr<GrubMbrImage> mbr,
                        std::unique_ptr<GrubStageData> stage1_5)
      : LegacyActivatorBase(CreateStage1_5Loader(layout, std::move(stage1_5)), layout, std::move(mbr),
                            GrubMessages::kActivating1_5) {}

 protected:
  // Returns the new stage 1.5 with its blocks assigned; Place patches it and calls Save
  // afterwards.
  virtual std::unique_ptr<GrubStageData> PrepareStage1_5(const boost::shared_ptr<disk_info>& disk,
                                                         const boost::shared_ptr<partition_info>& partition) = 0;

  void Place(const boost::shared_ptr<partition_info>& partition, const Target& target) override {
    std::unique_ptr<GrubStageData> stage1_5 = PrepareStage1_5(target.disk, partition);
    uint32_t word = 0;
    std::string path;
    // The stage 2 path comes from the new stage 1.5 image itself, so the file patched below is the
    // one stage 1.5 will load. If the image has no room for a location, path stays empty.
    ReadStage1_5Location(stage1_5->GetImage(), word, path);
    std::unique_ptr<GrubStageData> stage2 = BuildStageDataFromFile(kStage2Segment, target.disk, partition, path);
    PointStage1At(*stage1_5, target);
    PatchStageInstallLocation(*stage1_5, target.drive, target.part, false);
    // The last argument leaves a configuration path without a device as it is; the activators that
    // have no stage 1.5 pass false and add the device.
    PatchStageInstallLocation(*stage2, target.drive, target.part, true);
    // Saved from the end of the boot chain to its start. If a stage fails to save, the exception
    // leaves sector 0 still holding the old stage 1.
    stage2->Save();
    stage1_5->Save();
    mbr_->Save();
    // Done after the saves, so a failed save leaves the former loader in place. The new loader
    // resolves its volume again from the stage just written.
    SetLoader(CreateStage1_5Loader(layout_, std::move(stage1_5)));
  }
};

class Track0Stage1_5Activator : public Stage1_5BaseActivator {
 public:
  using Stage1_5BaseActivator::Stage1_5BaseActivator;

 protected:
  std::unique_ptr<GrubStageData> PrepareStage1_5(const boost::shared_ptr<disk_info>& disk,
                                                 const boost::shared_ptr<partition_info>& partition) override {
    // The stage file is chosen by the file system of the volume asked for, because stage 1.5 has
    // to read stage 2 from it.
    return BuildTrackZeroStageData(disk, partition, Stage1_5FileName(partition->get_fs_type()));
  }
};

class FsBootBlockStage1_5Activator : public Stage1_5BaseActivator {
 public:
  using Stage1_5BaseActivator::Stage1_5BaseActivator;

 protected:
  std::unique_ptr<GrubStageData> PrepareStage1_5(const boost::shared_ptr<disk_info>& disk,
                                                 const boost::shared_ptr<partition_info>& partition) override {
    const std::string name = Stage1_5FileName(partition->get_fs_type());
    const uint32_t n = GetFsBootAreaSectors(partition);
    // The partition's first sector is its boot sector and is left alone, so n sectors offer n - 1.
    // With a start of 2048 and n of 16, the stage gets 15 sectors from 2049. An n of 1 leaves
    // nothing, and 0 would wrap in the subtraction.
    if (n <= 1) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kFsNoBootArea);
    return BuildEmbeddedStageData(disk, partition->get_start() + 1, n - 1, partition, name);
  }
};

// Stage 2 itself sits in track 0, so no stage 1.5 is involved and one image carries both the
// install location and the configuration path.
class EmbeddedStage2Activator : public LegacyActivatorBase {
 public:
  EmbeddedStage2Activator(const boost::shared_ptr<GrubLoader>& loader, const boost::shared_ptr<GrubLayout>& layout,
                          std::unique_ptr<GrubMbrImage> mbr)
      : LegacyActivatorBase(loader, layout, std::move(mbr), GrubMessages::kActivating2) {}

 protected:
  void Place(const boost::shared_ptr<partition_info>& partition, const Target& target) override {
    std::unique_ptr<GrubStageData> stage2 = BuildTrackZeroStageData(target.disk, partition, "stage2");
    PointStage1At(*stage2, target);
    PatchStageInstallLocation(*stage2, target.drive, target.part, false);
    stage2->Save();
    mbr_->Save();
    SetLoader(CreateEmbeddedStage2Loader(layout_, std::move(stage2)));
  }
};

// Stage 2 stays an ordinary file, and stage 1 names the first sector of its block list. Moving
// that file on the disk therefore breaks the boot until it is activated again.
class Stage2LinkedActivator : public LegacyActivatorBase {
 public:
  Stage2LinkedActivator(const boost::shared_ptr<GrubLoader>& loader, const boost::shared_ptr<GrubLayout>& layout,
                        std::unique_ptr<GrubMbrImage> mbr)
      : LegacyActivatorBase(loader, layout, std::move(mbr), GrubMessages::kActivating2) {}

 protected:
  void Place(const boost::shared_ptr<partition_info>& partition, const Target& target) override {
    std::unique_ptr<GrubStageData> stage2 = BuildStageDataFromFile(kStage2Segment, target.disk, partition, "stage2");
    PointStage1At(*stage2, target);
    PatchStageInstallLocation(*stage2, target.drive, target.part, false);
    stage2->Save();
    mbr_->Save();
    // The volume is already known here, so the stub takes it as given instead of looking it up by
    // sector.
    SetLoader(CreateActivatedGrubLoaderStub(std::move(stage2), partition));
  }
};

}  // namespace

// A type not listed gives the text "invalid filesystem" instead of an exception, and callers
// receive it as if it were a file name.
std::string Stage1_5FileName(uint32_t fsType) {
  switch (fsType) {
    case 1:
    case 2: return "reiserfs_stage1_5";
    case 3: return "jfs_stage1_5";
    case 4:
    case 5:
    case 6: return "e2fs_stage1_5";
    case 9: return "xfs_stage1_5";
    case 13:
    case 14:
    case 15: return "fat_stage1_5";
    default: return "invalid filesystem";
  }
}

boost::shared_ptr<GrubActivator> CreateGrubLegacyActivator(const uint8_t* mbr,
                                                           const boost::shared_ptr<GrubLayout>& layout) {
  try {
    // Read as a signed byte, 0x80 to 0xFF are negative, so hard disks and the booted-drive byte
    // pass while a floppy number such as 0x00 is refused.
    if (static_cast<int8_t>(mbr[kStage1BootDrive]) >= 0) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kBootDevice);
    std::unique_ptr<GrubMbrImage> image(new GrubMbrImage(layout, mbr));
    GrubStage1Probe probe(mbr, *layout);
    if (probe.IsStage2InTrackZero()) {
      probe.ResolveDisk();
      std::unique_ptr<GrubStageData> record = ReadStageDataFromStage1(mbr, probe.Disk());
      // Track 0 can hold either stage, so the image's content decides, not its place.
      switch (GetStageKind(record->GetImage())) {
        case GrubStageKind::kStage1_5:
          return boost::shared_ptr<GrubActivator>(
              new Track0Stage1_5Activator(layout, std::move(image), std::move(record)));
        case GrubStageKind::kStage2:
          return boost::shared_ptr<GrubActivator>(new EmbeddedStage2Activator(
              CreateEmbeddedStage2Loader(layout, std::move(record)), layout, std::move(image)));
        // Content of another kind is refused, since there is no known way to place it again;
        // CreateGrubLegacyLoader still accepts it as a custom loader.
        default: throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidLocation);
      }
    }
    // A stage 1 naming a sector no partition holds any more (its partition
    // was moved) is re-activated as a stage 2 file: nothing is read from
    // the old place.
    bool inBootArea = false;
    probe.ResolveDisk();
    // The partition is looked up first because IsStage2InFsBootArea throws when none holds the
    // sector, and that would end the activation.
    if (layout->GetPartitionAtSector(probe.Disk(), probe.Stage2Sector())) inBootArea = probe.IsStage2InFsBootArea();
    if (inBootArea) {
      probe.ResolveDisk();
      return boost::shared_ptr<GrubActivator>(
          new FsBootBlockStage1_5Activator(layout, std::move(image), ReadStageDataFromStage1(mbr, probe.Disk())));
    }
    probe.ResolveDisk();
    std::unique_ptr<GrubStageData> record(new GrubStageData(probe.Disk()));
    // A single one-sector entry taken from stage 1's own fields is enough: the linked loader finds
    // its volume by the first entry's sector, and one entry cannot overlap or leave a gap.
    record->BlockList().push_back(
        GrubBlockListEntry{Common::GetLE32(mbr + kStage1Sector), 1, Common::GetLE16(mbr + kStage1Segment)});
    return boost::shared_ptr<GrubActivator>(
        new Stage2LinkedActivator(CreateStage2LinkedLoader(layout, std::move(record)), layout, std::move(image)));
  } catch (const Common::Error& cause) {
    // Thrown, not returned as in Activate, because there is no activator yet to hand back.
    Common::Error failure = MakeGrubError(COMMON_LINE_TAG, GrubMessages::kProcessFailed, {GrubDiskName(layout->GetDisk())});
    failure.SetReason(cause);
    throw failure;
  }
}

// Makes stage 1 boot from the target's drive, writing 0xFF when that is the disk stage 1 lies on.
// With own number 0x80, a byte of 0xFF and target 0x81 becomes 0x81, and a byte of 0x81 with
// target 0x80 becomes 0xFF.
void PatchMbrBootDrive(GrubMbrImage& mbr, const boost::shared_ptr<disk_info>& target) {
  const uint32_t own = mbr.Layout()->GetDisk()->get_bios_number();
  const uint32_t wanted = target->get_bios_number();
  uint8_t* working = mbr.Working();
  const uint8_t old = working[kStage1BootDrive];
  const uint8_t current = old == kGrubBootedDrive ? static_cast<uint8_t>(own) : old;
  // Compared by meaning, not by value: an explicit 0x80 on disk 0x80 already names the target and
  // is not rewritten as 0xFF.
  if (current == static_cast<uint8_t>(wanted)) return;
  const uint8_t next = static_cast<uint8_t>(wanted) == static_cast<uint8_t>(own) ? kGrubBootedDrive : uint8_t(wanted);
  if (next == old) return;
  TraceGrubMessage(GrubMessages::kChangingBootDisk, {GrubNumberText(old), GrubNumberText(next)});
  working[kStage1BootDrive] = next;
}

// The field is four bytes with the partition in byte 2 and the drive in byte 3, so drive 0x81 and
// partition 2 read as 0x8102 in the upper half of the little-endian word. Bytes 0 and 1 are kept,
// and equal values cause neither a write nor a trace.
void PatchStageLocationField(GrubStageData&, uint32_t message, uint8_t* field, uint8_t drive, uint8_t partition) {
  if (field[3] == drive && field[2] == partition) return;
  TraceGrubMessage(message, {GrubNumberText(field[3]), GrubNumberText(field[2]), GrubNumberText(drive),
                             GrubNumberText(partition)});
  field[3] = drive;
  field[2] = partition;
}

// Writes drive and partition into a stage image in memory, at a place that depends on the stage's
// kind; the caller saves it. The drive must be 0x80 or above, as Activate ensures, because the
// device number is made by subtracting 0x80.
void PatchStageInstallLocation(GrubStageData& record, uint8_t drive, uint8_t partition, bool keepBarePath) {
  uint8_t* image = record.GetImage();
  const uint8_t own = static_cast<uint8_t>(record.Disk()->get_bios_number());
  // A stage on the drive it refers to gets 0xFF, which holds whatever number the BIOS gives that
  // drive.
  const uint8_t d = drive == own ? kGrubBootedDrive : drive;
  switch (GetStageKind(image)) {
    case GrubStageKind::kStage1_5: {
      // Stage 1.5 keeps its location in the word after the version string, so the header field is
      // filled with 0xFF.
      std::memset(image + kStageInstallLocation, 0xFF, 4);
      const uint32_t end = FindStageVersionEnd(image);
      // The word takes bytes end + 1 to end + 4, which must stay below kStageHeaderEnd. An end of
      // 0 means the version string's end was not found.
      const bool room = end != 0 && kStageHeaderEnd - end > 4;
      uint8_t word[4] = {0, 0, 0, 0};
      if (room) std::memcpy(word, image + end + 1, 4);
      PatchStageLocationField(record, GrubMessages::kLocation1_5, word, d, partition);
      if (room) std::memcpy(image + end + 1, word, 4);
      return;
    }
    case GrubStageKind::kStage2: {
      PatchStageLocationField(record, GrubMessages::kLocation2, image + kStageInstallLocation, d, partition);
      const uint32_t end = FindStageVersionEnd(image);
      const std::string conf = end != 0 ? ReadStagePath(image, end + 1) : std::string();
      const std::string device = GetGrubDevice(conf);
      const std::string a = MakeGrubDevice(0, partition);
      const std::string b = MakeGrubDevice(0xFFFF, partition);
      std::string made;
      // The device already in the path decides the form that is kept, and the partition is
      // replaced in each case. A device on disk 0 stays on disk 0, the 0xFFFF form stays only if
      // the stage lies on the target drive, and otherwise the drive gives the number: 0x81 becomes
      // 1.
      if (IsSameGrubDisk(device, a))
        made = a;
      else if (drive == own && IsSameGrubDisk(device, b))
        made = b;
      else
        made = MakeGrubDevice(static_cast<uint32_t>(drive) - 0x80, partition);
      const std::string rest = StripGrubDevice(conf);
      // Nothing was stripped, so the path has no device. The install location has already been
      // patched and is enough for this case.
      if (rest == conf && keepBarePath) return;
      const std::string path = made + rest;
      // The terminating zero must fit too: with 20 bytes left, a path of 19 characters fits and
      // one of 20 does not. When it does not fit, the old path stays and the activation goes on
      // with the new location field.
      if (end == 0 || path.size() + 1 > kStageHeaderEnd - (end + 1)) {
        DebugTrace("Not enough space to place grub config path");
        return;
      }
      std::memcpy(image + end + 1, path.c_str(), path.size() + 1);
      return;
    }
    // Reached before the image is changed, so an unknown stage is left as it was.
    default: throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidStage);
  }
}

}  // namespace qir
