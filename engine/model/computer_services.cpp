// Services the computer gives the operations that change its layout.
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/portion_neighbours.h"

namespace Fdisk {

ComputerImpl::ChangeResult ComputerImpl::CollectPortionHandles(const WiseObject<PortionImpl>& portion) const {
  ChangeResult result;
  const auto neighbours = Operations::GetFreeSpaceAround(portion);
  result.portion = portion->GetHandle();
  if (neighbours.first) result.freeBefore = neighbours.first->GetHandle();
  if (neighbours.second) result.freeAfter = neighbours.second->GetHandle();
  return result;
}

}  // namespace Fdisk
