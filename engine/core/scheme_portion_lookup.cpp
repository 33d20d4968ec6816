/*
 * Answers which scheme portion a model device stands on. GetPortionOfDevice sends a visitor to the
 * device, whose concrete kind picks the search: by disk id over all portions, or by portion number
 * over the per-device maps. Both FindPortionById overloads share one template, and a miss comes
 * back as a placeholder with false.
 */
#include "engine/core/scheme_portion_lookup.h"

#include "engine/model/device_kinds.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace PS {
namespace {

constexpr uint32_t kPlaceholderFlag = 1;

PortionLookup NotFound() { return PortionLookup(Portion(kPlaceholderFlag), false); }

// result_ starts as the not-found answer, so a visit that matches nothing need not write it.
class PortionByDeviceExtractor : public DeviceImpl::IntVisitor {
 public:
  explicit PortionByDeviceExtractor(const Director& director) : director_(director), result_(NotFound()) {}

  const PortionLookup& Result() const noexcept { return result_; }

  using DeviceImpl::IntVisitor::Visit;
  void Visit(const DiskDeviceImpl& device) override {
    (void)FindOnDisk(director_.GetAllPortions(), device.GetDiskId());
  }
  void Visit(const RaidDeviceImpl& device) override {
    result_ = FindPortionById(director_.GetPortionsByDevice(), device.GetSchemePortionNumber());
  }
  void Visit(const MissingDeviceImpl& device) override {
    result_ = FindPortionById(director_.GetPortionsByDevice(), device.GetSchemePortionNumber());
  }

 private:
  bool FindOnDisk(const PortionMap& portions, InternalID disk) {
    for (const auto& entry : portions) {
      const RawLocation* raw = FindRawLocation(entry.second.GetLocation());
      // Portions without a raw location cannot match a disk and are passed over; the first match
      // in map order wins.
      if (raw != nullptr && raw->GetDiskId() == disk) {
        result_ = PortionLookup(entry.second, true);
        return true;
      }
    }
    return false;
  }

  const Director& director_;
  PortionLookup result_;
};

}  // namespace

PortionLookup GetPortionOfDevice(const Director& director, const DeviceImpl& device) {
  PortionByDeviceExtractor extractor(director);
  device.Accept(extractor);
  return extractor.Result();
}

namespace {

template <class Outer>
PortionLookup FindInMaps(const Outer& maps, uint32_t number) {
  // With inner maps 1:{4} and 2:{5, 6}, number 5 misses in the first and is taken from the second.
  for (const auto& inner : maps) {
    const auto found = inner.second.find(number);
    if (found != inner.second.end()) return PortionLookup(found->second, true);
  }
  return NotFound();
}

}  // namespace

PortionLookup FindPortionById(const Director::DevicePortionMap& portions, uint32_t number) {
  return FindInMaps(portions, number);
}

PortionLookup FindPortionById(const DirectorLayerMap& layers, uint32_t number) { return FindInMaps(layers, number); }

}  // namespace PS
}  // namespace Fdisk
