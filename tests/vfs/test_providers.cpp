// The provider registry and the local providers: which prefixes may be
// registered, what a registration hands back, which prefixes are listed,
// which URI reaches which provider, which locations a local provider takes,
// and the filtered rooted view its VFS shows a tree through.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/mount/unixtree/dmx_fake_mounter.h"
#include "vfs/filtered_views.h"
#include "vfs/local_providers.h"
#include "vfs/provider_registry.h"
#include "vfs/uri.h"
#include "vfs/vfs.h"

namespace provider_cases {

using FileManagement::VFS;
using FileManagement::VFSProvider;
using FileManagement::VfsProviderRegistry;

std::string Utf8(const std::u16string& t) { return Common::ToUtf8(t); }

struct Failure {
  uint32_t code = 0;
  std::u16string param;
};

template <class Call>
Failure FailureOf(Call call, const char* param) {
  Failure f;
  try {
    call();
  } catch (const Common::Error& e) {
    f.code = e.Code();
    if (const char16_t* v = e.GetWideStringParam(param)) f.param = v;
  }
  return f;
}

// A provider that says which one it is and counts its destructions.
class TaggedProvider : public VFSProvider {
 public:
  TaggedProvider(std::u16string tag, int* destroyed) : tag_(std::move(tag)), destroyed_(destroyed) {}
  ~TaggedProvider() override {
    if (destroyed_) ++*destroyed_;
  }
  VFS* CreateVFS(const std::u16string& location) override { return Made(tag_ + u"|" + location); }
  VFS* CreateVFSWith(const std::u16string& location) override { return Made(tag_ + u"!" + location); }
  const std::u16string& Tag() const { return tag_; }

 private:
  VFS* Made(const std::u16string& prefix) {
    struct Named : FileManagement::SimpleVFSBase {
      explicit Named(std::u16string p) : prefix(std::move(p)) {}
      std::u16string GetPrefix() override { return prefix; }
      i_dir* OpenRoot() override { return nullptr; }
      std::u16string prefix;
    };
    return new Named(prefix);
  }
  std::u16string tag_;
  int* destroyed_;
};

std::u16string TagOf(VFSProvider* provider) {
  auto* tagged = dynamic_cast<TaggedProvider*>(provider);
  return tagged ? tagged->Tag() : u"";
}

TEST(VfsRegistry, PrefixesAreAvfsAndANameAndARefusedProviderIsDeleted) {
  struct Row {
    std::u16string prefix;
    bool taken;
  };
  const Row rows[] = {
      {u"avfs", false},   {u"AVFS:/x", false}, {u"avfs/x", false},   {u"file:/x", false},
      {u"", false},       {u"avfs:", true},    {u"avfs:/x", true},   {u"avfs:/LOCAL", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Utf8(row.prefix));
    VfsProviderRegistry registry;
    int destroyed = 0;
    const Failure f = FailureOf([&] { registry.Register(row.prefix, new TaggedProvider(u"p", &destroyed), 0); },
                                "scheme");
    EXPECT_EQ(f.code, row.taken ? 0u : 0x920014u);
    if (!row.taken) EXPECT_EQ(Utf8(f.param), Utf8(row.prefix));
    EXPECT_EQ(destroyed, row.taken ? 0 : 1);
    EXPECT_EQ(registry.Has(row.prefix), row.taken);
  }
}

TEST(VfsRegistry, ReplacingAndRemovingHandTheOldProviderBack) {
  // Each step: the provider registered (empty tag: null) and the tag of the
  // provider answered (empty: none).
  struct Step {
    std::u16string tag, answered;
    bool registeredAfter;
  };
  const Step steps[] = {
      {u"", u"", false},  // null on an empty prefix changes nothing
      {u"a", u"", true},  {u"b", u"a", true}, {u"", u"b", false}, {u"", u"", false}, {u"c", u"", true},
  };
  VfsProviderRegistry registry;
  int destroyed = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(Utf8(step.tag) + " answers " + Utf8(step.answered));
    std::unique_ptr<VFSProvider> back =
        registry.Register(u"avfs:/x", step.tag.empty() ? nullptr : new TaggedProvider(step.tag, &destroyed), 3);
    EXPECT_EQ(Utf8(TagOf(back.get())), Utf8(step.answered));
    EXPECT_EQ(registry.Has(u"avfs:/x"), step.registeredAfter);
  }
  EXPECT_EQ(destroyed, 2) << "the answered providers were the caller's to delete";
  EXPECT_EQ(registry.GetFlags(FileManagement::URI(u"avfs:/x")), 3u);
  // Put back only over the expected provider.
  TaggedProvider* stranger = new TaggedProvider(u"s", &destroyed);
  EXPECT_FALSE(registry.ReplaceIfCurrent(u"avfs:/x", stranger, new TaggedProvider(u"d", &destroyed), 0));
  EXPECT_EQ(destroyed, 3) << "the refused replacement is deleted";
  delete stranger;
}

