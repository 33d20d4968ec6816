#include "component/facade/volume_records.h"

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

template <class Visitor>
void Run(const ConstViewVolume& volume, const VolumeRecord& record) {
  Visitor visitor(record);
  volume->Accept(visitor);
}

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

std::u16string GuidText(const Common::Guid& guid) { return WidenBytes(Common::Guid::ToString(guid)); }

// The online system of the volume's computer, or none.
boost::shared_ptr<const Zoapi::OperatingSystem> OnlineSystem(const Zoapi::Volume& volume) {
  const boost::shared_ptr<const Zoapi::Computer> computer = volume.GetComputer();
  if (!computer) return boost::shared_ptr<const Zoapi::OperatingSystem>();
  return computer->GetActiveOperatingSystem();
}

}  // namespace

void LoadLayoutType(const ConstViewVolume& volume, const VolumeRecord& record) {
  class CheckVolumeType : public RecordVisitor {
   public:
    using RecordVisitor::RecordVisitor;
    using RecordVisitor::Visit;
    void Visit(const boost::shared_ptr<const Zoapi::LdmVolume>& ldm) override {
      Record().VolumeLayoutType = LayoutName(ldm->GetLayoutType());
    }
  };
  record->VolumeLayoutType = u"LDM_VOL_SIMPLE_RESTRICTED";
  Run<CheckVolumeType>(volume, record);
}

void LoadActive(const ConstViewVolume& volume, const VolumeRecord& record) {
  class CheckVolumeActive : public RecordVisitor {
   public:
    using RecordVisitor::RecordVisitor;
    using RecordVisitor::Visit;
    void Visit(const boost::shared_ptr<const Zoapi::MbrVolume>& mbr) override { Record().IsActive = mbr->IsActive(); }
  };
  record->IsActive = false;
  Run<CheckVolumeActive>(volume, record);
}

void LoadState(const ConstViewVolume& volume, const VolumeRecord& record) {
  class CheckVolumeType : public RecordVisitor {
   public:
    using RecordVisitor::RecordVisitor;
    using RecordVisitor::Visit;
    void Visit(const boost::shared_ptr<const Zoapi::LdmVolume>& ldm) override {
      Record().State = StateName(ldm->GetState());
    }
  };
  record->State = u"LDM_VOLSTATE_HEALTHY";
  Run<CheckVolumeType>(volume, record);
}

void LoadType(const ConstViewVolume& volume, const VolumeRecord& record) {
  class CheckVolumeType : public RecordVisitor {
   public:
    using RecordVisitor::RecordVisitor;
    using RecordVisitor::Visit;
    void Visit(const boost::shared_ptr<const Zoapi::MbrVolume>& mbr) override {
      const uint8_t type = static_cast<uint8_t>(mbr->GetPartitionType());
      try {
        Record().TypeShort = FindRow(MbrShortNameTable(), &MbrShortNameRow::type, type).identifier;
      } catch (const Common::Error&) {
        Record().TypeShort = u"UNUSED";
      }
      Record().TypeLong = GetMbrTypeDisplayName(type);
      Record().MbrSpecificPartitionType = type;
    }
    void Visit(const boost::shared_ptr<const Zoapi::GptVolume>& gpt) override {
      const Common::Guid type = gpt->GetPartitionType();
      Record().TypeShort = GuidText(type);
      Record().TypeLong = GetGptTypeDisplayName(type);
    }
    void Visit(const boost::shared_ptr<const Zoapi::ApmVolume>& apm) override {
      Record().TypeShort = WidenBytes(apm->GetType());
    }
  };
  Run<CheckVolumeType>(volume, record);
}

void LoadPrimary(const ConstViewVolume& volume, const VolumeRecord& record) {
  class CheckVolumeType : public RecordVisitor {
   public:
    using RecordVisitor::RecordVisitor;
    using RecordVisitor::Visit;
    void Visit(const boost::shared_ptr<const Zoapi::MbrVolume>& mbr) override {
      Record().IsPrimary = mbr->GetPrimaryFlag() == Zoapi::MbrVolume::kPrimary;
      Record().PartitionNumber = mbr->GetPartitionNumber();
    }
  };
  record->IsPrimary = false;
  record->PartitionNumber = 0;
  Run<CheckVolumeType>(volume, record);
}

