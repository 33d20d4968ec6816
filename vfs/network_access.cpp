/*
 * Decides whether a VFS may be used without a user name: the "net" property is looked at first,
 * then the prefix forms that need none, and the credentials last. The prefix helpers parse with
 * URI and answer false on a parse error, so an unreadable prefix still ends at the credentials
 * test.
 */
#include "vfs/network_access.h"

#include "common/file.h"
#include "common/line_tag.h"
#include "vfs/uri.h"

namespace FileManagement {

namespace {

bool HasNetProperty(VFS& vfs) {
  PropertyList properties;
  vfs.FillProperties(properties);
  for (const auto& item : properties.Items())
    if (item.first == u"net") return true;
  return false;
}

// "smb:/#..." directly or as the query of an "avfs:/smb" URI.
bool IsSmbFormWithFragment(const std::u16string& prefix) {
  try {
    URI uri(prefix);
    if (uri.GetScheme() == u"avfs" && uri.GetPath() == u"/smb") uri = URI(uri.GetQuery());
    return uri.GetScheme() == u"smb" && uri.GetPath() == u"/" && !uri.GetFragment().empty();
  } catch (const Common::Error&) {
    return false;
  }
}

bool IsNfs(const std::u16string& prefix) {
  try {
    URI uri(prefix);
    return uri.GetScheme() == u"nfs" || (uri.GetScheme() == u"avfs" && uri.GetPath() == u"/nfs");
  } catch (const Common::Error&) {
    return false;
  }
}

}  // namespace

bool IsNetworkVfs(VFS& vfs) { return HasNetProperty(vfs); }

Common::Error CheckNetworkAccess(VFS& vfs, const LoginCredentials& credentials) {
  if (!HasNetProperty(vfs)) return Common::Error();
  const std::u16string prefix = vfs.GetPrefix();
  if (!prefix.empty() && IsSmbFormWithFragment(prefix)) return Common::Error();
  // The SMB helper above misses this bare form: its query is empty, parsing empty text throws, and
  // the catch answers false.
  if (prefix == u"avfs:/smb") return Common::Error();
  if (!prefix.empty() && IsNfs(prefix)) return Common::Error();
  if (credentials.user.empty()) return Common::FileError(COMMON_LINE_TAG, Common::kErrAccessDenied);
  return Common::Error();
}

}  // namespace FileManagement
