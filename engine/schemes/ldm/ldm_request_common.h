#pragma once
// The pieces the volume changes of the dynamic-disk driver share.
#include <deque>
#include <functional>
#include <vector>

#include "engine/schemes/ldm/ldm_change_requests.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_request_params.h"

namespace Fdisk {
namespace PS {

// One entry per extent in the caller's order; 0x101C06 for a disk the
// driver does not know, 0x109008 for one that is not plainly dynamic.
std::vector<LdmSpaceRequest> BuildExtentList(const LdmDriver& driver, const std::deque<LdmOpRequest>& asked);
LdmDgAccess::Requests ToDiskRequests(const std::vector<LdmSpaceRequest>& plan);
std::vector<LdmSpaceRequest> ToSpaceRequests(const LdmDgAccess::Requests& requests);

// A database operation run by the request frame; its error record fails
// the request before anything is stored or marked.
class LdmVolumeChange : public LdmGroupChange {
 public:
  using Step = std::function<Common::Error(LdmDgAccess& group, uint32_t way)>;
  explicit LdmVolumeChange(Step step) : step_(std::move(step)) {}
  void Apply(const WiseObject<LdmDgAccess>& group, uint32_t way) override;
  Common::Error Store(const WiseObject<LdmDgAccess>& group) override;

 private:
  Step step_;
};

// The way, the locks, the step and the store; then a retained volume goes
// on to the retain request when `handOff`. `serviceAllowed` lets the way
// query offer the system's own services (reactivation only).
Common::Error RunVolumeChange(LdmDriver& driver, const LdmChangeContext& context, size_t planned,
                              LdmVolumeChange::Step step, bool handOff, bool serviceAllowed = false);

}  // namespace PS
}  // namespace Fdisk