void LoadGuid(const ConstViewVolume& volume, const VolumeRecord& record) {
  class CheckVolumeType : public RecordVisitor {
   public:
    using RecordVisitor::RecordVisitor;
    using RecordVisitor::Visit;
    void Visit(const boost::shared_ptr<const Zoapi::GptVolume>& gpt) override {
      Record().VolumeGuid = gpt->GetPartitionId();
    }
    void Visit(const boost::shared_ptr<const Zoapi::LdmVolume>& ldm) override {
      Record().VolumeGuid = ldm->GetVolumeGuid();
    }
    void Visit(const boost::shared_ptr<const Zoapi::MdVolume>& md) override { Record().VolumeGuid = md->GetUuid(); }
  };
  Run<CheckVolumeType>(volume, record);
}

void LoadHumanName(const ConstViewVolume& volume, const VolumeRecord& record) {
  class CheckVolumeType : public RecordVisitor {
   public:
    using RecordVisitor::RecordVisitor;
    using RecordVisitor::Visit;
    void Visit(const boost::shared_ptr<const Zoapi::MbrVolume>&) override { Record().HumanName = u"Mbr Volume"; }
    void Visit(const boost::shared_ptr<const Zoapi::GptVolume>& gpt) override { Record().HumanName = gpt->GetName(); }
    void Visit(const boost::shared_ptr<const Zoapi::ApmVolume>& apm) override {
      Record().HumanName = WidenBytes(apm->GetName());
    }
    void Visit(const boost::shared_ptr<const Zoapi::LdmVolume>&) override { Record().HumanName = u"LDM Volume"; }
    void Visit(const boost::shared_ptr<const Zoapi::MdVolume>&) override { Record().HumanName = u"MD Volume"; }
    void Visit(const boost::shared_ptr<const Zoapi::RawVolume>&) override { Record().HumanName = u"RAW Volume"; }
  };
  record->HumanName = u"FreeSpace";
  Run<CheckVolumeType>(volume, record);
}

void LoadRetainedFlag(const ConstViewVolume& volume, const VolumeRecord& record) {
  class RetainedFlagSetter : public RecordVisitor {
   public:
    using RecordVisitor::RecordVisitor;
    using RecordVisitor::Visit;
    void Visit(const boost::shared_ptr<const Zoapi::LdmVolume>& ldm) override { Record().IsRetained = ldm->IsRetained(); }
  };
  record->IsRetained = false;
  Run<RetainedFlagSetter>(volume, record);
}

void LoadVolume(const ConstViewVolume& volume, VolumeRecord& out) {
  const VolumeRecord record(new Volume);
  out = record;
  LoadFileSystem(volume->GetFileSystem(), record->VolumeFileSystem);
  LoadLayoutType(volume, record);
  LoadActive(volume, record);
  LoadState(volume, record);
  LoadType(volume, record);
  LoadPrimary(volume, record);
  LoadGuid(volume, record);
  if (const auto system = OnlineSystem(*volume)) {
    // The set is ordered by path; the last drive-letter root wins.
    const Zoapi::OperatingSystem::MountInfo info = system->GetMountInfo(*volume);
    for (const Fdisk::MountPoint& point : info.GetMountPoints())
      if (point.IsLetter()) record->Letter = std::u16string(1, static_cast<char16_t>(point.GetLetter()));
  }
  record->DeviceName = volume->GetPhysicalName();
  LoadHumanName(volume, record);
  record->HiddenType = volume->IsHidden() ? u"HM_NORMAL" : u"HM_NONE";
  record->IsSystem = false;
  if (const auto system = OnlineSystem(*volume))
    if (const auto space = system->GetSystemVolume()) record->IsSystem = space->GetSymbol() == volume->GetSymbol();
  record->IsBoot = volume->IsBoot();
  record->IsService = volume->IsService();
  LoadRetainedFlag(volume, record);
}

}  // namespace DiskManagementEx
