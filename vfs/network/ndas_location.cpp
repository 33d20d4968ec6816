// NDAS locations and the "avfs:/ndas" URIs that carry them.
#include "common/line_tag.h"
#include "common/trace.h"
#include "vfs/network/ndas_vfs.h"
#include "vfs/uri.h"

namespace FileManagement {

namespace {
constexpr int32_t kTraceLevel = 1;
}  // namespace

void ThrowNdasError() {
  Common::Error error(COMMON_LINE_TAG, 0x40007, u"Failed to resolve NDAS location.");
  Common::TraceError(kTraceLevel, error);
  throw error;
}

void RequireNdasLocation(bool condition) {
  if (!condition) ThrowNdasError();
}

std::string NarrowNdasText(const std::u16string& text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i] & 0xFF);
  return out;
}

std::u16string WidenNdasText(const std::string& text) {
  std::u16string out(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  return out;
}

NdasLocation ParseNdasLocationText(const std::u16string& text) {
  URI uri(text);
  RequireNdasLocation(uri.GetScheme() == u"ndas");
  const std::u16string path = uri.GetPath();
  RequireNdasLocation(!path.empty() && path[0] == u'/');
  return NdasLocation{NarrowNdasText(path.substr(1)), NarrowNdasText(uri.GetQuery()), uri.GetFragment()};
}

std::u16string MakeAvfsNdasUri(const std::string& id, const std::string& parameter, const std::u16string& path) {
  URI avfs(u"avfs:/ndas");
  if (!id.empty()) {
    URI location(u"ndas:/");
    location.SetPath(location.GetPath() + WidenNdasText(id));
    location.SetQuery(WidenNdasText(parameter));
    location.SetFragment(path);
    avfs.SetQuery(location.ToString());
  }
  return avfs.ToString();
}

}  // namespace FileManagement
