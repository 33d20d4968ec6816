/*
 * Builds an in-memory computer, disk and partition tree behind the qir interfaces and keeps
 * tallies of what is asked of it. Workspace's constructor makes partitions from their specs, hands
 * each a reference to one shared Counters, puts them into disks and the disks into the computer.
 * Ownership runs downward through shared pointers, while the links back up are weak and answer
 * null once the owner is gone. Sector reads and mounts on an image-backed partition go through one
 * lazily opened device, whose request log Workspace::Writes adds to the refused transfers.
 * Letters, offline state and failures are set by the test before the detection runs.
 */
#pragma once
// A workspace for the detection made of plain records: a computer whose
// drive letters the test assigns, disks of a scheme, and partitions whose
// sectors and file system come from an image file (FAT through the
// program's own driver) or from bytes the test gives. Every sector request
// and every mount is counted, so a test can see that looking never writes.
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/support/file_simple_disk.h"

namespace FakeDetect {

class Disk;

// Sector access for the loader checks, which find nothing on it.
class NoSectors : public Fdisk::SimpleDisk {
 public:
  // Fails whatever the operation and leaves the buffer alone. Requests made here reach no counter.
  Common::Error IoOp(Fdisk::DiskOp, uint64_t, void*, uint64_t) override {
    return Common::Error(COMMON_LINE_TAG, 0x100404);
  }
};

// What one partition answers; `image` empty serves `bytes` as its sectors.
struct PartitionSpec {
  uint32_t number = 1;
  uint32_t fsType = 0;
  uint32_t sectorSize = 512;
  std::string image;
  std::string bytes;
  bool primary = true;
  qir::Guid typeGuid;
  // Thrown by get_fs_type, to stand for a partition that cannot be read.
  uint32_t throwCode = 0;
  // The file system cannot be mounted.
  bool unmountable = false;
};

// One instance is shared by the partitions of a Workspace, so the figures are totals across its
// disks, not per partition.
struct Counters {
  uint32_t reads = 0;
  uint32_t writes = 0;
  uint32_t mounts = 0;
  // Bytes the largest read put into the caller's buffer.
  uint64_t widestRead = 0;
};

// Stands for a partition by the address of its object, so two identifiers fetched separately from
// one partition compare equal, and two partitions with identical specs do not.
class Identifier : public qir::partition_identifier_base {
 public:
  explicit Identifier(const void* owner) : owner_(owner) {}
  // The cast gives null for an identifier of another class, which then counts as different instead
  // of failing.
  bool equals(const Base& other) const override {
    const Identifier* same = dynamic_cast<const Identifier*>(&other);
    return same != nullptr && same->owner_ == owner_;
  }
  bool equals_zo2(const qir::zo2_partition_identifier&) const override { return false; }

 private:
  // Used for comparison and not dereferenced, so an identifier may outlive its partition.
  const void* owner_;
};

// Answers from its spec. Most queries return a fixed zero or empty value; the sector, mount and
// file system type calls are the ones that act on the spec's failure settings or data source.
class Partition : public qir::partition_info_base {
 public:
  Partition(PartitionSpec spec, Counters& counters) : spec_(std::move(spec)), counters_(counters) {}
  void SetDisk(const boost::shared_ptr<qir::disk_info>& disk) { disk_ = disk; }

