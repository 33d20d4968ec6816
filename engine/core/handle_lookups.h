#pragma once
// Finding the computer of a stage, or the disk, device or portion of a
// computer, that carries a given handle, as clients and the operating-system
// detection name them. Each lookup asks its container for a fresh handle map
// and hands out a weak reference, which the caller locks before use. A
// handle that is not in the map gives an empty reference, not an error.
#include <map>

#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class Stage;
class Computer;
class ComputerImpl;
class Disk;
class Device;
class Portion;

WeakObject<Computer> FindComputerByHandle(Stage& stage, ObjectHandle handle);
WeakObject<Disk> FindDiskByHandle(ComputerImpl& computer, ObjectHandle handle);
WeakObject<Device> FindDeviceByHandle(ComputerImpl& computer, ObjectHandle handle);
WeakObject<Portion> FindPortionByHandle(ComputerImpl& computer, ObjectHandle handle);

// The same from a weak computer reference; an empty or expired one throws
// 0x101C05, whether or not the handle would have been found.
WeakObject<Disk> FindDiskByHandle(const WeakObject<ComputerImpl>& computer, ObjectHandle handle);
WeakObject<Device> FindDeviceByHandle(const WeakObject<ComputerImpl>& computer, ObjectHandle handle);
WeakObject<Portion> FindPortionByHandle(const WeakObject<ComputerImpl>& computer, ObjectHandle handle);

namespace Detail {

// The entry of the handle, or an empty reference (no object, no count
// block). The copy carries the object pointer only while the object is
// alive; an expired entry gives its count block and a null pointer.
template <class T>
WeakObject<T> FindInHandleMap(const std::map<ObjectHandle, WeakObject<T>>& map, const ObjectHandle& handle) {
  auto it = map.lower_bound(handle);
  if (it == map.end() || handle < it->first) return WeakObject<T>();
  return it->second;
}

}  // namespace Detail

}  // namespace Fdisk