TEST(VfsRegistry, ListingsWithAndWithoutHiddenAndOnAnAppliance) {
  struct Row {
    const char* esx;  // null: unset
    std::vector<std::u16string> shown, all;
  };
  const Row rows[] = {
      {nullptr, {u"avfs:/local", u"avfs:/smb"}, {u"avfs:/local", u"avfs:/localos", u"avfs:/ndas", u"avfs:/smb"}},
      {"", {u"avfs:/local", u"avfs:/smb"}, {u"avfs:/local", u"avfs:/localos", u"avfs:/ndas", u"avfs:/smb"}},
      {"1", {u"avfs:/smb"}, {u"avfs:/localos", u"avfs:/ndas", u"avfs:/smb"}},
  };
  const char* saved = std::getenv("esx_appliance");
  const std::string keep = saved ? saved : "";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.esx ? row.esx : "unset");
    if (row.esx) setenv("esx_appliance", row.esx, 1); else unsetenv("esx_appliance");
    VfsProviderRegistry registry;
    FileManagement::RegisterBuiltinVfsProviders(registry);
    std::vector<std::u16string> shown, all;
    registry.ListPrefixes(shown, false);
    registry.ListPrefixes(all, true);
    EXPECT_EQ(shown, row.shown);
    EXPECT_EQ(all, row.all);
    EXPECT_EQ(registry.GetFlags(FileManagement::URI(u"avfs:/localos?/etc")), 1u);
    if (registry.Has(u"avfs:/local")) continue;
    const Failure f = FailureOf([&] { registry.Open(u"avfs:/local", u"avfs:/local?/tmp", true); }, "scheme");
    EXPECT_EQ(f.code, 0x920014u);
  }
  if (saved) setenv("esx_appliance", keep.c_str(), 1); else unsetenv("esx_appliance");
}

TEST(VfsRegistry, TheProviderUriChoosesByLowerCasedSchemeAndExactPath) {
  VfsProviderRegistry registry;
  (void)registry.Register(u"avfs:/local", new TaggedProvider(u"L", nullptr), 0);
  struct Row {
    std::u16string providerUri, location;
    bool checked;
    std::u16string prefix;  // empty: refused with 0x920014
  };
  const Row rows[] = {
      {u"AVFS:/local", u"avfs:/local?/tmp", true, u"L|/tmp"},
      {u"avfs:/local?/home", u"avfs:local?/tmp", true, u"L|/tmp"},
      {u"avfs:/local?/tmp#x", u"avfs:/local?/tmp#x", true, u"L|"},
      {u"avfs:/local", u"file:///tmp", true, u"L!file:///tmp"},
      {u"avfs:/local", u"file:///tmp", false, u"L|file:///tmp"},
      {u"avfs:/LOCAL", u"avfs:/LOCAL?/tmp", true, u""},
      {u"file:///tmp", u"file:///tmp", true, u""},
      {u"avfs:/smb", u"avfs:/smb", true, u""},
      {u"smb://joe:secret@host/x", u"smb://joe:secret@host/x", true, u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Utf8(row.providerUri) + " " + Utf8(row.location));
    std::unique_ptr<VFS> vfs;
    const Failure f = FailureOf([&] { vfs = registry.Open(row.providerUri, row.location, row.checked); }, "scheme");
    if (row.prefix.empty()) {
      EXPECT_EQ(f.code, 0x920014u);
      EXPECT_FALSE(f.param.empty());
      EXPECT_EQ(f.param.find(u"secret"), std::u16string::npos) << "the record keeps no password";
      continue;
    }
    ASSERT_NE(vfs, nullptr);
    EXPECT_EQ(Utf8(vfs->GetPrefix()), Utf8(row.prefix));
  }
  EXPECT_EQ(registry.GetFlags(FileManagement::URI(u"file:///tmp")), 0u);
}

