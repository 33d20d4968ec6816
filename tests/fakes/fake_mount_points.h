#pragma once
// Stand-in for the operating-system objects' mount-point records (the Windows and Linux operating-system objects of the registry and OS-objects subsystem replace it).
//
// FakeMountingSystem keeps the mount points it gives to each portion by the
// portion's handle, writes every SetMountPoints into `points` and logs it as
// "<name> set <portion handle number>" into the shared log; `getError` and
// `setError` are thrown when they have a code.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "component/mount_point.h"
#include "engine/core/base/error.h"
#include "engine/model/layout.h"
#include "engine/model/os_manager.h"

namespace Fakes {

using MountPoints = std::set<Fdisk::MountPoint>;

inline MountPoints Points(std::initializer_list<const char16_t*> texts) {
  MountPoints points;
  for (const char16_t* text : texts) points.insert(Fdisk::MountPoint(text));
  return points;
}

class FakeMountingSystem : public Fdisk::OperatingSystemImpl {
 public:
  FakeMountingSystem(Fdisk::ComputerImpl* computer, const std::string& name, std::vector<std::string>* log)
      : OperatingSystemImpl(computer), name_(name), log_(log) {}

  MountPoints GetMountPoints(const Fdisk::PortionImpl& portion) const override {
    if (getError.Failed()) Fdisk::Error::Throw(getError);
    const auto found = points.find(portion.GetHandle());
    return found == points.end() ? MountPoints() : found->second;
  }
  void SetMountPoints(Fdisk::PortionImpl& portion, const MountPoints& given) override {
    if (setError.Failed()) Fdisk::Error::Throw(setError);
    if (log_ != nullptr) log_->push_back(name_ + " set " + std::to_string(portion.GetHandle().GetNumber()));
    points[portion.GetHandle()] = given;
  }

  std::map<Fdisk::ObjectHandle, MountPoints> points;
  Common::Error getError;
  Common::Error setError;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

}  // namespace Fakes
