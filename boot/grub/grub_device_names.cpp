/*
 * Converts GRUB device texts such as (hd0,1) to disk and partition numbers and back, and searches
 * a computer's disks for the volume a reference means. The searches run through FindVolume, which
 * walks disks and their partitions and stops at the first one a VolumePredicate accepts.
 * ResolveVolume goes from a member partition up to the volume laid over it;
 * SelectBiosMemberPartition goes from a volume down to one partition beneath it. A failed search
 * leaves its output empty, whereas ResolveVolume falls back to the partition it was given.
 */
#include "boot/grub/grub_device_names.h"

#include <list>
#include <memory>

#include "boot/grub/grub_files.h"
#include "common/file.h"
#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/number.h"

namespace qir {
namespace {

constexpr uint32_t kNoDiskIterator = 0x600002;
constexpr uint32_t kNotFound = 0x600003;
constexpr uint32_t kNoComputer = 0x600005;

using Locations = std::list<boost::shared_ptr<volume_location>>;

// A null on either side counts as a different disk, so callers can pass the result of get_disk()
// unchecked.
bool OnSameDisk(const boost::shared_ptr<disk_info>& a, const boost::shared_ptr<disk_info>& b) {
  return a && b && IsSameDisk(*a, *b);
}

// Accepts a volume with an extent at the same start on the same disk, unless that place is the
// volume's own. Without the last test the member partition lying there could match itself and hide
// the volume laid over it. Sizes are not compared.
class VolumeByLocationPredicate : public VolumePredicate {
 public:
  explicit VolumeByLocationPredicate(const boost::shared_ptr<volume_location>& location) : location_(location) {}
  bool Matches(const boost::shared_ptr<partition_info>& volume) const override {
    if (!volume || !location_) return false;
    bool found = false;
    for (const boost::shared_ptr<volume_location>& l : volume->get_volume_locations())
      if (l && OnSameDisk(l->get_disk(), location_->get_disk()) && l->get_start() == location_->get_start())
        found = true;
    return found && !IsOwnLocation(volume, location_);
  }

 private:
  boost::shared_ptr<volume_location> location_;
};

class VolumeByDiskSectorPredicate : public VolumePredicate {
 public:
  VolumeByDiskSectorPredicate(const boost::shared_ptr<disk_info>& disk, uint64_t sector)
      : disk_(disk), sector_(sector) {}
  bool Matches(const boost::shared_ptr<partition_info>& volume) const override {
    if (!volume) return false;
    // The start is compared before it is subtracted, so the unsigned difference can't wrap, and no
    // start + size sum is formed that could overflow. The end is exclusive: an extent at 2048 with
    // size 100 holds sectors 2048 to 2147.
    for (const boost::shared_ptr<volume_location>& l : volume->get_volume_locations())
      if (l && OnSameDisk(l->get_disk(), disk_) && l->get_start() <= sector_ &&
          sector_ - l->get_start() < l->get_size())
        return true;
    return false;
  }

 private:
  boost::shared_ptr<disk_info> disk_;
  uint64_t sector_;
};

class VolumeByDiskAndFilePredicate : public VolumePredicate {
 public:
  VolumeByDiskAndFilePredicate(const boost::shared_ptr<disk_info>& disk, const std::string& file)
      : disk_(disk), file_(file) {}
  bool Matches(const boost::shared_ptr<partition_info>& volume) const override {
    if (!volume) return false;
    bool onDisk = false;
    for (const boost::shared_ptr<volume_location>& l : volume->get_volume_locations())
      if (l && OnSameDisk(l->get_disk(), disk_)) {
        onDisk = true;
        break;
      }
    // Volumes without an extent on the disk are turned down here, before a handle is opened and
    // the file looked up.
    if (!onDisk) return false;
    OwnedDirHandle handle(volume);
    std::string path;
    // Declared after `handle`, so the file is released before the handle it was found through.
    std::unique_ptr<rio_file> file(FindGrubFile(handle, file_, path));
    return file != nullptr;
  }