TEST(LocalProviders, LocationsEachProviderTakes) {
  std::unique_ptr<FileManagement::VFSProviderLocal> gui = FileManagement::MakeGuiFilesProvider();
  FileManagement::VFSProviderOSFiles os(u"avfs:/localos");
  FileManagement::VFSProviderOSFiles osAsLocal(u"avfs:/local");
  struct Row {
    FileManagement::VFSProviderLocal* provider;
    std::u16string location;
    uint32_t code;
    std::u16string uri;  // the parameter of a refusal
  };
  const Row rows[] = {
      {gui.get(), u"file:///home", 0, u""},
      {gui.get(), u"avfs:/local?/tmp", 0, u""},
      {gui.get(), u"/tmp", 0, u""},
      {gui.get(), u"file://server/share", 0x40007, u"file://server/share"},
      {gui.get(), u"avfs:/localos?/tmp", 0x40007, u"avfs:/localos?/tmp"},
      // The password never reaches the record.
      {gui.get(), u"smb://joe:secret@host/share", 0x40007, u"smb://joe@host/share"},
      {gui.get(), u"smb://joe:s%40c:ret@host:445/x?a#b", 0x40007, u"smb://joe@host:445/x?a#b"},
      {gui.get(), u"avfs:/localos?%zz", 0x260002, u""},
      {&os, u"avfs:/localos?/etc", 0, u""},
      {&os, u"avfs:/localos", 0, u""},
      {&os, u"file:///etc", 0x40007, u"file:///etc"},
      {&os, u"", 0x40007, u""},
      {&os, u"avfs:/localos?/etc%00x", 0x260005, u""},
      {&osAsLocal, u"file:///etc", 0, u""},
      {&osAsLocal, u"avfs:/localos?/etc", 0x40007, u"avfs:/localos?/etc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Utf8(row.provider->GetPrefix()) + " " + Utf8(row.location));
    const Failure f = FailureOf([&] { row.provider->CheckLocation(row.location); }, "uri");
    EXPECT_EQ(f.code, row.code);
    EXPECT_EQ(Utf8(f.param), Utf8(row.uri));
    EXPECT_EQ(f.param.find(u"secret"), std::u16string::npos);
  }
  EXPECT_EQ(Utf8(FileManagement::WithoutPassword(u"file:\\\\u:p@srv\\s")), "file:\\\\u@srv\\s");
  EXPECT_EQ(Utf8(FileManagement::WithoutPassword(u"avfs:/dmx?a:b@c")), "avfs:/dmx?a:b@c");
}

TEST(LocalProviders, IsLocalUri) {
  struct Row {
    std::u16string text;
    bool local;
  };
  const Row rows[] = {
      {u"avfs:/local?/tmp", true}, {u"avfs:/localos", false}, {u"file:///tmp", true},
      {u"", false},                {u"/tmp", true},           {u"file://host/x", false},
      {u"AVFS:/local", true},      {u"avfs:/LOCAL", false},   {u"smb://host/share", false},
  };
  for (const Row& row : rows) EXPECT_EQ(FileManagement::IsLocalUri(row.text), row.local) << Utf8(row.text);
}

TEST(LocalProviders, TheOsTreeVfsNamesItsPlacesAndFillsItsOwnProperties) {
  VfsProviderRegistry registry;
  (void)registry.Register(u"avfs:/localos", new FileManagement::VFSProviderOSFiles(u"avfs:/localos"), 1);
  std::unique_ptr<VFS> whole(registry.Open(u"avfs:/localos", u"avfs:/localos", true));
  EXPECT_EQ(Utf8(whole->GetPrefix()), "avfs:/localos");
  std::unique_ptr<VFS> etc;
  try {
    etc = registry.Open(u"avfs:/localos", u"avfs:/localos?/etc", true);
  } catch (const Common::Error& e) {
    FAIL() << std::hex << e.Code() << " " << Utf8(e.Text());
  }
  EXPECT_EQ(Utf8(etc->GetPrefix()), "avfs:/localos?/etc");
  std::unique_ptr<i_dir> root(etc->OpenRoot());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Utf8(etc->MakeUri(root.get())), "avfs:/localos?/etc/") << "a directory path keeps its separator";
  FileManagement::PropertyList properties;
  properties.Add(u"local", u"kept");
  etc->FillProperties(properties);
  std::vector<std::pair<std::u16string, std::u16string>> want{
      {u"local", u"kept"}, {u"browsable", u""}, {u"resolvable", u""}};
  EXPECT_EQ(properties.Items(), want);
}

TEST(LocalProviders, NormalizedTraitsLowerCaseAndTurnBackslashes) {
  struct Inner : FileManagement::SimpleVFSBase {
    std::u16string GetPrefix() override { return u"AVFS:/SMB?\\\\Host\\Share\u00C9"; }
    i_dir* OpenRoot() override { return nullptr; }
  };
  FileManagement::VFSDelegateTempl<FileManagement::NormalizedVFSDelegateTraits> normalized(
      std::unique_ptr<VFS>(new Inner));
  FileManagement::VFSDelegateTempl<FileManagement::DefaultVFSDelegateTraits> plain(std::unique_ptr<VFS>(new Inner));
  EXPECT_EQ(Utf8(normalized.GetPrefix()), Utf8(u"avfs:/smb?//host/share\u00E9"));
  EXPECT_EQ(Utf8(plain.GetPrefix()), Utf8(u"AVFS:/SMB?\\\\Host\\Share\u00C9"));
}

