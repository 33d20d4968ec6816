// The "avfs:/dmx" provider's argument and its URI writer on fuzzed query
// text, over a mounter that serves a small tree. Invariants: only the
// invalid-path error is thrown, and only when an identifier is not a GUID;
// the mounter is asked exactly when both are; a dmx VFS names its place in
// URIs that read back to the items; a URI written from the items reads back
// to them (or is refused for a control character, which URIs do not carry).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/text.h"
#include "mount/unixtree/dmx_provider.h"
#include "tests/mount/unixtree/dmx_fake_mounter.h"
#include "vfs/uri.h"

namespace {

using FileManagement::ParseUriQuery;
using FileManagement::UriQuery;

void Require(bool holds) {
  if (!holds) std::abort();
}

std::u16string ItemOf(const UriQuery& items, const char16_t* key) {
  const auto found = items.find(key);
  return found == items.end() ? std::u16string() : found->second;
}

bool IsGuid(const std::u16string& text) {
  Common::Guid guid;
  return Common::Guid::FromString(guid, Common::ToUtf8(text).c_str());
}

bool HasControl(const std::u16string& text) {
  for (char16_t c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

UriQuery ItemsOf(const std::u16string& uri) {
  FileManagement::URI value(uri);
  Require(value.GetScheme() == u"avfs" && value.GetPath() == u"/dmx");
  return ParseUriQuery(value.GetQuery());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // Pairs of bytes as UTF-16 units, so any unit reaches the parser.
  std::u16string argument;
  for (size_t i = 0; i + 1 < size; i += 2) argument += static_cast<char16_t>(data[i] | data[i + 1] << 8);

  UriQuery items;
  try {
    items = ParseUriQuery(argument);
  } catch (const Common::Error& e) {
    // A bad escape in a value: the provider refuses it alike, before any mount.
    DmxFakes::Mounter mounter;
    FileManagement::VFSProviderDmx provider(&mounter);
    try {
      std::unique_ptr<FileManagement::VFS> vfs(provider.CreateVFS(argument));
      Require(false);
    } catch (const Common::Error& again) {
      Require(again.Code() == e.Code() && mounter.calls.empty());
    }
    return 0;
  }
  const bool usable = IsGuid(ItemOf(items, u"viewID")) && IsGuid(ItemOf(items, u"volumeID")) &&
                      ItemOf(items, u"zpath").find(u'\0') == std::u16string::npos;

  DmxFakes::Node root{u"C", 131, 0, nullptr, {}};
  root.Add(u"Docs", EntryKinds::kDirectory)->Add(u"Sub", EntryKinds::kDirectory);
  DmxFakes::Mounter mounter;
  mounter.tree = &root;
  mounter.style.fileSystem = (size & 1) ? u"NTFS" : u"ext3";
  FileManagement::VFSProviderDmx provider(&mounter);
  std::unique_ptr<FileManagement::VFS> vfs;
  try {
    vfs.reset(provider.CreateVFS(argument));
  } catch (const Common::Error& e) {
    Require(!usable && e.Code() == FileManagement::VfsCodes::kInvalidPath);
    Require(mounter.calls.empty());
  }
  if (vfs) {
    Require(usable && mounter.calls.size() == 1);
    if (auto* dmx = dynamic_cast<FileManagement::DmxLocalImpl*>(vfs.get())) {
      try {
        const UriQuery named = ItemsOf(dmx->GetPrefix());
        Require(ItemOf(named, u"file_name") == ItemOf(items, u"file_name"));
        Require(ItemOf(named, u"display_name") == ItemOf(items, u"display_name"));
        Require(IsGuid(ItemOf(named, u"viewID")) && IsGuid(ItemOf(named, u"volumeID")));
      } catch (const Common::Error&) {
        bool control = HasControl(argument);
        for (const auto& item : items) control = control || HasControl(item.second);
        Require(control);
      }
    }
  }

  const std::u16string fileName = ItemOf(items, u"file_name"), displayName = ItemOf(items, u"display_name"),
                       zpath = ItemOf(items, u"zpath"), view = ItemOf(items, u"viewID"),
                       volume = ItemOf(items, u"volumeID");
  try {
    const std::u16string written = FileManagement::WriteDmxUri(view, volume, fileName, displayName, zpath);
    UriQuery expected{{u"viewID", view}, {u"volumeID", volume}, {u"file_name", fileName}, {u"display_name", displayName}};
    if (!zpath.empty()) expected[u"zpath"] = zpath;
    Require(ItemsOf(written) == expected);
  } catch (const Common::Error&) {
    Require(HasControl(fileName) || HasControl(displayName) || HasControl(zpath) || HasControl(view) ||
            HasControl(volume));
  }
  return 0;
}
