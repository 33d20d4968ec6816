#include "vfs/local_providers.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"
#include "common/trace.h"
#include "filecopy/posix/posix_dir.h"
#include "mount/drivetree/drive_tree_root.h"
#include "vfs/filtered_views.h"
#include "vfs/network/ndas_vfs.h"
#include "vfs/network/share_vfs.h"
#include "vfs/provider_registry.h"
#include "vfs/uri.h"

namespace FileManagement {

namespace {

constexpr int32_t kTraceLevel = 1;
constexpr uint32_t kErrRoot = 0x40007;
constexpr uint32_t kMsgRoot = 3585;
constexpr int32_t kLocalBrowseTree = 138;

// Only the VFS's own properties: the tree below is not asked.
class VfsLocalImpl : public VFSDelegateTempl<DefaultVFSDelegateTraits> {
 public:
  using VFSDelegateTempl<DefaultVFSDelegateTraits>::VFSDelegateTempl;
  std::u16string MakeUriOfKind(i_dir* dir, uint32_t kind) override {
    return DefaultVFSDelegateTraits::Apply(Inner().MakeUriOfKind(dir, kind));
  }
  void FillProperties(PropertyList& properties) override {
    properties.Insert(u"local", u"");
    properties.Insert(u"browsable", u"");
    properties.Insert(u"resolvable", u"");
  }
};

class VFSProviderGUIFiles : public VFSProviderLocal {
 public:
  void CheckLocation(const std::u16string& location) override {
    if (!IsLocalUri(location)) RefuseVfsLocation(location);
  }
  std::u16string GetPrefix() override { return u"avfs:/local"; }
  i_dir* OpenRootDirectory() override {
    std::unique_ptr<rio_dir> tree(OpenDriveTreeRoot(false));
    if (!tree) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
    std::unique_ptr<i_dir> browse(tree->OpenSpecialDirectory(kLocalBrowseTree));
    CheckOpened(*tree, browse.get());
    return browse.release();
  }
};

}  // namespace

VFS* VFSProviderLocal::CreateVFS(const std::u16string& location) {
  const std::u16string prefix = GetPrefix();
  std::unique_ptr<i_dir> root(CreateFilteredRootDir(OpenRootDirectory()));
  std::unique_ptr<VFS> simple =
      location.empty() ? MakeSimpleVFS(std::move(root), prefix) : MakeSimpleVFS2(prefix, std::move(root), location);
  return new VfsLocalImpl(std::move(simple));
}

VFS* VFSProviderLocal::CreateVFSWith(const std::u16string& location) {
  CheckLocation(location);
  return CreateVFS(location);
}

void VFSProviderOSFiles::CheckLocation(const std::u16string& location) {
  if (prefix_ == u"avfs:/local") {
    if (!IsLocalUri(location)) RefuseVfsLocation(location);
    return;
  }
  if (location.empty()) RefuseVfsLocation(location);
  URI own(prefix_);
  URI given(location);
  if (own.GetScheme() != given.GetScheme() || own.GetPath() != given.GetPath()) RefuseVfsLocation(location);
}

i_dir* VFSProviderOSFiles::OpenRootDirectory() {
  std::unique_ptr<posix_dir> current(posix_dir::OpenCurrentDirectory());
  if (!current) return nullptr;
  return current->OpenDirectory(u"/");
}

std::unique_ptr<VFSProviderLocal> MakeGuiFilesProvider() {
  return std::unique_ptr<VFSProviderLocal>(new VFSProviderGUIFiles);
}

// The process's registry lives with the built-in providers it holds, so
// the registry alone links without the trees they open.
VfsProviderRegistry& VfsProviderRegistry::Instance() {
  // Made once, the built-in providers in it before any other thread sees it.
  static VfsProviderRegistry* registry = [] {
    static VfsProviderRegistry made;
    RegisterBuiltinVfsProviders(made);
    return &made;
  }();
  return *registry;
}

std::unique_ptr<VFSProvider> RegisterVfsProvider(const std::u16string& prefix, VFSProvider* provider,
                                                 uint32_t flags) {
  return VfsProviderRegistry::Instance().Register(prefix, provider, flags);
}

std::unique_ptr<VFS> OpenVfs(const std::u16string& providerUri, const std::u16string& location) {
  return VfsProviderRegistry::Instance().Open(providerUri, location, true);
}

std::unique_ptr<VFS> OpenVfsUnchecked(const std::u16string& providerUri, const std::u16string& location) {
  return VfsProviderRegistry::Instance().Open(providerUri, location, false);
}

uint32_t GetVfsProviderFlags(const URI& uri) { return VfsProviderRegistry::Instance().GetFlags(uri); }

void ListVfsProviderPrefixes(std::vector<std::u16string>& prefixes, bool includeHidden) {
  VfsProviderRegistry::Instance().ListPrefixes(prefixes, includeHidden);
}

void RegisterBuiltinVfsProviders(VfsProviderRegistry& registry) {
  if (Common::GetEnvironmentW(u"esx_appliance").empty()) (void)registry.Register(u"avfs:/local", MakeGuiFilesProvider().release(), 0);
  (void)registry.Register(u"avfs:/localos", new VFSProviderOSFiles(u"avfs:/localos"), kVfsProviderHidden);
  RegisterSmbVfsProvider(registry);
  RegisterNfsVfsProvider(registry);
  RegisterNdasVfsProvider(registry);
}

void RefuseVfsLocation(const std::u16string& location) {
  Common::Error error = ParamError(COMMON_LINE_TAG, kErrRoot, Common::Msg(kMsgRoot), "uri", WithoutPassword(location));
  Common::TraceError(kTraceLevel, error);
  throw error;
}

bool IsLocalUri(const std::u16string& text) {
  if (text.empty()) return false;
  URI uri(text);
  if (uri.GetScheme() == u"file") return uri.GetHost().empty();
  URI local(u"avfs:/local");
  return uri.GetScheme() == local.GetScheme() && uri.GetPath() == local.GetPath();
}

std::u16string WithoutPassword(const std::u16string& text) {
  const size_t colon = text.find(u':');
  if (colon == std::u16string::npos) return text;
  size_t start = colon + 1;
  auto separator = [](char16_t c) { return c == u'/' || c == u'\\'; };
  if (start + 1 >= text.size() || !separator(text[start]) || !separator(text[start + 1])) return text;
  start += 2;
  size_t end = text.find_first_of(u"/\\?#", start);
  if (end == std::u16string::npos) end = text.size();
  const size_t at = text.rfind(u'@', end == 0 ? 0 : end - 1);
  if (at == std::u16string::npos || at < start) return text;
  const size_t password = text.find(u':', start);
  if (password == std::u16string::npos || password > at) return text;
  return text.substr(0, password) + text.substr(at);
}

}  // namespace FileManagement