// Directories and iterators of a fake tree that count how many live, so a
// view that destroys a delegate twice (ASan) or never shows.
std::atomic<int> g_live{0};

class CountingIterator : public DmxFakes::Iterator {
 public:
  CountingIterator(DmxFakes::Node* dir, DmxFakes::Node* self) : DmxFakes::Iterator(dir, self) { ++g_live; }
  ~CountingIterator() override { --g_live; }
};

class CountingDir : public DmxFakes::Dir {
 public:
  CountingDir(DmxFakes::Node* node, const DmxFakes::Style& style, std::u16string path)
      : DmxFakes::Dir(node, style, std::move(path)), style_(style) {
    ++g_live;
  }
  ~CountingDir() override { --g_live; }
  rio_dir* OpenDirectory(const char16_t* name) override { return Counted(DmxFakes::Dir::OpenDirectory(name)); }
  i_dir::iterator* CreateIterator() override { return new CountingIterator(GetNode(), nullptr); }
  i_dir::iterator* GetSelfIterator() override { return new CountingIterator(nullptr, GetNode()); }

 private:
  rio_dir* Counted(rio_dir* opened) {
    auto* plain = dynamic_cast<DmxFakes::Dir*>(opened);
    if (!plain) return opened;
    std::unique_ptr<rio_dir> gone(opened);
    return new CountingDir(plain->GetNode(), style_, plain->GetPath());
  }
  DmxFakes::Style style_;
};

struct FakeTree {
  DmxFakes::Node root{u"", EntryKinds::kDirectory, 0, nullptr, {}};
  DmxFakes::Style style;
  FakeTree() {
    style.mountPath = u"/";
    DmxFakes::Node* home = root.Add(u"home", 128);
    home->Add(u"a", 128);
    home->Add(u"hidden1", 139);
    home->Add(u"hidden2", 139);
    home->Add(u"b", 0);
    DmxFakes::Node* lead = root.Add(u"lead", 128);
    lead->Add(u"h", 139);
    lead->Add(u"x", 0);
    DmxFakes::Node* only = root.Add(u"only", 128);
    only->Add(u"h1", 139);
    only->Add(u"h2", 139);
  }
  i_dir* Root() { return new CountingDir(&root, style, u"/"); }
};

std::vector<std::u16string> Names(i_dir& dir, uint32_t* endCode) {
  std::vector<std::u16string> names;
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  if (!it) return names;
  for (; !it->HasError(); it->Next()) names.push_back(it->GetName());
  *endCode = it->LastError().Code();
  return names;
}

TEST(FilteredRootView, ListingsHideKind139AndTheTopStaysTheTop) {
  {
    FakeTree tree;
    std::unique_ptr<i_dir> top(FileManagement::CreateFilteredRootDir(tree.Root()));
    EXPECT_EQ(top->GetPath(), nullptr);
    struct Row {
      std::u16string dir;
      std::vector<std::u16string> names;
    };
    const Row rows[] = {
        {u"home", {u"a", u"b"}}, {u"lead", {u"x"}}, {u"only", {}},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(Utf8(row.dir));
      std::unique_ptr<i_dir> dir(top->OpenDirectory(row.dir.c_str()));
      ASSERT_NE(dir, nullptr);
      uint32_t end = 0;
      EXPECT_EQ(Names(*dir, &end), row.names);
      EXPECT_EQ(end, Common::kErrFileEnd);
    }
    // "." and ".." on the top give a fresh top.
    for (const char16_t* name : {u".", u".."}) {
      std::unique_ptr<i_dir> again(top->OpenDirectory(name));
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(again->GetPath(), nullptr);
      EXPECT_NE(again.get(), top.get());
    }
    // Up from "/home" is "/", and up from "/" is the top.
    std::unique_ptr<i_dir> home(top->OpenDirectory(u"home"));
    std::unique_ptr<i_dir> slash(home->OpenDirectory(u".."));
    ASSERT_NE(slash, nullptr);
    ASSERT_NE(slash->GetPath(), nullptr);
    EXPECT_EQ(Utf8(slash->GetPath()), "/");
    std::unique_ptr<i_dir> above(slash->OpenDirectory(u".."));
    ASSERT_NE(above, nullptr);
    EXPECT_EQ(above->GetPath(), nullptr);
    EXPECT_EQ(top->CompareLocation(home.get()), 1u);
    EXPECT_EQ(top->CompareLocation(above.get()), 0u);
    EXPECT_EQ(top->CompareLocation(nullptr), 2u);
    // The views may go in any order.
    top.reset();
    slash.reset();
    uint32_t end = 0;
    EXPECT_EQ(Names(*home, &end), (std::vector<std::u16string>{u"a", u"b"}));
  }
  EXPECT_EQ(g_live.load(), 0) << "every delegate is destroyed exactly once";
}

}  // namespace provider_cases
