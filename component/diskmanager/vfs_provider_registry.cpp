#include "component/diskmanager/vfs_provider_registry.h"

namespace FileManagement {

VfsProviderRegistry& VfsProviderRegistry::Instance() {
  static VfsProviderRegistry registry;
  return registry;
}

VfsProviderRegistry::Registration VfsProviderRegistry::Register(const std::string& prefix,
                                                                const boost::shared_ptr<VfsProvider>& provider,
                                                                uint32_t flags) {
  std::lock_guard<std::mutex> hold(mutex_);
  const Registration number = next_++;
  entries_[number] = Entry{prefix, provider, flags};
  return number;
}

void VfsProviderRegistry::Unregister(Registration registration) {
  std::lock_guard<std::mutex> hold(mutex_);
  entries_.erase(registration);
}

size_t VfsProviderRegistry::CountUnder(const std::string& prefix) const {
  std::lock_guard<std::mutex> hold(mutex_);
  size_t count = 0;
  for (const auto& entry : entries_) count += entry.second.prefix == prefix ? 1 : 0;
  return count;
}

}  // namespace FileManagement