 private:
  boost::shared_ptr<disk_info> disk_;
  std::string file_;
};

// Takes the computer and the container filter from `disk` and searches every disk they yield, not
// `disk` alone: a volume listed under another disk can still match through an extent on this one.
// A null disk, or one without a computer, gives kNoComputer.
Common::Error SearchComputerOf(const boost::shared_ptr<disk_info>& disk, const VolumePredicate& predicate,
                               boost::shared_ptr<partition_info>& out) {
  out.reset();
  const boost::shared_ptr<computer_info> computer = disk ? disk->get_computer() : nullptr;
  if (!computer) return Common::Error(COMMON_LINE_TAG, kNoComputer);
  return FindVolume(DiskScope{computer, disk->get_container()}, predicate, out);
}

}  // namespace

// Cuts after the last ')': "(hd0,1)/boot/grub" gives "/boot/grub". Text lacking either parenthesis
// comes back unchanged.
std::string StripGrubDevice(const std::string& text) {
  const size_t close = text.rfind(')');
  if (text.find('(') == std::string::npos || close == std::string::npos) return text;
  return text.substr(close + 1);
}

// Keeps both parentheses: "(hd0,1)/boot" gives "(hd0,1)". The result is empty when either one is
// missing or the last '(' stands after the last ')'.
std::string GetGrubDevice(const std::string& text) {
  const size_t open = text.rfind('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || open > close) return std::string();
  return text.substr(open, close - open + 1);
}

// Compares the text from '(' up to the comma, so "(hd0,1)" and "(hd0,msdos5)" are on one disk,
// both giving "(hd0". A text without a comma, such as "(hd0)", matches nothing, not even itself.
bool IsSameGrubDisk(const std::string& a, const std::string& b) {
  const size_t openA = a.find('('), commaA = a.find(',');
  const size_t openB = b.find('('), commaB = b.find(',');
  if (openA == std::string::npos || commaA == std::string::npos || openB == std::string::npos ||
      commaB == std::string::npos || commaA < openA || commaB < openB)
    return false;
  return a.compare(openA, commaA - openA, b, openB, commaB - openB) == 0;
}

// Takes (hdN), (hdN,M) and (,M), where msdos or gpt may stand before M. "(hd0,msdos1)" gives 0 and
// 1, "(hd2)" gives 2 and kGrubNoPartition, "(,3)" gives kGrubCurrentDisk and 3. The device must
// open the text; a path after the ')' is ignored.
bool ParseGrubDevice(const std::string& text, uint64_t& disk, uint64_t& partition) {
  const size_t comma = text.find(',');
  const size_t close = text.find(')');
  uint64_t diskValue = kGrubNoPartition;
  uint64_t partitionValue = kGrubNoPartition;
  if (close == std::string::npos) return false;
  if (comma != std::string::npos && comma >= close) return false;
  if (text.compare(0, 3, "(hd") == 0) {
    if (comma != std::string::npos && comma <= 3) return false;
    const size_t end = comma == std::string::npos ? close : comma;
    // With no digits, as in "(hd)", `end` is 3 and the text is refused before a number is read.
    if (end <= 3 || !Common::ParseUInt64(diskValue, text.substr(3, end - 3), uint8_t(10))) return false;
    if (comma == std::string::npos) {
      disk = diskValue;
      partition = partitionValue;
      return true;
    }
  } else if (text.compare(0, 2, "(,") == 0) {
    diskValue = kGrubCurrentDisk;
  } else {
    return false;
  }
  // Both branches arrive here with a comma before `close`, so the length can't wrap. An empty
  // rest, as in "(hd0,)" or "(hd0,gpt)", is refused below.
  std::string part = text.substr(comma + 1, close - comma - 1);
  if (part.compare(0, 5, "msdos") == 0)
    part.erase(0, 5);
  else if (part.compare(0, 3, "gpt") == 0)
    part.erase(0, 3);
  if (part.empty() || !Common::ParseUInt64(partitionValue, part, uint8_t(10))) return false;
  disk = diskValue;
  partition = partitionValue;
  return true;
}

// Writes the partition as a bare number, without an msdos or gpt label. kGrubCurrentDisk selects
// the form with no disk name, the one ParseGrubDevice maps back to that same value.
std::string MakeGrubDevice(uint32_t disk, uint32_t partition) {
  std::u16string made;
  if (disk == kGrubCurrentDisk) {
    Fdisk::FormatMessage message(u"(,{0})");
    message << partition;
    made = message;
  } else {
    Fdisk::FormatMessage message(u"(hd{0},{1})");
    message << disk << partition;
    made = message;
  }
  std::string narrow;
  for (char16_t c : made) narrow.push_back(static_cast<char>(c & 0xFF));
  return narrow;
}

// The first match in iteration order wins, and later ones are not looked for. kNoDiskIterator
// means there was no computer or no disk list to walk; kNotFound means the walk ended without a
// match.
Common::Error FindVolume(const DiskScope& scope, const VolumePredicate& predicate,
                         boost::shared_ptr<partition_info>& out) {
  out.reset();
  const boost::shared_ptr<disk_iterator> disks =
      scope.computer ? scope.computer->get_disks_filtered(scope.filter) : nullptr;
  if (!disks) return Common::Error(COMMON_LINE_TAG, kNoDiskIterator);
  for (; disks->is_valid(); disks->next()) {
    const boost::shared_ptr<disk_info> disk = disks->get();
    const boost::shared_ptr<partition_iterator> volumes = disk ? disk->get_partitions() : nullptr;
    // A disk that gives no partition iterator is passed over, and the search goes on with the next
    // disk.
    for (; volumes && volumes->is_valid(); volumes->next()) {
      const boost::shared_ptr<partition_info> volume = volumes->get();
      if (volume && predicate.Matches(volume)) {
        out = volume;
        return Common::Error();
      }
    }
  }
  return Common::Error(COMMON_LINE_TAG, kNotFound);
}

Common::Error FindVolumeByLocation(const DiskScope& scope, const boost::shared_ptr<volume_location>& location,
                                   boost::shared_ptr<partition_info>& out) {
  return FindVolume(scope, VolumeByLocationPredicate(location), out);
}

Common::Error FindVolumeByDiskSector(const boost::shared_ptr<disk_info>& disk, uint64_t sector,
                                     boost::shared_ptr<partition_info>& out) {
  return SearchComputerOf(disk, VolumeByDiskSectorPredicate(disk, sector), out);
}

Common::Error FindVolumeByDiskAndFile(const boost::shared_ptr<disk_info>& disk, const std::string& file,
                                      boost::shared_ptr<partition_info>& out) {
  return SearchComputerOf(disk, VolumeByDiskAndFilePredicate(disk, file), out);
}

// A null or non-member partition is returned as it is, with success. `out` must not be the same
// pointer object as `partition`: the search clears `out`, and the fallback then copies from
// `partition`.
Common::Error ResolveVolume(const boost::shared_ptr<partition_info>& partition,
                            boost::shared_ptr<partition_info>& out) {
  out = partition;
  if (!partition || !partition->is_volume_member()) return Common::Error();
  const boost::shared_ptr<disk_info> disk = partition->get_disk();
  if (!disk) return Common::Error(COMMON_LINE_TAG, kNoComputer);
  const boost::shared_ptr<computer_info> computer = disk->get_computer();
  if (!computer) return Common::Error(COMMON_LINE_TAG, kNoComputer);
  const Locations locations = partition->get_volume_locations();
  // Only a single location can be matched to a volume; with none or several the partition itself
  // stands as the answer.
  if (locations.size() != 1) return Common::Error();
  // A search without a result is no error here, but FindVolume has emptied `out`, so the partition
  // has to be put back.
  if (FindVolumeByLocation(DiskScope{computer, disk->get_container()}, locations.front(), out).Code() != 0 || !out)
    out = partition;
  return Common::Error();
}

// Picks the partition on the member disk with the lowest BIOS number. A volume with no locations,
// or whose one location is its own place, has nothing beneath it to choose from and is returned
// itself.
Common::Error SelectBiosMemberPartition(const boost::shared_ptr<partition_info>& volume,
                                        boost::shared_ptr<partition_info>& out) {
  out.reset();
  if (!volume) return Common::Error(COMMON_LINE_TAG, kNotFound);
  const Locations locations = volume->get_volume_locations();
  if (locations.empty() || (locations.size() == 1 && IsOwnLocation(volume, locations.front()))) {
    out = volume;
    return Common::Error();
  }
  boost::shared_ptr<volume_location> chosen;
  boost::shared_ptr<disk_info> chosenDisk;
  uint32_t best = 0;
  for (const boost::shared_ptr<volume_location>& l : locations) {
    const boost::shared_ptr<disk_info> disk = l ? l->get_disk() : nullptr;
    const uint32_t bios = disk ? disk->get_bios_number() : 0;
    // Zero counts as no BIOS number. With disks numbered 0, 0x81 and 0x80, the first is skipped,
    // 0x81 is taken and 0x80 then replaces it; on a tie the earlier location stays.
    if (bios == 0 || (best != 0 && bios >= best)) continue;
    best = bios;
    chosen = l;
    chosenDisk = disk;
  }
  // When no disk has a number the first location is used. If that one is null or has no disk,
  // `out` stays empty and kNotFound follows.
  if (!chosen) {
    chosen = locations.front();
    chosenDisk = chosen ? chosen->get_disk() : nullptr;
  }
  if (chosenDisk) out = chosenDisk->find_partition_by_start(chosen->get_start());
  if (!out) return Common::Error(COMMON_LINE_TAG, kNotFound);
  return Common::Error();
}

// Gives {0, 0} for a null volume and for one with no location or several, since no single start
// and size describes those.
VolumeExtent GetSingleLocationExtent(const boost::shared_ptr<partition_info>& volume) {
  const Locations locations = volume ? volume->get_volume_locations() : Locations();
  if (locations.size() != 1 || !locations.front()) return VolumeExtent{0, 0};
  return VolumeExtent{locations.front()->get_start(), locations.front()->get_size()};
}

bool IsOwnLocation(const boost::shared_ptr<partition_info>& partition,
                   const boost::shared_ptr<volume_location>& location) {
  if (!partition || !location) return false;
  return OnSameDisk(location->get_disk(), partition->get_disk()) && location->get_start() == partition->get_start();
}

}  // namespace qir
