/*
 * Turns a disk group of a view computer into its host record. LoadDiskGroup sets the order:
 * spaces, then disks through a device visitor, then scheme texts and the dynamic-group GUID. A
 * disk record also needs its sub-disks and group ID, which come from an index over the owner's
 * groups. A DiskMembershipScope keeps such an index in t_membership for the disks of one thread to
 * share; without it a disk builds its own and drops it. Spaces come before disks so that their
 * sub-disks can be offered to that index.
 */
#include "component/facade/disk_records.h"

#include "api/model/computer.h"
#include "api/model/disk_space_visitors.h"
#include "component/facade/fs_records.h"
#include "component/facade/space_records.h"

#include <map>
#include <vector>

namespace DiskManagementEx {

namespace {

// Picks the builder that fits a device's kind by double dispatch. The owner is taken from the disk
// itself, because the membership index is matched by that object's address.
class CheckZoDiskType : public Zoapi::Device::ConstVisitor {
 public:
  CheckZoDiskType(const boost::shared_ptr<Computer>& computer, const boost::shared_ptr<DiskGroup>& group)
      : computer_(computer), group_(group) {}
  void Visit(const boost::shared_ptr<const Zoapi::MissingDisk>& disk) override {
    boost::shared_ptr<Disk> record;
    LoadMissingDisk(disk->GetOwner(), disk, record);
    // Not reached when the builder throws, so the group's list holds completed disks only.
    group_->Disks.push_back(record);
  }
  void Visit(const boost::shared_ptr<const Zoapi::FixedDisk>& disk) override {
    boost::shared_ptr<Disk> record;
    LoadFixedDisk(disk->GetOwner(), disk, record);
    group_->Disks.push_back(record);
  }
  // RAID devices get no Disk record.
  void Visit(const boost::shared_ptr<const Zoapi::RaidDevice>&) override {}

 private:
  boost::shared_ptr<Computer> computer_;
  boost::shared_ptr<DiskGroup> group_;
};

// Takes the GUID of an LDM volume. Other kinds of space go to the inherited overloads, which the
// using-declaration keeps from being hidden by the one below.
class CheckVolumeType : public Zoapi::DiskSpace::ConstLazyVisitor {
 public:
  using Zoapi::DiskSpace::ConstLazyVisitor::Visit;
  explicit CheckVolumeType(const boost::shared_ptr<DiskGroup>& record) : record_(record) {}
  void Visit(const boost::shared_ptr<const Zoapi::LdmVolume>& volume) override {
    record_->DiskGroupGuid = volume->GetGroupGuid();
  }

 private:
  boost::shared_ptr<DiskGroup> record_;
};

void LoadBaseSchema(const Zoapi::Disk& disk, Disk& record) {
  const Zoapi::SchemeNameList tags = disk.GetSchemeNames();
  record.BaseSchema = tags.empty() ? std::u16string() : GetSchemeIdentifier(tags.front());
}

void LoadSchemes(const Zoapi::Disk& disk, Disk& record) {
  record.Schemes.clear();
  for (const char* tag : disk.GetSchemeNames()) record.Schemes.push_back(GetSchemeIdentifier(tag));
}

}  // namespace

// Which groups of one computer hold each device, and each group's sub-disk
// records by disk ID, read when a disk of the group first asks.
class DiskMembershipScope::Index {
 public:
  // Walks the owner's groups once and notes which positions in groups_ hold each device; sub-disks
  // wait until Load or Offer. A null owner leaves the index empty, so a later Load raises the
  // cannot-load error.
  explicit Index(const boost::shared_ptr<const Zoapi::Computer>& owner) : owner_(owner.get()) {
    if (!owner) return;
    for (auto groups = owner->GetDiskGroups(); groups.IsValid(); groups.Next()) {
      groups_.push_back(Group{groups.Current(), false, {}});
      const std::size_t index = groups_.size() - 1;
      byGroup_.emplace(groups_.back().group.get(), index);
      for (auto devices = groups_.back().group->GetDevices(); devices.IsValid(); devices.Next()) {
        std::vector<std::size_t>& holders = byDevice_[devices.Current()->GetSymbol()];
        // Groups are walked in rising order, so comparing with the last holder is enough to keep a
        // group from entering twice. Devices A, B, A in group 0 leave A with {0}; group 1 holding
        // A makes it {0, 1}.
        if (holders.empty() || holders.back() != index) holders.push_back(index);
      }
    }
  }

  const Zoapi::Computer* Owner() const noexcept { return owner_; }

  // The group's space records, just loaded from the same view, hold the
  // sub-disks a read of the group would load again.
  void Offer(const Zoapi::DiskGroup* group, const std::vector<boost::shared_ptr<Space>>& spaces) {
    const auto found = byGroup_.find(group);
    if (found == byGroup_.end()) return;
    Group& entry = groups_[found->second];
    // What was read first stays: adding to it would list the same sub-disks twice.
    if (entry.read) return;
    // These pointers are shared with the space records. Load copies each sub-disk before giving it
    // to a disk, so disks and spaces do not share one object.
    for (const auto& space : spaces)
      for (const auto& subDisk : space->SubDisks) entry.pieces[Zoapi::Symbol(subDisk->DiskID)].push_back(subDisk);
    entry.read = true;
  }

