#pragma once
// An alignment policy that a scheme driver applies to new or moved
// partitions: it makes one aligner per disk and scheme kind. Policies travel
// in parameter bags as strong references ("OSRecommendedAlignmentFactory",
// "OnlineOSRecommendedAlignmentFactory", "ForcedAlignmentFactory").
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/ps_aligner.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {

class PSAlignerFactory {
 public:
  virtual ~PSAlignerFactory() = default;

  // The aligner for `kind` on `disk`. `preset` is one the caller already
  // has for the disk (say, one that matches its layout), or empty.
  virtual WiseObject<PSAligner> CreateAligner(PS::Type kind, const SimpleDisk& disk,
                                              const WiseObject<PSAligner>& preset) const = 0;
  // An aligner that needs no cylinder geometry.
  virtual WiseObject<PSAligner> CreateLbaAligner(const SimpleDisk& disk) const = 0;
  // 1 MiB steps counted from the bounds' begin.
  virtual WiseObject<PSAligner> CreateSizeAligner(const SimpleDisk& disk) const = 0;

 protected:
  PSAlignerFactory() = default;
  PSAlignerFactory(const PSAlignerFactory&) = delete;
  PSAlignerFactory& operator=(const PSAlignerFactory&) = delete;
};

// The policy of old Windows versions: cylinders on MBR disks, the standard
// size table on GPT disks. A non-empty preset is returned as it is.
class NormalAlignerFactory : public PSAlignerFactory {
 public:
  NormalAlignerFactory() = default;

  WiseObject<PSAligner> CreateAligner(PS::Type kind, const SimpleDisk& disk,
                                      const WiseObject<PSAligner>& preset) const override;
  WiseObject<PSAligner> CreateLbaAligner(const SimpleDisk& disk) const override;
  WiseObject<PSAligner> CreateSizeAligner(const SimpleDisk& disk) const override;
};

// The policy of Windows 6 and later: the factory's size table on MBR and
// GPT disks. A non-empty preset is returned as it is.
class VistaAlignerFactory : public PSAlignerFactory {
 public:
  explicit VistaAlignerFactory(const VistaAlignmentTable& table) : table_(table) {}

  WiseObject<PSAligner> CreateAligner(PS::Type kind, const SimpleDisk& disk,
                                      const WiseObject<PSAligner>& preset) const override;
  WiseObject<PSAligner> CreateLbaAligner(const SimpleDisk& disk) const override;
  WiseObject<PSAligner> CreateSizeAligner(const SimpleDisk& disk) const override;

  const VistaAlignmentTable& GetTable() const noexcept { return table_; }

 private:
  VistaAlignmentTable table_;
};

// The policy of a system that asks for no layout of its own: 1 MiB steps on
// every disk, as sfdisk, fdisk and parted place partitions. A preset of
// another size table gives way to it; a cylinder preset is kept.
class WholeMiBAlignerFactory : public VistaAlignerFactory {
 public:
  WholeMiBAlignerFactory() : VistaAlignerFactory(kMiBVistaAlignmentTable) {}

  WiseObject<PSAligner> CreateAligner(PS::Type kind, const SimpleDisk& disk,
                                      const WiseObject<PSAligner>& preset) const override;
};

// A policy over another one (which may be empty).
class WrappingAlignerFactory : public PSAlignerFactory {
 public:
  explicit WrappingAlignerFactory(const WiseObject<PSAlignerFactory>& wrapped) : wrapped_(wrapped) {}

  const WiseObject<PSAlignerFactory>& GetWrapped() const noexcept { return wrapped_; }

 protected:
  WiseObject<PSAlignerFactory> wrapped_;
};

// Another policy with its presets ignored: the wrapped policy decides
// every placement anew.
class ForcedAlignerFactory : public WrappingAlignerFactory {
 public:
  using WrappingAlignerFactory::WrappingAlignerFactory;

  // An empty wrapped factory throws Fdisk::Error 0x10047F.
  WiseObject<PSAligner> CreateAligner(PS::Type kind, const SimpleDisk& disk,
                                      const WiseObject<PSAligner>& preset) const override;
  WiseObject<PSAligner> CreateLbaAligner(const SimpleDisk& disk) const override;
  WiseObject<PSAligner> CreateSizeAligner(const SimpleDisk& disk) const override;

 private:
  const PSAlignerFactory& Wrapped() const;
};

WiseObject<PSAlignerFactory> MakeForcedAlignerFactory(const WiseObject<PSAlignerFactory>& wrapped);

}  // namespace Fdisk
