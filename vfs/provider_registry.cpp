/*
 * Maps "avfs:" prefixes to providers and opens VFS objects through them. CreateVfsForUri chooses a
 * provider URI from the scheme; Open finds that provider and either strips the location down to
 * its query or hands it over whole. Registration, lookup and opening share one map under one
 * recursive lock, so another thread can't replace a provider while it is creating a VFS.
 */
#include "vfs/provider_registry.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "vfs/uri.h"

namespace FileManagement {

namespace {

constexpr int32_t kTraceLevel = 1;

Common::Error SchemeError(const std::u16string& scheme) {
  Common::Error error = ParamError(COMMON_LINE_TAG, VfsRegistryCodes::kSchemeNotSupported,
                                   Common::Msg(VfsRegistryCodes::kSchemeNotSupportedText), "scheme", scheme);
  Common::TraceError(kTraceLevel, error);
  return error;
}

bool IsAvfsPrefix(const std::u16string& prefix) { return prefix.size() >= 5 && prefix.compare(0, 5, u"avfs:") == 0; }

// The provider's part of a location: its query when the location names the
// provider, with or without the leading '/' of the path.
bool MatchLocation(const std::u16string& providerUri, const std::u16string& location, std::u16string& inside) {
  // Equal text is answered before anything is parsed, with an empty inside part.
  if (location == providerUri) {
    inside.clear();
    return true;
  }
  URI provider(providerUri);
  URI place(location);
  if (place.GetScheme() != u"avfs") return false;
  std::u16string path = place.GetPath();
  if (path.empty() || path[0] != u'/') path.insert(path.begin(), u'/');
  if (path != provider.GetPath()) return false;
  inside = place.GetQuery();
  return true;
}

}  // namespace

VfsProviderRegistry::~VfsProviderRegistry() {
  Common::MutexGuard hold(lock_);
  entries_.clear();
}

std::unique_ptr<VFSProvider> VfsProviderRegistry::Register(const std::u16string& prefix, VFSProvider* provider,
                                                           uint32_t flags) {
  // Owned before the prefix check, so the throw below deletes the provider.
  std::unique_ptr<VFSProvider> taken(provider);
  Common::MutexGuard hold(lock_);
  if (!IsAvfsPrefix(prefix)) throw SchemeError(prefix);
  const auto found = entries_.find(prefix);
  if (found == entries_.end()) {
    if (taken) entries_[prefix] = Entry{std::move(taken), flags};
    return nullptr;
  }
  // Moved out first: the assignment or the erase below would otherwise destroy the provider the
  // caller is to get.
  std::unique_ptr<VFSProvider> previous = std::move(found->second.provider);
  if (taken) {
    found->second = Entry{std::move(taken), flags};
  } else {
    entries_.erase(found);
  }
  return previous;
}

bool VfsProviderRegistry::ReplaceIfCurrent(const std::u16string& prefix, const VFSProvider* current,
                                           VFSProvider* provider, uint32_t flags) {
  std::unique_ptr<VFSProvider> taken(provider);
  // Register takes this lock again, which a recursive lock allows; holding it here makes the
  // comparison and the replacement one step.
  Common::MutexGuard hold(lock_);
  const auto found = entries_.find(prefix);
  // An absent prefix counts as null, so a null `current` matches only a prefix that is still free.
  const VFSProvider* registered = found == entries_.end() ? nullptr : found->second.provider.get();
  if (registered != current) return false;
  (void)Register(prefix, taken.release(), flags);
  return true;
}

// The caller holds lock_, and the pointer is good only as long as the entry stays. The flags are
// written only when a provider is found.
VFSProvider* VfsProviderRegistry::FindLocked(const URI& uri, uint32_t* flags) {
  if (uri.GetScheme() != u"avfs") return nullptr;
  const auto found = entries_.find(u"avfs:" + uri.GetPath());
  if (found == entries_.end()) return nullptr;
  if (flags) *flags = found->second.flags;
  return found->second.provider.get();
}

std::unique_ptr<VFS> VfsProviderRegistry::Open(const std::u16string& providerUri, const std::u16string& location,
                                               bool checked) {
  Common::MutexGuard hold(lock_);
  URI uri(providerUri);
  VFSProvider* provider = FindLocked(uri, nullptr);
  if (!provider) throw SchemeError(uri.ToString());
  std::u16string inside;
  // "avfs:/dmx" with "avfs:/dmx?viewID=3" passes on "viewID=3"; a location with another scheme,
  // such as "smb", doesn't match and goes over whole.
  if (MatchLocation(providerUri, location, inside)) return std::unique_ptr<VFS>(provider->CreateVFS(inside));
  return std::unique_ptr<VFS>(checked ? provider->CreateVFSWith(location) : provider->CreateVFS(location));
}

uint32_t VfsProviderRegistry::GetFlags(const URI& uri) {
  Common::MutexGuard hold(lock_);
  try {
    uint32_t flags = 0;
    // ToString isn't const, hence the copy; an error it throws ends in the catch, and the answer
    // is 0.
    URI copy(uri);
    if (FindLocked(copy, &flags)) return flags;
    (void)SchemeError(copy.ToString());
  } catch (const Common::Error& error) {
    Common::TraceError(kTraceLevel, error);
  }
  return 0;
}

void VfsProviderRegistry::ListPrefixes(std::vector<std::u16string>& prefixes, bool includeHidden) {
  Common::MutexGuard hold(lock_);
  for (const auto& entry : entries_)
    if (includeHidden || (entry.second.flags & kVfsProviderHidden) == 0) prefixes.push_back(entry.first);
}

bool VfsProviderRegistry::Has(const std::u16string& prefix) {
  Common::MutexGuard hold(lock_);
  return entries_.count(prefix) != 0;
}

std::u16string ProviderUriOf(const std::u16string& uri) {
  URI value(uri);
  if (value.GetScheme() != u"avfs") return uri;
  std::u16string path = value.GetPath();
  if (path.empty() || path[0] != u'/') path.insert(path.begin(), u'/');
  return u"avfs:" + path;
}

std::u16string NetworkProviderOf(const std::u16string& scheme) {
  if (scheme == u"smb") return u"avfs:/smb";
  if (scheme == u"nfs") return u"avfs:/nfs";
  if (scheme == u"ndas") return u"avfs:/ndas";
  return std::u16string();
}

std::unique_ptr<VFS> CreateVfsForUri(VfsProviderRegistry& registry, const std::u16string& uri) {
  // A local path, or a "file" URI without host, is a place of the
  // operating system's own tree.
  URI value(uri);
  if (value.GetScheme() == u"file" && value.GetHost().empty()) {
    URI local(u"avfs:/localos");
    // ToString escapes the path as a query and Open gets it back decoded: "/tmp/a b" travels as
    // "avfs:/localos?/tmp/a%20b" and reaches the provider as "/tmp/a b".
    local.SetQuery(value.GetPath());
    return registry.Open(u"avfs:/localos", local.ToString(), true);
  }
  const std::u16string network = NetworkProviderOf(value.GetScheme());
  if (!network.empty()) return registry.Open(network, uri, true);
  // Any scheme but "avfs", and "file" with a host, comes back unchanged from ProviderUriOf and
  // makes Open throw the scheme error.
  return registry.Open(ProviderUriOf(uri), uri, true);
}

}  // namespace FileManagement