  // The sub-disks of every group that holds the disk, and the ID of the
  // last such group whose scheme is the disk's first one.
  void Load(const Zoapi::Disk& disk, Disk& record) {
    record.SubDisks.clear();
    const Zoapi::SchemeNameList tags = disk.GetSchemeNames();
    const std::string firstTag = tags.empty() ? std::string() : std::string(tags.front());
    const auto holders = byDevice_.find(disk.GetSymbol());
    if (holders == byDevice_.end())
      ThrowRecordError(COMMON_LINE_TAG, Codes::kCannotLoadDiskGroup, Messages::kCannotLoadDiskGroup);
    for (const std::size_t index : holders->second) {
      Group& entry = groups_[index];
      if (!entry.read) Read(entry);
      // Looks up by the record's ID, not the disk's symbol, so a builder has to set ID before it
      // asks for membership. A group without a piece on this disk adds nothing and is no error.
      const auto pieces = entry.pieces.find(Zoapi::Symbol(record.ID));
      if (pieces != entry.pieces.end())
        for (const auto& piece : pieces->second) record.SubDisks.push_back(boost::make_shared<SubDisk>(*piece));
      // There is no early exit, so a later match overwrites an earlier one. If groups 0, 1 and 2
      // hold the disk and 0 and 2 have its first scheme, sub-disks come from all three and the ID
      // from group 2.
      if (firstTag == entry.group->GetType()) record.GroupID = entry.group->GetSymbol().GetGuid();
    }
  }

 private:
  struct Group {
    ConstViewGroup group;
    bool read;
    std::map<Zoapi::Symbol, std::vector<boost::shared_ptr<SubDisk>>> pieces;
  };

  // A piece that fails leaves the group unread, so the next disk fails alike.
  static void Read(Group& entry) {
    std::map<Zoapi::Symbol, std::vector<boost::shared_ptr<SubDisk>>> read;
    for (auto spaces = entry.group->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
      for (auto pieces = spaces.Current()->GetDeviceSpaces(); pieces.IsValid(); pieces.Next()) {
        boost::shared_ptr<SubDisk> subDisk;
        LoadSubDisk(pieces.Current(), subDisk);
        read[Zoapi::Symbol(subDisk->DiskID)].push_back(subDisk);
      }
    }
    entry.pieces.swap(read);
    entry.read = true;
  }

