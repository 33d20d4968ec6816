#include "vfs/provider_registry.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"
#include "vfs/uri.h"

namespace FileManagement {

VfsProviderRegistry& VfsProviderRegistry::Instance() {
  static VfsProviderRegistry registry;
  return registry;
}

VfsProviderRegistry::Registration VfsProviderRegistry::Register(const std::string& prefix,
                                                                const boost::shared_ptr<VFSProvider>& provider,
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

boost::shared_ptr<VFSProvider> VfsProviderRegistry::Find(const std::string& prefix, uint32_t* flags) const {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (entry->second.prefix != prefix) continue;
    if (flags) *flags = entry->second.flags;
    return entry->second.provider;
  }
  return boost::shared_ptr<VFSProvider>();
}

VfsProviderRegistry::Registration RegisterVFSProvider(VfsProviderRegistry& registry, const std::string& prefix,
                                                      VFSProvider* provider, uint32_t flags) {
  return registry.Register(prefix, boost::shared_ptr<VFSProvider>(provider), flags);
}

std::unique_ptr<VFS> CreateVfsForUri(const VfsProviderRegistry& registry, const std::u16string& uri) {
  URI value(uri);
  boost::shared_ptr<VFSProvider> provider;
  if (value.GetScheme() == u"avfs") provider = registry.Find("avfs:" + Common::ToUtf8(value.GetPath()));
  if (!provider)
    throw ParamError(COMMON_LINE_TAG, VfsCodes::kInvalidPath, Common::Msg(VfsCodes::kInvalidPathText), "uri", uri);
  return std::unique_ptr<VFS>(provider->CreateVFS(value.GetQuery()));
}

}  // namespace FileManagement
