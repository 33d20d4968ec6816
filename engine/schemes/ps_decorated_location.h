#pragma once
// A location that wraps another and replaces only its sector device: every
// question is answered by the wrapped location, while the portion's data is
// read and written through a decorated device that this location owns (the
// scheme drivers stage their pending sectors there). Code that must know
// whether a location is decorated asks through AcceptRunTimeType.
#include <cstdint>
#include <memory>
#include <set>

#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk_decorated.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace PS {

class RunTimeTypeLocationVisitor {
 public:
  virtual ~RunTimeTypeLocationVisitor() = default;
  virtual void Visit(LocationDecorated& location) = 0;
};

class LocationDecorated : public Portion::Location {
 public:
  // Keeps a clone of `wrapped` and takes the device over (the pointer is
  // left empty).
  LocationDecorated(const Portion::Location& wrapped, std::unique_ptr<SimpleDiskDecorated>& disk);
  // Keeps a clone of `wrapped` and a copy of `disk`.
  LocationDecorated(const Portion::Location& wrapped, const SimpleDiskDecorated& disk);
  LocationDecorated(const LocationDecorated&) = delete;
  LocationDecorated& operator=(const LocationDecorated&) = delete;
  ~LocationDecorated() override;

  // The same device as GetDisk, typed.
  WeakObject<SimpleDiskDecorated> GetDecoratedDisk() const { return WeakObject<SimpleDiskDecorated>(disk_); }
  const Portion::Location& GetInner() const noexcept { return *inner_; }
  Portion::Location& GetInner() noexcept { return *inner_; }

  void Accept(LocationVisitor& visitor) override { inner_->Accept(visitor); }
  void Accept(LocationVisitor& visitor) const override {
    static_cast<const Portion::Location&>(*inner_).Accept(visitor);
  }
  // A copy of the wrapped location and a device of its own, a copy of this
  // one's.
  std::unique_ptr<Location> Clone() const override;
  WeakObject<SimpleDisk> GetDisk() const override { return WeakObject<SimpleDisk>(disk_); }
  uint32_t GetInnerTypes() const override { return inner_->GetInnerTypes(); }
  uint32_t GetFileSystemHint() const override { return inner_->GetFileSystemHint(); }
  bool operator==(const Location& other) const override { return *inner_ == other; }
  uint64_t GetRelativeStart() const override { return inner_->GetRelativeStart(); }
  void AcceptRunTimeType(RunTimeTypeLocationVisitor& visitor) override { visitor.Visit(*this); }
  bool HasDeviceState() const override { return true; }
  std::set<Platform::DiskRange> GetExtents() const override { return inner_->GetExtents(); }
  Type GetType() const override { return inner_->GetType(); }
  uint64_t GetSize() const override { return inner_->GetSize(); }
  bool IsMarked() const override { return inner_->IsMarked(); }
  bool IsNonData() const override { return inner_->IsNonData(); }
  bool IsReserved() const override { return inner_->IsReserved(); }

 private:
  std::unique_ptr<Portion::Location> inner_;
  WiseObject<SimpleDiskDecorated> disk_;
};

}  // namespace PS

namespace Detector {

// Base of the run-time type detectors: the one pointer they record.
template <class Kind>
class Base {
 public:
  Kind* Get() const noexcept { return found_; }

 protected:
  Kind* found_ = nullptr;
};

class RunTimeTypeLocationDetectorBase : public PS::RunTimeTypeLocationVisitor {};

template <class Kind>
class RunTimeTypeLocation;

// After a location's AcceptRunTimeType, the location itself when it is
// decorated; null for every other kind.
template <>
class RunTimeTypeLocation<PS::LocationDecorated> : public RunTimeTypeLocationDetectorBase,
                                                   public Base<PS::LocationDecorated> {
 public:
  void Visit(PS::LocationDecorated& location) override { found_ = &location; }
};

}  // namespace Detector
}  // namespace Fdisk