  // Gives partitions distinct starts by number: 1 starts at 2048, 3 at 6144. Reads do not add this
  // start, because transfer_sectors takes sectors relative to the partition.
  uint64_t get_start() const override { return 2048u * spec_.number; }
  uint64_t get_size() const override { return 0; }
  uint32_t get_number(uint32_t) const override { return spec_.number; }
  char get_drive_letter(uint32_t) const override { return 0; }
  char get_alternate_drive_letter() const override { return 0; }
  // Null before SetDisk has run and after the disk has been destroyed.
  boost::shared_ptr<qir::disk_info> get_disk() const override { return disk_.lock(); }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    // Anything but a read is counted and refused before it can reach the image device, so the same
    // attempt is not counted again in that device's request log.
    if (op != qir::SectorOps::kRead) {
      ++counters_.writes;
      return Common::Error(COMMON_LINE_TAG, 0x100404);
    }
    ++counters_.reads;
    const uint64_t bytes = count * spec_.sectorSize;
    // Measured from the request, before the image device answers: 8 sectors of 512 bytes count as
    // 4096.
    if (bytes > counters_.widestRead) counters_.widestRead = bytes;
    if (!spec_.image.empty()) return Sectors().IoOp(Fdisk::DiskOp::Read, first, buffer, count);
    std::string content = spec_.bytes;
    // Pads or cuts the copy to the end of the request, so a read beyond the given bytes yields
    // zeros and not an error. With 600 bytes given, reading sector 1 alone resizes to 1024 and
    // returns the last 88 bytes followed by 424 zeros.
    content.resize((first + count) * spec_.sectorSize, '\0');
    std::memcpy(buffer, content.data() + first * spec_.sectorSize, bytes);
    return Common::Error();
  }
  uint32_t get_sectors_per_cluster() const override { return 0; }
  uint32_t get_fat_size() const override { return 0; }
  uint32_t get_fat_count() const override { return 0; }
  uint32_t get_root_entries() const override { return 0; }
  uint32_t get_reserved_sectors() const override { return 0; }
  uint32_t get_fs_type() const override {
    if (spec_.throwCode != 0) throw Common::Error(COMMON_LINE_TAG, spec_.throwCode);
    return spec_.fsType;
  }
  uint32_t get_partition_type() const override { return 0; }
  rio_dir* mount() const override {
    // Counted before the checks, so a mount that fails or is not possible shows up as well.
    ++counters_.mounts;
    // A partition served from bytes has no file system to open, so it answers the same null as one
    // marked unmountable.
    if (spec_.image.empty() || spec_.unmountable) return nullptr;
    InstallFATDriver();
    // The volume's length comes from the image file, since get_size answers 0. A 16 MiB image with
    // 512-byte sectors gives 32768 sectors.
    FileSystemMountHandler* h = OpenFileSystemHandler(&Sectors(), 0, FatTest::FileBytes(spec_.image) / spec_.sectorSize,
                                                      FatTest::NextCacheKey(), nullptr, nullptr, 0);
    if (h == nullptr) return nullptr;
    // The reference is held across OpenRoot and given back afterwards even if the root comes back
    // null, so each path past this point stays balanced.
    h->AddRef();
    rio_dir* root = h->OpenRoot();
    ReleaseFileSystemHandler(h);
    return root;
  }
  boost::shared_ptr<qir::partition_identifier> get_identifier() const override {
    // A new object each time; equality rests on the partition's address, not on the identifier's
    // own.
    return boost::shared_ptr<qir::partition_identifier>(new Identifier(this));
  }
  boost::shared_ptr<qir::partition_identifier> get_parent_identifier() const override { return {}; }
  qir::Guid get_partition_guid() const override { return {}; }
  qir::Guid get_volume_guid() const override { return {}; }
  qir::Guid get_type_guid() const override { return spec_.typeGuid; }
  std::string get_fs_uuid() const override { return {}; }
  std::u16string get_text_a() const override { return {}; }
  std::u16string get_text_b() const override { return {}; }
  std::u16string get_text_c() const override { return {}; }
  boost::shared_ptr<Fdisk::SimpleDisk> get_writable_simple_disk() const override {
    return boost::shared_ptr<Fdisk::SimpleDisk>(new NoSectors());
  }
  std::u16string get_display_name() const override { return {}; }
  bool is_primary() const override { return spec_.primary; }
  bool is_active() const override { return false; }
  bool reserved_flag_b() const override { return false; }
  bool is_volume_member() const override { return false; }
  bool reserved_flag_d() const override { return false; }
  std::list<boost::shared_ptr<qir::volume_location>> get_volume_locations() const override { return {}; }
  uint32_t get_sector_size() const override { return spec_.sectorSize; }

  // Writes through the image device are counted too.
  const TestSupport::FileSimpleDisk* Device() const { return sectors_.get(); }

 private:
  // Opens the image on first use and keeps that device, so reads and mounts share one request log.
  // Call it only when the spec names an image; transfer_sectors and mount both check that first.
  TestSupport::FileSimpleDisk& Sectors() const {
    if (!sectors_) sectors_.reset(new TestSupport::FileSimpleDisk(spec_.image, spec_.sectorSize, false));
    return *sectors_;
  }

  PartitionSpec spec_;
  // A reference, so const methods can still count through it. The Counters must outlive the
  // partition.
  Counters& counters_;
  // Weak because the disk holds its partitions strongly; a strong link back would form a cycle
  // that is never freed.
  boost::weak_ptr<qir::disk_info> disk_;
  // Mutable because the const reading methods create it. It stays null until the first image read
  // or mount, which Device's callers must allow for.
  mutable std::unique_ptr<TestSupport::FileSimpleDisk> sectors_;
};

