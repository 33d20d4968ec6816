#pragma once
// Stand-in for the registry layer's operating-system objects (Fdisk::OperatingSystemActiveOsReal and Fdisk::OperatingSystemOfflineOsReal replace it).
//
// RecordingActiveOs is a running system that records what the computer asks
// of it: the portions it lets go of, the mount points it is told to set and
// the portions whose new volume's mount points it takes. RecordingOfflineOs
// records only the portions it lets go of. Both record the primary
// dynamic-disk groups they are given (0 for a clear) and take the kind a
// test gives them. Both count the dynamic-boot switches, show the mount
// points a test gives a portion id, record the mount points handed to them
// and answer the online-change question through RecordingRestrictions.
#include <set>
#include <utility>
#include <vector>

#include <map>

#include "boot/os/os_objects.h"
#include "component/mount_point.h"
#include "engine/model/device.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/schemes/ps_os_restrictions.h"

namespace Fakes {

// Answers whether a change applies online and notes the scheme lists asked.
class RecordingRestrictions final : public Fdisk::OperatingSystemRestrictions {
 public:
  RecordingRestrictions(std::vector<Fdisk::SchemeKindList>* asked, bool answer) : asked_(asked), answer_(answer) {}
  bool IsDeviceLayoutAllowed(const Fdisk::DeviceImpl&, const Fdisk::SchemeKindList&) const override { return true; }
  bool AreSchemeKindsSupported(const Fdisk::SchemeKindList&) const override { return true; }
  bool AllowsPortion(const Fdisk::PortionImpl&) const override { return true; }
  bool AllowsNewPortion(const Fdisk::PortionImpl&) const override { return true; }
  bool AllowsPortionLayout(const Fdisk::PortionImpl&) const override { return true; }
  bool IsPortionAccessible(const Fdisk::PortionImpl&) const override { return true; }
  bool CanApplyOnline(const Fdisk::DeviceImpl&, const Fdisk::SchemeKindList& kinds) const override {
    asked_->push_back(kinds);
    return answer_;
  }

 private:
  std::vector<Fdisk::SchemeKindList>* asked_;
  bool answer_;
};

// What both recorders keep beside their base class.
struct SystemRecord {
  std::vector<uint32_t> primaryGroups;
  int dynamicBootEnabled = 0;
  int dynamicBootDisabled = 0;
  // Portion id -> the mount points the system shows for it.
  std::map<uint32_t, std::set<Fdisk::MountPoint>> shown;
  std::vector<std::pair<Fdisk::InternalID, std::set<Fdisk::MountPoint>>> mountPointsSet;
  std::vector<std::pair<Fdisk::InternalID, std::set<Fdisk::MountPoint>>> mountPointsOnline;
  mutable std::vector<Fdisk::SchemeKindList> onlineAsked;
  bool appliesOnline = true;

