#pragma once
// The raw driver: the bottom layer of every director, one raw portion per
// disk of the computer covering the whole disk. The other drivers look for
// their tables inside these portions. It offers no edits: creating and
// deleting raw portions is refused, changing and storing do nothing. Beside
// the layer it keeps which disks' identifier texts are withheld. Also the
// three standard scheme stacks that a disk's layering is compared with.
#include <cstdint>
#include <list>
#include <memory>
#include <set>

#include "common/error.h"
#include "engine/schemes/ps_driver.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {
namespace PS {

class RawDriver : public Driver {
 public:
  // The mode word is the factory's; the raw driver has no use for it.
  explicit RawDriver(uint32_t mode = 0);
  ~RawDriver() override;

  // Same id, copies of the portions and of the withheld set, no computer.
  std::unique_ptr<Driver> Clone() const override;
  void Accept(DriverVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(DriverVisitor& visitor) const override { visitor.Visit(*this); }
  Type GetType() const override { return Type::kRaw; }
  // The director calls ProcessComputerDisks instead; throws 0x100401.
  const PortionMap& ProcessDisks(const PortionMap& raw, const PortionMap& candidates, bool reread) override;
  const PortionMap& GetPortions() const override { return portions_; }
  // The identifier text of each disk (empty when withheld); a disk without
  // raw portion throws 0x100404.
  DiskIdentifierMap GetDiskIdentifiers(const std::list<uint32_t>& disks) const override;
  // Withholds the identifier texts of these disks from now on.
  Common::Error RenewDiskIdentifiers(const std::set<uint32_t>& disks) override;
  // Records the scheme kind on the portion's raw location; an unknown
  // portion or one that is not raw throws 0x10047F.
  void SetSchemeType(uint32_t portion, Type type) override;
  bool IsAvailable() const override { return true; }
  // Refused with 0x100401 (returned).
  Common::Error CreateScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& lower,
                             const PortionMap& selected, NamedVars::VarContainer& parameters) override;
  Common::Error RemoveScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& top,
                             const PortionMap& selected, NamedVars::VarContainer& parameters) override;
  PortionResult Create(NamedVars::VarContainer& parameters) override;
  DeleteResult Delete(NamedVars::VarContainer& parameters) override;
  Common::Error ConvertPortion(DirectorImpl& director, NamedVars::VarContainer& parameters) override;
  // Succeed and change nothing.
  Common::Error Change(DirectorImpl& director, NamedVars::VarContainer& parameters) override;
  Common::Error Store() override;

  // Rebuilds the layer from the computer's disks: a disk that keeps its raw
  // portion keeps its id (its location probes sector 0 again when `reread`
  // is set); a new disk gets a new portion and its "PSType" property. On
  // failure the former layer stays.
  virtual Common::Error ProcessComputerDisks(const ComputerDiskMap& disks, bool reread);

 protected:
  RawDriver(const RawDriver& other);

 private:
  PortionMap portions_;
  std::set<uint32_t> withheld_;
};

// Scheme stacks, top scheme first.
std::list<Type> MakeSchemeStackRaw();
std::list<Type> MakeSchemeStackMbr();
std::list<Type> MakeSchemeStackGptOnMbr();

}  // namespace PS
}  // namespace Fdisk
