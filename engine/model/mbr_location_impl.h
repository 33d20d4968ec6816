#pragma once
// The location of a portion that an MBR or extended partition table entry
// describes, as far as the engine core reads it: the entry's boot flag, its
// place inside or outside the extended partition and its hidden mode. The
// layout model builds the implementation from the scheme's entry.
#include <cstdint>

#include "engine/model/location.h"
#include "engine/schemes/mbr_hidden_mode.h"

namespace Fdisk {

class MbrLocationImpl : public LocationImpl, public MbrLocation {
 public:
  ~MbrLocationImpl() override = default;

  // The entry's active (boot) flag.
  virtual bool IsActive() const = 0;
  // A logical partition inside the extended partition.
  virtual bool IsLogical() const = 0;
  virtual Mbr::HiddenMode GetHiddenMode() const = 0;

  uint32_t GetType() const override { return LocationKinds::kMbr; }
  void Accept(LocationImplVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationImplVisitor& visitor) const override { visitor.Visit(*this); }
  void Accept(Portion::LocationDeepVisitor& visitor) override { visitor.Visit(static_cast<MbrLocation&>(*this)); }
  void Accept(Portion::LocationDeepVisitor& visitor) const override {
    visitor.Visit(static_cast<const MbrLocation&>(*this));
  }
};

}  // namespace Fdisk
