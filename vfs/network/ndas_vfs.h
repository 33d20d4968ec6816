#pragma once
// NDAS devices through the virtual file system ("avfs:/ndas"): disks on the
// network that the host's services attach as local block devices. A device
// is named by its location, "ndas:/ID?PARAMETER#PATH" (the path a place of
// the local drive tree inside the device); the VFS of a location connects
// the device and remembers the connection for the process's life.
#include <string>

namespace FileManagement {

class VfsProviderRegistry;

struct NdasLocation {
  std::string id;         // the low byte of each unit of the path past "/"
  std::string parameter;  // of the query, the same way
  std::u16string path;    // the fragment, as it is
};

// The location's codec lives in ndas_location.cpp, the provider and its
// tree in ndas_vfs.cpp.
// Throws the URI's parse error, or 0x40007 "Failed to resolve NDAS
// location." for another scheme or a path not starting with "/".
NdasLocation ParseNdasLocationText(const std::u16string& text);
// "avfs:/ndas", with the location of a non-empty id as its query.
std::u16string MakeAvfsNdasUri(const std::string& id, const std::string& parameter, const std::u16string& path);

// 0x40007 "Failed to resolve NDAS location.", traced; RequireNdasLocation
// throws it when the condition does not hold.
[[noreturn]] void ThrowNdasError();
void RequireNdasLocation(bool condition);
// The low byte of each unit; each byte as one unit.
std::string NarrowNdasText(const std::u16string& text);
std::u16string WidenNdasText(const std::string& text);

// Hidden from the default listing.
void RegisterNdasVfsProvider(VfsProviderRegistry& registry);

}  // namespace FileManagement