  // Used for comparing addresses and does not keep the computer alive, so the owner has to outlive
  // the scope.
  const Zoapi::Computer* owner_;
  std::vector<Group> groups_;
  std::map<Zoapi::Symbol, std::vector<std::size_t>> byDevice_;
  std::map<const Zoapi::DiskGroup*, std::size_t> byGroup_;
};

namespace {

// Index of the innermost scope on this thread, null outside one; the scope owns it.
thread_local DiskMembershipScope::Index* t_membership = nullptr;

void LoadDiskGroupMembership(const boost::shared_ptr<const Zoapi::Computer>& owner, const Zoapi::Disk& disk,
                             Disk& record) {
  // The shared index answers for its own owner only. Any other owner gets a temporary index that
  // lasts for this one call.
  if (t_membership != nullptr && t_membership->Owner() == owner.get() && owner) {
    t_membership->Load(disk, record);
    return;
  }
  DiskMembershipScope::Index(owner).Load(disk, record);
}

// A zero sector size raises an error, as it would otherwise make the disk look empty. 2097152
// sectors of 512 bytes give 1073741824.
uint64_t DiskBytes(const Zoapi::Disk& disk) {
  const uint64_t sectorSize = disk.GetSectorSize();
  if (sectorSize == 0) ThrowRecordError(COMMON_LINE_TAG, Codes::kZeroSectorSize, Messages::kZeroSectorSize);
  return SaturatingBytes(disk.GetSize(), sectorSize);
}

}  // namespace

// The index is complete before t_membership changes, so a throw while building it leaves the outer
// scope in force.
DiskMembershipScope::DiskMembershipScope(const boost::shared_ptr<const Zoapi::Computer>& owner)
    : index_(new Index(owner)), outer_(t_membership) {
  t_membership = index_.get();
}

// Runs before index_ is freed, so t_membership does not point at a dead index. Nested scopes must
// end in reverse order, on the thread that made them.
DiskMembershipScope::~DiskMembershipScope() { t_membership = outer_; }

// The position in the array is the bus-kind number, so entries must not be reordered: 7 gives
// IFACE_USB, 11 IFACE_SATA, and 12 is past the end and gives IFACE_UNKNOWN.
std::u16string InterfaceTypeName(uint32_t busKind) {
  static const char16_t* const kNames[] = {u"IFACE_UNKNOWN", u"IFACE_SCSI", u"IFACE_ATAPI", u"IFACE_ATA",
                                           u"IFACE_1394",    u"IFACE_SSA",  u"IFACE_FIBRE", u"IFACE_USB",
                                           u"IFACE_RAID",    u"IFACE_ISCSI", u"IFACE_SAS",  u"IFACE_SATA"};
  return busKind < sizeof kNames / sizeof kNames[0] ? kNames[busKind] : kNames[0];
}

void LoadFixedDisk(const boost::shared_ptr<const Zoapi::Computer>& owner,
                   const boost::shared_ptr<const Zoapi::FixedDisk>& disk, boost::shared_ptr<Disk>& out) {
  const boost::shared_ptr<Disk> record(new Disk);
  // The caller shares the record from here on, so a throw further down leaves it a partly filled
  // one.
  out = record;
  // The BIOS number is one byte in the record: the low byte of the property.
  record->BiosNumber = static_cast<uint8_t>(disk->GetBiosNumber());
  record->NtNumber = disk->GetDiskOrderNumber();
  record->NTSignature = disk->GetNTSerialNumber();
  record->ID = disk->GetSymbol().GetGuid();
  record->Size = DiskBytes(*disk);
  record->SectorSize = disk->GetSectorSize();
  record->DeviceName = disk->GetPhysicalName();
  record->DiskType = disk->HasSignature() ? u"DT_FIXED" : u"DT_RAW";
  record->InterfaceType = InterfaceTypeName(static_cast<uint32_t>(disk->GetHDInterface().type));
  record->IsOffline = disk->IsOffline();
  record->IsRemovable = disk->IsRemovable();
  record->DeviceModel = WidenBytes(disk->GetModelName());
  LoadDiskGroupMembership(owner, *disk, *record);
  LoadBaseSchema(*disk, *record);
  record->DiskGuid = Guid();
  LoadSchemes(*disk, *record);
  const Fdisk::AdvancedLocus locus = disk->GetAdvancedLocus();
  record->SectorsPerTrack = locus.sectorsPerTrack;
  // The locus holds the highest head number, counted from 0, so 254 means 255 heads.
  record->Heads = static_cast<uint32_t>(locus.maxHead) + 1;
}

// Fills only what is asked of an absent disk; device name, model, interface and geometry stay as a
// new Disk has them.
void LoadMissingDisk(const boost::shared_ptr<const Zoapi::Computer>& owner,
                     const boost::shared_ptr<const Zoapi::MissingDisk>& disk, boost::shared_ptr<Disk>& out) {
  const boost::shared_ptr<Disk> record(new Disk);
  out = record;
  record->BaseSchema.clear();
  record->BiosNumber = 0;
  record->NtNumber = 0;
  record->ID = disk->GetSymbol().GetGuid();
  record->Size = DiskBytes(*disk);
  record->DiskType = u"DT_MISSING";
  LoadDiskGroupMembership(owner, *disk, *record);
  LoadBaseSchema(*disk, *record);
  record->DiskGuid = Guid();
  LoadSchemes(*disk, *record);
}

void LoadSpaces(const boost::shared_ptr<Computer>& computer, const ConstViewGroup& group,
                const boost::shared_ptr<DiskGroup>& record) {
  record->Spaces.clear();
  for (auto spaces = group->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    boost::shared_ptr<Space> space;
    // The space is given the group's ID, so record->ID must be set before this function runs.
    LoadSpace(computer, spaces.Current(), record->ID, space);
    record->Spaces.push_back(space);
  }
}

void LoadDisks(const boost::shared_ptr<Computer>& computer, const ConstViewGroup& group,
               const boost::shared_ptr<DiskGroup>& record) {
  record->Disks.clear();
  CheckZoDiskType visitor(computer, record);
  for (auto devices = group->GetDevices(); devices.IsValid(); devices.Next()) devices.Current()->Accept(visitor);
}

void LoadScheme(const ConstViewGroup& group, const boost::shared_ptr<DiskGroup>& record) {
  const SchemeRow& row = FindSchemeRow(group->GetType());
  record->Scheme = row.identifier;
  record->SchemeHuman = row.displayName;
}

void LoadGuid(const ConstViewGroup& group, const boost::shared_ptr<DiskGroup>& record) {
  // The zero GUID doubles as the mark for "none found yet", which the loop tests after each space;
  // a group without dynamic volumes keeps it.
  record->DiskGroupGuid = Guid();
  CheckVolumeType visitor(record);
  for (auto spaces = group->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    spaces.Current()->Accept(visitor);
    if (record->DiskGroupGuid != Guid()) break;
  }
}

void LoadDiskGroup(const boost::shared_ptr<Computer>& computer, const ConstViewGroup& group,
                   boost::shared_ptr<DiskGroup>& out) {
  const boost::shared_ptr<DiskGroup> record(new DiskGroup);
  out = record;
  record->ID = group->GetSymbol().GetGuid();
  record->IsForeign = group->IsLdm();
  LoadSpaces(computer, group, record);
  // Has to stand between the two loads: the sub-disks exist now, and LoadDisks is about to ask for
  // them. Later, the index would already have read the group itself.
  if (t_membership != nullptr) t_membership->Offer(group.get(), record->Spaces);
  LoadDisks(computer, group, record);
  LoadScheme(group, record);
  LoadGuid(group, record);
}

}  // namespace DiskManagementEx