// Serves both disks and partitions: E is the item handed out and Base the iterator interface. A
// negative throwAt means no failure.
template <class E, class Base>
class ListIterator : public Base {
 public:
  ListIterator(std::vector<boost::shared_ptr<E>> items, int32_t throwAt = -1)
      : items_(std::move(items)), throwAt_(throwAt) {}
  bool is_valid() const override { return at_ < items_.size(); }
  void next() override { ++at_; }
  boost::shared_ptr<E> get() const override {
    // Only fetching the item fails, not stepping to it. With throwAt 1 over three items, item 0 is
    // returned, item 1 throws, and a caller that catches this can still call next and get item 2.
    // A position at or past the end is not reached by a loop that checks is_valid.
    if (throwAt_ >= 0 && at_ == static_cast<size_t>(throwAt_)) throw Common::Error(COMMON_LINE_TAG, 0x100C01);
    // Unchecked index: the caller must have seen is_valid return true.
    return items_[at_];
  }

 private:
  // The iterator's own list, so its walk does not depend on the disk's or computer's vector
  // staying unchanged.
  std::vector<boost::shared_ptr<E>> items_;
  int32_t throwAt_;
  size_t at_ = 0;
};

// Offers its scheme and partitions, while its own sector calls fail without being counted. The
// disk number, BIOS number and NT signature are the same for each instance, so disks cannot be
// told apart by them.
class Disk : public qir::disk_info_base {
 public:
  Disk(uint32_t scheme, std::vector<boost::shared_ptr<Partition>> partitions)
      : scheme_(scheme), partitions_(std::move(partitions)) {}
  void SetComputer(const boost::shared_ptr<qir::computer_info>& computer) { computer_ = computer; }
  // The enumeration of the disk's partitions fails at that position.
  void ThrowAtPartition(int32_t at) { throwAt_ = at; }

  uint64_t get_size() const override { return 0; }
  uint32_t get_disk_number() const override { return 0; }
  uint32_t get_bios_number() const override { return 0x80; }
  qir::Guid get_gpt_signature() const override { return {}; }
  uint32_t get_nt_signature() const override { return 0x12345678; }
  boost::shared_ptr<qir::computer_info> get_computer() const override { return computer_.lock(); }
  boost::shared_ptr<qir::partition_iterator> get_partitions() const override {
    // Converts to the interface's pointer type in a fresh list. Each call starts again at the
    // first partition and takes the failure position set at that moment, so ThrowAtPartition has
    // no effect on an iterator already handed out.
    std::vector<boost::shared_ptr<qir::partition_info>> items(partitions_.begin(), partitions_.end());
    return boost::shared_ptr<qir::partition_iterator>(
        new ListIterator<qir::partition_info, qir::partition_iterator>(items, throwAt_));
  }
  Common::Error transfer_sectors(uint32_t, uint64_t, void*, uint64_t) const override {
    return Common::Error(COMMON_LINE_TAG, 0x100404);
  }
  uint32_t get_sector_size() const override { return 512; }
  void get_geometry(Fdisk::AdvancedLocus&) const override {}
  Common::Error write_boot_record(const qir::disk_info*, uint64_t, uint8_t*) const override {
    return Common::Error(COMMON_LINE_TAG, 0x100404);
  }
  boost::shared_ptr<qir::volume_location> get_volume_location_at(uint64_t) const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_identifier() const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_source_identifier() const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_container() const override { return {}; }
  boost::shared_ptr<Fdisk::SimpleDisk> get_simple_disk() const override {
    return boost::shared_ptr<Fdisk::SimpleDisk>(new NoSectors());
  }
  bool reserved_query_a() const override { return false; }
  bool reserved_query_b() const override { return false; }
  uint32_t get_scheme_type() const override { return scheme_; }
  std::u16string get_display_name() const override { return {}; }
  uint32_t get_bus_kind() const override { return 0; }
  uint32_t get_position_a() const override { return 0; }
  uint32_t get_position_b() const override { return 0; }
  uint32_t get_position_c() const override { return 0; }
  std::string get_name() const override { return {}; }

 private:
  uint32_t scheme_;
  std::vector<boost::shared_ptr<Partition>> partitions_;
  // Weak for the same reason as Partition's disk link: the computer owns its disks.
  boost::weak_ptr<qir::computer_info> computer_;
  int32_t throwAt_ = -1;
};

