#include "component/facade/volume_records.h"

#include <utility>

#include "api/model/computer.h"
#include "api/model/disk_space_visitors.h"
#include "api/model/operating_system.h"
#include "component/facade/fs_records.h"

namespace DiskManagementEx {

namespace {

// What every property visitor shares: the record it fills.
class RecordVisitor : public Zoapi::DiskSpace::ConstLazyVisitor {
 public:
  using Zoapi::DiskSpace::ConstLazyVisitor::Visit;
  explicit RecordVisitor(const VolumeRecord& record) : record_(record) {}

 protected:
  Volume& Record() const { return *record_; }

 private:
  VolumeRecord record_;
};

std::u16string LayoutName(uint32_t type) {
  switch (type) {
    case 2: return u"LDM_VOL_SIMPLE";
    case 3: return u"LDM_VOL_SPAN";
    case 4: return u"LDM_VOL_STRIPE";
    case 5: return u"LDM_VOL_MIRROR";
    case 6: return u"LDM_VOL_RAID5";
    case 7: return u"LDM_VOL_RAID5NT4";
    case 8: return u"LDM_VOL_RAID01";
    default: return u"LDM_VOL_INVALID";
  }
}

std::u16string StateName(uint32_t state) {
  switch (state) {
    case 1: return u"LDM_VOLSTATE_HEALTHY";
    case 2: return u"LDM_VOLSTATE_FAILED_REDUNDANCY";
    case 3: return u"LDM_VOLSTATE_FAILED";
    default: return u"LDM_VOLSTATE_INVALID";
  }
}

// The text form straight into the wide string: no narrow copy between.
std::u16string GuidText(const Common::Guid& guid) {
  char text[Common::Guid::kTextBufferSize];
  Common::Guid::Format(text, guid);
  return std::u16string(text, text + Common::Guid::kTextBufferSize - 1);
}

// A fixed text without measuring it again.
template <std::size_t N>
void SetText(std::u16string& field, const char16_t (&text)[N]) {
  field.assign(text, N - 1);
}

// The online system of the volume's computer, or none.
boost::shared_ptr<const Zoapi::OperatingSystem> OnlineSystem(const Zoapi::Volume& volume) {
  const boost::shared_ptr<const Zoapi::Computer> computer = volume.GetComputer();
  if (!computer) return boost::shared_ptr<const Zoapi::OperatingSystem>();
  return computer->GetActiveOperatingSystem();
}

// Every field that hangs on the volume's kind, in one visit: each kind
// writes over the defaults LoadVolume set first (the name excepted: the
// default name is written only for a kind that gives none).
class KindFields : public RecordVisitor {
 public:
  using RecordVisitor::RecordVisitor;
  using RecordVisitor::Visit;
  void Visit(const boost::shared_ptr<const Zoapi::MbrVolume>& mbr) override {
    Volume& record = Record();
    record.IsActive = mbr->IsActive();
    const uint8_t type = static_cast<uint8_t>(mbr->GetPartitionType());
    try {
      record.TypeShort = FindRow(MbrShortNameTable(), &MbrShortNameRow::type, type).identifier;
    } catch (const Common::Error&) {
      record.TypeShort = u"UNUSED";
    }
    record.TypeLong = GetMbrTypeDisplayName(type);
    record.MbrSpecificPartitionType = type;
    record.IsPrimary = mbr->GetPrimaryFlag() == Zoapi::MbrVolume::kPrimary;
    record.PartitionNumber = mbr->GetPartitionNumber();
    Name(u"Mbr Volume");
  }
  void Visit(const boost::shared_ptr<const Zoapi::GptVolume>& gpt) override {
    Volume& record = Record();
    const Common::Guid type = gpt->GetPartitionType();
    record.TypeShort = GuidText(type);
    record.TypeLong = GetGptTypeDisplayName(type);
    record.VolumeGuid = gpt->GetPartitionId();
    Name(gpt->GetName());
  }
  void Visit(const boost::shared_ptr<const Zoapi::ApmVolume>& apm) override {
    Volume& record = Record();
    record.TypeShort = WidenBytes(apm->GetType());
    Name(WidenBytes(apm->GetName()));
  }
  void Visit(const boost::shared_ptr<const Zoapi::LdmVolume>& ldm) override {
    Volume& record = Record();
    record.VolumeLayoutType = LayoutName(ldm->GetLayoutType());
    record.State = StateName(ldm->GetState());
    record.VolumeGuid = ldm->GetVolumeGuid();
    Name(u"LDM Volume");
    record.IsRetained = ldm->IsRetained();
  }
  void Visit(const boost::shared_ptr<const Zoapi::MdVolume>& md) override {
    Volume& record = Record();
    record.VolumeGuid = md->GetUuid();
    Name(u"MD Volume");
  }
  void Visit(const boost::shared_ptr<const Zoapi::RawVolume>&) override { Name(u"RAW Volume"); }

  // Whether the kind gave the volume a name; a kind without one leaves the
  // default to LoadVolume, which writes it only then.
  bool Named() const { return named_; }

 private:
  void Name(std::u16string name) {
    Record().HumanName = std::move(name);
    named_ = true;
  }

  bool named_ = false;
};

}  // namespace

void LoadVolume(const ConstViewVolume& volume, VolumeRecord& out) {
  const VolumeRecord record = boost::make_shared<Volume>();
  out = record;
  LoadFileSystem(volume->GetFileSystem(), record->VolumeFileSystem);
  SetText(record->VolumeLayoutType, u"LDM_VOL_SIMPLE_RESTRICTED");
  record->IsActive = false;
  SetText(record->State, u"LDM_VOLSTATE_HEALTHY");
  record->IsPrimary = false;
  record->PartitionNumber = 0;
  record->IsRetained = false;
  KindFields kind(record);
  volume->Accept(kind);
  if (!kind.Named()) SetText(record->HumanName, u"FreeSpace");
  const auto system = OnlineSystem(*volume);
  if (system) {
    // The set is ordered by path; the last drive-letter root wins.
    const Zoapi::OperatingSystem::MountInfo info = system->GetMountInfo(*volume);
    for (const Fdisk::MountPoint& point : info.GetMountPoints())
      if (point.IsLetter()) record->Letter = std::u16string(1, static_cast<char16_t>(point.GetLetter()));
  }
  record->DeviceName = volume->GetPhysicalName();
  if (volume->IsHidden())
    SetText(record->HiddenType, u"HM_NORMAL");
  else
    SetText(record->HiddenType, u"HM_NONE");
  record->IsSystem = false;
  if (system)
    if (const auto space = system->GetSystemVolume()) record->IsSystem = space->GetSymbol() == volume->GetSymbol();
  record->IsBoot = volume->IsBoot();
  record->IsService = volume->IsService();
}

}  // namespace DiskManagementEx
