#include "engine/core/base/object_bases.h"

#include "engine/core/base/handle_registry.h"

namespace Fdisk {

ObjectHandle::Impl::~Impl() {
  if (observer_) observer_->OnHandleReleased(number_);
  // observer_ is dropped after the notification.
}

ObjectHandle HandledObjectImpl::GetHandle() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!handle_.IsValid()) handle_ = Registry::ToObjectHandle(GetId());
  return handle_;
}

void HandledObjectImpl::SetHandle(const ObjectHandle& handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (handle_.GetNumber() == handle.GetNumber()) return;
  handle_ = ObjectHandle();
  SetId(Registry::ToInternalID(handle));
  handle_ = handle;
}

}  // namespace Fdisk