// The public members are the test's controls and records: it fills letters itself, as Workspace
// assigns none, and reads back lettersAsked and enumerations.
class Computer : public qir::computer_info_base {
 public:
  boost::shared_ptr<qir::disk_iterator> get_disks_filtered(const boost::shared_ptr<qir::disk_identifier>&) const override {
    // The identifier passed in is ignored, so the full disk list is returned and counted as one
    // enumeration.
    ++enumerations;
    std::vector<boost::shared_ptr<qir::disk_info>> items(disks.begin(), disks.end());
    return boost::shared_ptr<qir::disk_iterator>(new ListIterator<qir::disk_info, qir::disk_iterator>(items));
  }
  bool is_current() const override { return true; }
  bool reserved_flag_a() const override { return false; }
  bool reserved_flag_b() const override { return false; }
  bool is_offline() const override { return offline; }
  uint32_t reserved_value() const override { return 0; }
  Common::Error find_partition(const qir::partition_identifier&, boost::shared_ptr<qir::partition_info>&) const override {
    return Common::Error(COMMON_LINE_TAG, qir::WorkspaceCodes::kNothingFound);
  }
  Common::Error find_partition_by_letter(const boost::shared_ptr<qir::disk_identifier>&, char letter, uint32_t kind,
                                         boost::shared_ptr<qir::partition_info>& out) const override {
    // Recorded before the lookup, so letters that are not assigned appear too, in the order asked.
    lettersAsked.push_back(std::make_pair(letter, kind));
    // Matches the exact character, so 'c' does not find an entry under 'C'. The disk and kind do
    // not narrow the search, and a miss leaves out untouched.
    const auto found = letters.find(letter);
    if (found == letters.end()) return Common::Error(COMMON_LINE_TAG, qir::WorkspaceCodes::kNothingFound);
    out = found->second;
    return Common::Error();
  }
  Common::Error lookup_partition_and_disk(uint32_t, boost::shared_ptr<qir::partition_info>&,
                                          boost::shared_ptr<qir::disk_info>&) const override {
    // Reports success but leaves both output pointers as the caller set them.
    return Common::Error();
  }
  boost::shared_ptr<qir::volume_location> get_volume_location(const qir::partition_identifier&) const override {
    return {};
  }
  boost::shared_ptr<qir::computer_identifier> get_identifier() const override { return {}; }
  bool reserved_flag_c() const override { return false; }

  std::vector<boost::shared_ptr<Disk>> disks;
  std::map<char, boost::shared_ptr<qir::partition_info>> letters;
  bool offline = false;
  mutable std::vector<std::pair<char, uint32_t>> lettersAsked;
  mutable uint32_t enumerations = 0;
};

// One computer of disks, each a scheme and its partitions' specs.
struct Workspace {
  struct DiskSpec {
    uint32_t scheme;
    std::vector<PartitionSpec> partitions;
  };

  // Creates objects before linking them, because the weak links can only be taken from a shared
  // pointer that already owns its object.
  explicit Workspace(const std::vector<DiskSpec>& specs, bool offline = false)
      : computer(new Computer()) {
    computer->offline = offline;
    for (const DiskSpec& d : specs) {
      std::vector<boost::shared_ptr<Partition>> made;
      for (const PartitionSpec& p : d.partitions) made.push_back(boost::shared_ptr<Partition>(new Partition(p, counters)));
      const boost::shared_ptr<Disk> disk(new Disk(d.scheme, made));
      disk->SetComputer(computer);
      for (const boost::shared_ptr<Partition>& p : made) p->SetDisk(disk);
      computer->disks.push_back(disk);
      // Flattens the disks into one index: with two partitions on the first disk and one on the
      // second, At(2) is the second disk's only partition.
      for (const boost::shared_ptr<Partition>& p : made) partitions.push_back(p);
    }
  }
  // Partitions in disk order, then table order.
  const boost::shared_ptr<Partition>& At(size_t i) const { return partitions.at(i); }
  // Writes through the image devices and through the partitions.
  uint32_t Writes() const {
    // Starts from the transfers refused by partitions, then adds writes logged by image devices
    // that were opened. One refusal and two device writes give 3.
    uint32_t writes = counters.writes;
    for (const boost::shared_ptr<Partition>& p : partitions)
      if (p->Device() != nullptr)
        for (const auto& r : p->Device()->Requests())
          if (r.op == Fdisk::DiskOp::Write) ++writes;
    return writes;
  }

  // Partitions keep a reference to this member, so a copied Workspace would still count into the
  // original. Declared first, it is destroyed after the two members below.
  Counters counters;
  boost::shared_ptr<Computer> computer;
  std::vector<boost::shared_ptr<Partition>> partitions;
};

}  // namespace FakeDetect