  std::set<Fdisk::MountPoint> Shown(const Fdisk::PortionImpl& portion) const {
    const auto found = shown.find(portion.GetId().GetNumber());
    return found == shown.end() ? std::set<Fdisk::MountPoint>() : found->second;
  }
  Fdisk::WiseObject<Fdisk::OperatingSystemRestrictions> Restrictions() const {
    return Fdisk::WiseObject<Fdisk::OperatingSystemRestrictions>(new RecordingRestrictions(&onlineAsked, appliesOnline));
  }
};

// A system of kind `Base` (running or installed) that records every call
// the convert operation makes of it; the registry layer's systems replace
// it.
template <class Base>
class ConvertRecordingOs : public Base, public SystemRecord {
 public:
  using Base::Base;
  // Copies for the planning stages show the same points and record apart.
  Fdisk::WiseObject<Fdisk::OperatingSystemImpl> CopyFor(Fdisk::ComputerImpl* computer) const override {
    ConvertRecordingOs* copy = new ConvertRecordingOs(*this, computer);
    copy->shown = shown;
    copy->appliesOnline = appliesOnline;
    return Fdisk::WiseObject<Fdisk::OperatingSystemImpl>(copy);
  }
  Common::Error SetPrimaryDynamicGroup(const Fdisk::PortionGroupImpl& group) override {
    primaryGroups.push_back(group.GetId().GetNumber());
    return Base::SetPrimaryDynamicGroup(group);
  }
  Common::Error ClearPrimaryDynamicGroup() override {
    primaryGroups.push_back(0);
    return Base::ClearPrimaryDynamicGroup();
  }
  void EnableDynamicBoot() override { ++dynamicBootEnabled; }
  void DisableDynamicBoot() override { ++dynamicBootDisabled; }
  std::set<Fdisk::MountPoint> GetMountPoints(const Fdisk::PortionImpl& portion) const override { return Shown(portion); }
  void SetMountPoints(Fdisk::PortionImpl& portion, const std::set<Fdisk::MountPoint>& points) override {
    mountPointsSet.emplace_back(portion.GetId(), points);
  }
  void SetMountPointsOnline(Fdisk::PortionImpl& portion, const std::set<Fdisk::MountPoint>& points) override {
    mountPointsOnline.emplace_back(portion.GetId(), points);
  }
  Fdisk::WiseObject<Fdisk::OperatingSystemRestrictions> GetRestrictions() const override { return Restrictions(); }
};
using ConvertRecordingActiveOs = ConvertRecordingOs<Fdisk::OperatingSystemActiveOs>;
using ConvertRecordingOfflineOs = ConvertRecordingOs<Fdisk::OperatingSystemOfflineOs>;

class RecordingActiveOs : public Fdisk::OperatingSystemActiveOs {
 public:
  explicit RecordingActiveOs(Fdisk::ComputerImpl* computer) : OperatingSystemActiveOs(computer) {}

  void ReleasePortion(Fdisk::PortionImpl& portion) override { released.push_back(portion.GetId()); }
  void SetMountPoints(Fdisk::PortionImpl& portion, const std::set<Fdisk::MountPoint>& points) override {
    mountPointsSet.emplace_back(portion.GetId(), points);
  }
  void AdoptVolumeMountPoints(Fdisk::PortionImpl& portion) override { adopted.push_back(portion.GetId()); }
  uint32_t GetKind() const override { return kind != 0 ? kind : OperatingSystemActiveOs::GetKind(); }
  Common::Error SetPrimaryDynamicGroup(const Fdisk::PortionGroupImpl& group) override {
    primaryGroups.push_back(group.GetId().GetNumber());
    return OperatingSystemActiveOs::SetPrimaryDynamicGroup(group);
  }
  Common::Error ClearPrimaryDynamicGroup() override {
    primaryGroups.push_back(0);
    return OperatingSystemActiveOs::ClearPrimaryDynamicGroup();
  }

  std::vector<Fdisk::InternalID> released;
  std::vector<std::pair<Fdisk::InternalID, std::set<Fdisk::MountPoint>>> mountPointsSet;
  std::vector<Fdisk::InternalID> adopted;
  std::vector<uint32_t> primaryGroups;
  uint32_t kind = 0;
};

class RecordingOfflineOs : public Fdisk::OperatingSystemOfflineOs {
 public:
  explicit RecordingOfflineOs(Fdisk::ComputerImpl* computer) : OperatingSystemOfflineOs(computer) {}

  void ReleasePortion(Fdisk::PortionImpl& portion) override { released.push_back(portion.GetId()); }
  uint32_t GetKind() const override { return kind != 0 ? kind : OperatingSystemOfflineOs::GetKind(); }
  Common::Error SetPrimaryDynamicGroup(const Fdisk::PortionGroupImpl& group) override {
    primaryGroups.push_back(group.GetId().GetNumber());
    return OperatingSystemOfflineOs::SetPrimaryDynamicGroup(group);
  }
  Common::Error ClearPrimaryDynamicGroup() override {
    primaryGroups.push_back(0);
    return OperatingSystemOfflineOs::ClearPrimaryDynamicGroup();
  }

  std::vector<Fdisk::InternalID> released;
  std::vector<uint32_t> primaryGroups;
  uint32_t kind = 0;
};

}  // namespace Fakes
