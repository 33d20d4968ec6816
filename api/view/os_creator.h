#pragma once
// The operating systems of one view computer: a record per engine system
// (names, the volumes it lives and boots on, the mount points it gives every
// volume of the computer, the disks it sees online), made into a view
// system of its kind, and the one the computer runs.
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "api/model/computer.h"
#include "api/model/disk_space.h"
#include "api/model/disk_space_visitors.h"

namespace Fdisk {
class ComputerImpl;
}  // namespace Fdisk

namespace Zoapi {

class ViewBuildContext;
class ViewBuilderBase;

namespace OperatingSystemCreator {

// The groups and disks are those made for the same computer. A boot or
// system portion without a view volume: 0x3600C8; an online system the
// list lacks: 0x360001.
OperatingSystemRecord Create(ViewBuildContext& context, const Fdisk::ComputerImpl& computer,
                             ViewBuilderBase& builder, const DiskGroupList& groups, const DiskList& disks);

// A symbol as two numbers that order as the symbols do (the first three
// fields, then the last eight bytes in turn), so a computer's volumes sort
// by symbol on plain numbers.
std::pair<uint64_t, uint64_t> OrderKey(const Symbol& symbol);

// A volume's order key and its place in the list.
using KeyedPlace = std::pair<std::pair<uint64_t, uint64_t>, size_t>;
// In ascending order, as std::sort leaves them: by key, equal keys by place.
void SortKeyedPlaces(std::vector<KeyedPlace>& keyed);

// Whether a disk space is a volume.
class VolumeDetector : public DiskSpace::WeakVisitor {
 public:
  using DiskSpace::WeakVisitor::Visit;
  void Visit(const boost::shared_ptr<FreeSpace>&) override { volume_ = false; }
  void Visit(const boost::shared_ptr<Volume>&) override { volume_ = true; }
  bool IsVolume() const noexcept { return volume_; }

 private:
  bool volume_ = false;
};

}  // namespace OperatingSystemCreator
}  // namespace Zoapi
