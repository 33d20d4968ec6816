/*
 * Gives tests engine devices with no hardware or image behind them. A shared template answers the
 * common device calls with constants or from public fields that the test fills in, and three small
 * classes bind it to the disk, RAID and missing-device interfaces and add what each of those asks
 * for beyond that. Visitors are handed the interface type, so code that branches on the kind of
 * device sees the right one.
 */
#pragma once
// Engine devices of the three client-facing kinds with a persistent id and
// a property bag and nothing else; the layout model's devices replace them
// where a computer is built from images.
#include <list>
#include <string>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/device.h"

namespace Fakes {

template <class Kind>
class FakeEngineDeviceOf : public virtual Kind {
 public:
  explicit FakeEngineDeviceOf(std::string persistentId) : persistentId_(std::move(persistentId)) {}

  Fdisk::ObjectHandle GetHandle() const override { return Fdisk::ObjectHandle(); }
  Fdisk::PersistentID GetPersistentID() const override { return persistentId_; }
  const Fdisk::NamedVars::VarContainer& GetProperties() const override { return properties; }
  Fdisk::NamedVars::VarContainer& GetProperties() override { return properties; }
  // Ignores the access mode and returns the same handle each time. A test that needs sectors must
  // assign the field first; until then the handle is default-constructed.
  Fdisk::WiseObject<Fdisk::SimpleDisk> GetSimpleDisk(Fdisk::IOAccessMode::ID) const override { return sectors; }
  bool HasPlatformMark() const override { return false; }
  std::list<uint32_t> GetSchemeTypes() const override { return {}; }
  void SetBacking(const Fdisk::Device::Backing&) override {}
  Fdisk::Device::Backing GetBacking() const override { return Fdisk::Device::Backing(); }
  bool IsOnline() const override { return true; }

  Fdisk::NamedVars::VarContainer properties;
  Fdisk::WiseObject<Fdisk::SimpleDisk> sectors;

 private:
  std::string persistentId_;
};

class FakeEngineDisk : public FakeEngineDeviceOf<Fdisk::DiskDevice> {
 public:
  using FakeEngineDeviceOf::FakeEngineDeviceOf;
  // The same bag as GetProperties returns, so a value set through one getter shows through the
  // other.
  const Fdisk::NamedVars::VarContainer& GetDiskProperties() const override { return properties; }
  Fdisk::NamedVars::VarContainer& GetDiskProperties() override { return properties; }
  // The cast to the interface selects the Visit overload for disks, since visitors do not know the
  // fake's own type.
  void Accept(Fdisk::Device::Visitor& visitor) override { visitor.Visit(static_cast<Fdisk::DiskDevice&>(*this)); }
  void Accept(Fdisk::Device::Visitor& visitor) const override {
    visitor.Visit(static_cast<const Fdisk::DiskDevice&>(*this));
  }
};

class FakeEngineRaid : public FakeEngineDeviceOf<Fdisk::RaidDevice> {
 public:
  using FakeEngineDeviceOf::FakeEngineDeviceOf;
  const Fdisk::ComplexLocation* GetComplexLocation() const override { return nullptr; }
  void Accept(Fdisk::Device::Visitor& visitor) override { visitor.Visit(static_cast<Fdisk::RaidDevice&>(*this)); }
  void Accept(Fdisk::Device::Visitor& visitor) const override {
    visitor.Visit(static_cast<const Fdisk::RaidDevice&>(*this));
  }
};

class FakeEngineMissing : public FakeEngineDeviceOf<Fdisk::MissingDevice> {
 public:
  using FakeEngineDeviceOf::FakeEngineDeviceOf;
  uint32_t GetSchemeType() const override { return 16; }
  void Accept(Fdisk::Device::Visitor& visitor) override { visitor.Visit(static_cast<Fdisk::MissingDevice&>(*this)); }
  void Accept(Fdisk::Device::Visitor& visitor) const override {
    visitor.Visit(static_cast<const Fdisk::MissingDevice&>(*this));
  }
};

}  // namespace Fakes
