#pragma once
// Stand-in for the operating-system objects' mount-point records (the Windows and Linux operating-system objects of the registry and OS-objects subsystem replace it).
//
// FakeMountingSystem keeps the mount points it gives to each portion by the
// portion's handle, writes every SetMountPoints into `points` and logs it as
// "<name> set <portion handle number>" into the shared log; `getError` and
// `setError` are thrown when they have a code.
// MapStorage is a mount-point storage over a map by portion id.
// RecordingSetter writes drive-letter roots only and logs "add <point>" and
// "remove <point>" into the shared log. SetterSystem<Base> is an offline
// system of the kind Base whose records that setter writes.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "boot/os/os_objects.h"
#include "common/error.h"
#include "component/mount_point.h"
#include "engine/core/base/error.h"
#include "engine/model/layout.h"
#include "engine/model/mount_point_storage.h"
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

inline std::string Narrow(const Fdisk::MountPoint& point) {
  const std::u16string& text = point.GetText();
  return std::string(text.begin(), text.end());
}

class MapStorage : public Fdisk::MountPointStorage {
 public:
  bool GetMountPoints(const Fdisk::PortionImpl& portion, MountPoints& given) const override {
    const auto found = points.find(portion.GetId());
    if (found == points.end()) return false;
    given = found->second;
    return true;
  }
  void SetMountPoints(const Fdisk::PortionImpl& portion, const MountPoints& given) override {
    points[portion.GetId()] = given;
  }
  void Remove(const Fdisk::PortionImpl& portion) override { points.erase(portion.GetId()); }
  Fdisk::MountPointStorage* Clone() const override { return new MapStorage(*this); }
  std::map<Fdisk::InternalID, MountPoints> points;
};

class RecordingSetter : public Fdisk::MountPointSetter {
 public:
  explicit RecordingSetter(std::vector<std::string>* log) : log_(log) {}
  bool IsSupported(const Fdisk::MountPoint& point) const override { return point.IsLetter(); }
  void AddMountPoint(const Fdisk::PortionImpl&, const Fdisk::MountPoint& point) override {
    log_->push_back("add " + Narrow(point));
  }
  void RemoveMountPoint(const Fdisk::PortionImpl&, const Fdisk::MountPoint& point) override {
    log_->push_back("remove " + Narrow(point));
  }

 private:
  std::vector<std::string>* log_;
};

template <class Base>
class SetterSystem : public Base {
 public:
  template <class... Args>
  SetterSystem(std::vector<std::string>* log, Args&&... args) : Base(std::forward<Args>(args)...), log_(log) {}
  std::unique_ptr<Fdisk::MountPointSetter> CreateMountPointSetter() override {
    return std::unique_ptr<Fdisk::MountPointSetter>(new RecordingSetter(log_));
  }

 private:
  std::vector<std::string>* log_;
};

}  // namespace Fakes
