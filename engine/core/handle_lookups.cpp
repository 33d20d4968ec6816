#include "engine/core/handle_lookups.h"

#include <map>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/layout.h"

namespace Fdisk {

namespace {

WiseObject<ComputerImpl> LockComputer(const WeakObject<ComputerImpl>& computer, uint64_t tag) {
  WeakObject<ComputerImpl> copy(computer);
  WiseObject<ComputerImpl> strong = copy.Lock();
  if (!strong) Error::Throw(tag, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  return strong;
}

}  // namespace

WeakObject<Computer> FindComputerByHandle(Stage& stage, ObjectHandle handle) {
  return Detail::FindInHandleMap(stage.GetComputers(), handle);
}

WeakObject<Disk> FindDiskByHandle(ComputerImpl& computer, ObjectHandle handle) {
  return Detail::FindInHandleMap(computer.EnumerateDisks(), handle);
}

WeakObject<Device> FindDeviceByHandle(ComputerImpl& computer, ObjectHandle handle) {
  return Detail::FindInHandleMap(computer.EnumerateDevices(), handle);
}

WeakObject<Portion> FindPortionByHandle(ComputerImpl& computer, ObjectHandle handle) {
  return Detail::FindInHandleMap(computer.EnumeratePortions(), handle);
}

WeakObject<Disk> FindDiskByHandle(const WeakObject<ComputerImpl>& computer, ObjectHandle handle) {
  WiseObject<ComputerImpl> strong = LockComputer(computer, COMMON_LINE_TAG);
  return FindDiskByHandle(*strong, handle);
}

WeakObject<Device> FindDeviceByHandle(const WeakObject<ComputerImpl>& computer, ObjectHandle handle) {
  WiseObject<ComputerImpl> strong = LockComputer(computer, COMMON_LINE_TAG);
  return FindDeviceByHandle(*strong, handle);
}

WeakObject<Portion> FindPortionByHandle(const WeakObject<ComputerImpl>& computer, ObjectHandle handle) {
  WiseObject<ComputerImpl> strong = LockComputer(computer, COMMON_LINE_TAG);
  return FindPortionByHandle(*strong, handle);
}

}  // namespace Fdisk
