#include "engine/model/os_manager.h"

namespace Fdisk {

OSManagerImpl::OSManagerImpl(const OSManagerImpl& source, ComputerImpl* computer) : OSManager(source) {
  std::lock_guard<std::mutex> guard(source.mutex_);
  for (const auto& entry : source.systems_) {
    WiseObject<OperatingSystemImpl> copy = entry.second->CopyFor(computer);
    if (entry.second == source.designated_) designated_ = copy;
    systems_.emplace(entry.first, copy);
  }
}

std::list<WiseObject<OperatingSystem>> OSManagerImpl::GetOperatingSystems() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::list<WiseObject<OperatingSystem>> systems;
  for (const auto& entry : systems_) systems.push_back(entry.second);
  return systems;
}

OSManagerImpl::SystemMap OSManagerImpl::GetOperatingSystemImpls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  SystemMap systems;
  for (const auto& entry : systems_) systems.emplace(entry.first, WeakObject<OperatingSystemImpl>(entry.second));
  return systems;
}

WiseObject<OperatingSystemImpl> OSManagerImpl::GetDesignatedOperatingSystem() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return designated_;
}

void OSManagerImpl::AddOperatingSystem(const WiseObject<OperatingSystemImpl>& system) {
  if (!system) return;
  std::lock_guard<std::mutex> guard(mutex_);
  systems_[system->GetId()] = system;
}

void OSManagerImpl::SetDesignatedOperatingSystem(const WiseObject<OperatingSystemImpl>& system) {
  std::lock_guard<std::mutex> guard(mutex_);
  designated_ = system;
}

}  // namespace Fdisk
