#pragma once
// A disk group: one partition-scheme layout found on a computer's devices
// (an MBR, GPT or Apple map, a dynamic group, an md layout, a raw device,
// an unsupported layout), with its devices and its disk spaces.
#include <boost/shared_ptr.hpp>
#include <list>
#include <utility>

#include "api/model/device.h"
#include "api/model/disk_space.h"
#include "api/model/params.h"

namespace Zoapi {

using DeviceList = std::list<boost::shared_ptr<Device>>;
using DiskSpaceList = std::list<boost::shared_ptr<DiskSpace>>;

// What the build that made a group's spaces noted of them for the next
// build to check; defined by the build.
struct GroupBuildNote;

class DiskGroup : public NonCopyAble_::NonCopyAble,
                  public Detail::OwnedBy<DiskGroup, Computer>,
                  public Detail::EnumerableVia<Device, DiskGroup>,
                  public Detail::EnumerableVia<DiskSpace, DiskGroup> {
 public:
  struct Holder {
    Symbol symbol;
    boost::shared_ptr<PS::GroupParamsBase> params;
    DeviceList devices;
    DiskSpaceList diskSpaces;
    // Travels with the content it describes.
    boost::shared_ptr<const GroupBuildNote> note;
  };

  // The lists are taken by value so that a builder can hand them over.
  DiskGroup(Symbol symbol, DiskSpaceList diskSpaces, DeviceList devices,
            const boost::shared_ptr<PS::GroupParamsBase>& params);
  virtual ~DiskGroup() = default;

  virtual Symbol GetSymbol() const { return holder_->symbol; }
  // The sum of the devices' sizes.
  virtual uint64_t GetSize() const;

  boost::shared_ptr<View> GetView();
  boost::shared_ptr<const View> GetView() const;
  const char* GetType() const { return holder_->params->schemeName; }
  bool IsLdm() const;
  const PS::GroupParamsBase& GetParams() const { return *holder_->params; }
  Enumerator<boost::shared_ptr<const Device>> GetDevices() const {
    return Detail::EnumerateHeldConstList<Device>(holder_, holder_->devices);
  }
  Enumerator<boost::shared_ptr<DiskSpace>> GetDiskSpaces() {
    return Detail::EnumerateHeldList(holder_, holder_->diskSpaces);
  }
  Enumerator<boost::shared_ptr<const DiskSpace>> GetDiskSpaces() const {
    return Detail::EnumerateHeldConstList<DiskSpace>(holder_, holder_->diskSpaces);
  }
  // The first device's sector size; 512 without devices.
  uint32_t GetSectorSize() const;
  void Swap(DiskGroup& other) noexcept { holder_.swap(other.holder_); }
  const boost::shared_ptr<const GroupBuildNote>& GetBuildNote() const noexcept { return holder_->note; }
  void SetBuildNote(boost::shared_ptr<const GroupBuildNote> note) noexcept { holder_->note = std::move(note); }

  Enumerator<boost::shared_ptr<Device>> EnumerateChildren(Device*) {
    return Detail::EnumerateHeldList(holder_, holder_->devices);
  }
  Enumerator<boost::shared_ptr<const Device>> EnumerateChildren(Device*) const { return GetDevices(); }
  Enumerator<boost::shared_ptr<DiskSpace>> EnumerateChildren(DiskSpace*) { return GetDiskSpaces(); }
  Enumerator<boost::shared_ptr<const DiskSpace>> EnumerateChildren(DiskSpace*) const { return GetDiskSpaces(); }

 private:
  boost::shared_ptr<Holder> holder_;
};

}  // namespace Zoapi
