// The "avfs:/dmx" provider over a mounter that records its calls and
// answers a scripted tree or error: the identifiers it refuses before any
// mount, the failures it keeps in the VFS it answers, the URIs it writes
// (and that they read back), the names of the volume's root and the lock
// that keeps one thread's dmx VFS alive at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/text.h"
#include "mount/unixtree/dmx_provider.h"
#include "tests/mount/unixtree/dmx_fake_mounter.h"
#include "vfs/uri.h"

namespace {

using FileManagement::DmxLocalImpl;
using FileManagement::FailedVFS;
using FileManagement::ParseUriQuery;
using FileManagement::URI;
using FileManagement::UriQuery;
using FileManagement::VFS;
using FileManagement::VFSProviderDmx;

const std::u16string kView = u"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::u16string kVolume = u"11223344-5566-4778-899a-abbccddeeff0";

std::u16string Arg(const std::u16string& rest) { return u"viewID=" + kView + u"&volumeID=" + kVolume + rest; }

std::string Utf8(const std::u16string& text) { return Common::ToUtf8(text); }

std::u16string Upper(std::u16string text) {
  Common::ToUpper(text);
  return text;
}

// The items a written dmx URI carries, as a reader takes them.
UriQuery ItemsOf(const std::u16string& uri) {
  URI value(uri);
  EXPECT_EQ(value.GetScheme(), u"avfs");
  EXPECT_EQ(value.GetPath(), u"/dmx");
  return ParseUriQuery(value.GetQuery());
}

struct Volume {
  DmxFakes::Node root{u"C", 131, 0, nullptr, {}};
  DmxFakes::Node* docs;
  DmxFakes::Node* sub;
  DmxFakes::Node* file;
  DmxFakes::Node* archive;
  DmxFakes::Mounter mounter;
  Volume() {
    docs = root.Add(u"Docs", EntryKinds::kDirectory);
    sub = docs->Add(u"Sub", EntryKinds::kDirectory);
    file = docs->Add(u"a b&c=d%.txt", EntryKinds::kRegular, 12);
    archive = docs->Add(u"pack.zip", EntryKinds::kRegular, 99);
    root.Add(u"top.txt", EntryKinds::kRegular, 5);
    mounter.tree = &root;
  }
  void Windows() {
    mounter.style.separator = u'\\';
    mounter.style.mountPath = u"\\mnt\\vol";
    mounter.style.fileSystem = u"NTFS";
  }
};

std::unique_ptr<VFS> Create(VFSProviderDmx& provider, const std::u16string& argument) {
  return std::unique_ptr<VFS>(provider.CreateVFS(argument));
}

TEST(DmxProvider, UnusableIdentifiersThrowBeforeAnyMount) {
  struct Row {
    const char* what;
    std::u16string argument;
    std::u16string uri;  // the error's "uri": the zpath item
  };
  const Row rows[] = {
      {"no volumeID", u"viewID=" + kView + u"&zpath=/a/b", u"/a/b"},
      {"no viewID", u"volumeID=" + kVolume, u""},
      {"a viewID that is not a GUID", u"viewID=nope&volumeID=" + kVolume, u""},
      {"a viewID of ten fields", u"viewID=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c&volumeID=" + kVolume + u"&zpath=/z",
       u"/z"},
      {"a volumeID of ten fields", u"viewID=" + kView + u"&volumeID=11223344-5566-4778-899a-abbccddeef", u""},
      // U+0134's low byte is '4': read byte by byte it would pass.
      {"a digit outside ASCII", u"viewID=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c\u0134d&volumeID=" + kVolume, u""},
      {"an empty argument", u"", u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Volume v;
    VFSProviderDmx provider(&v.mounter);
    try {
      Create(provider, row.argument);
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x920040u);
      EXPECT_EQ(Utf8(e.Text()), "An invalid path.");
      ASSERT_NE(e.GetWideStringParam("uri"), nullptr);
      EXPECT_EQ(std::u16string(e.GetWideStringParam("uri")), row.uri);
      EXPECT_STREQ(e.GetParamNames(), "uri,$module");
      EXPECT_NE(e.GetStringParam("$module"), nullptr);
    }
    EXPECT_TRUE(v.mounter.calls.empty());
  }
}

TEST(DmxProvider, FailedMountsAnswerAVfsThatThrowsTheFailure) {
  struct Row {
    const char* what;
    bool withMounter;
    Common::Error mountError;
    uint32_t reason;
  };
  const Row rows[] = {
      {"no mounter", false, Common::Error(), 0x920041},
      {"the mounter's error", true, Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound), 0x40011},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Volume v;
    v.mounter.error = row.mountError;
    VFSProviderDmx provider(row.withMounter ? &v.mounter : nullptr);
    const std::u16string argument = Arg(u"&zpath=/Docs");
    std::unique_ptr<VFS> vfs = Create(provider, argument);
    auto* failed = dynamic_cast<FailedVFS*>(vfs.get());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(vfs->GetPrefix(), argument);
    const auto expectFailure = [&](const std::function<void()>& call) {
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.Code(), 0x920042u);
        EXPECT_EQ(Utf8(e.Text()), "Failed to mount the volume.");
        ASSERT_NE(e.GetWideStringParam("uri"), nullptr);
        EXPECT_EQ(std::u16string(e.GetWideStringParam("uri")), u"/Docs");
        EXPECT_EQ(e.Reason().Code(), row.reason);
        if (row.reason == 0x920041) EXPECT_EQ(Utf8(e.Reason().Text()), "Volume mounter cannot be found.");
      }
    };
    expectFailure([&] { std::unique_ptr<i_dir> root(vfs->OpenRoot()); });
    expectFailure([&] { vfs->SetLoginCredentials({u"u", u"p"}); });
    expectFailure([&] { std::unique_ptr<ro_file> f(vfs->Open(true)); });
    expectFailure([&] { vfs->GetUri(nullptr); });
    expectFailure([&] { vfs->MakeUri(nullptr); });
    FileManagement::PropertyList properties;
    vfs->FillProperties(properties);
    EXPECT_TRUE(properties.Items().empty());
    if (row.withMounter) {
      ASSERT_EQ(v.mounter.calls.size(), 1u);
      EXPECT_EQ(Upper(Common::ToUtf16(v.mounter.calls[0].view.ToString())), Upper(kView));
      EXPECT_EQ(Upper(Common::ToUtf16(v.mounter.calls[0].volume.ToString())), Upper(kVolume));
      EXPECT_EQ(v.mounter.calls[0].argument, 0u);
    }
  }
}

TEST(DmxProvider, PathsComeBackLowerCasedWithSlashesOnlyOnWindowsFileSystems) {
  struct Row {
    const char* what;
    bool windows;
    std::u16string fileSystem;
    bool form;
    std::u16string zpath;
  };
  const Row rows[] = {
      {"NTFS", true, u"NTFS", true, u"/docs/sub"},
      {"FAT32", true, u"FAT32", true, u"/docs/sub"},
      {"ext3", false, u"ext3", false, u"/Docs/Sub"},
      {"a tree that names no file system", true, u"", false, u"\\Docs\\Sub"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Volume v;
    if (row.windows) v.Windows();
    v.mounter.style.fileSystem = row.fileSystem;
    VFSProviderDmx provider(&v.mounter);
    std::unique_ptr<VFS> vfs = Create(provider, Arg(u"&file_name=C&display_name=Disk C"));
    auto* dmx = dynamic_cast<DmxLocalImpl*>(vfs.get());
    ASSERT_NE(dmx, nullptr) << Utf8(vfs->GetPrefix());
    EXPECT_EQ(dmx->UsesWindowsPaths(), row.form);
    std::unique_ptr<i_dir> root(vfs->OpenRoot());
    ASSERT_NE(root, nullptr);
    EXPECT_FALSE(root->HasError());
    std::unique_ptr<i_dir> docs(root->OpenDirectory(u"Docs"));
    ASSERT_NE(docs, nullptr);
    std::unique_ptr<i_dir> sub(docs->OpenDirectory(u"Sub"));
    ASSERT_NE(sub, nullptr);
    const UriQuery items = ItemsOf(vfs->MakeUri(sub.get()));
    ASSERT_EQ(items.count(u"zpath"), 1u);
    EXPECT_EQ(Utf8(items.at(u"zpath")), Utf8(row.zpath));
    EXPECT_EQ(items.at(u"viewID"), Upper(kView));
    EXPECT_EQ(items.at(u"volumeID"), Upper(kVolume));
    EXPECT_EQ(items.at(u"file_name"), u"C");
    EXPECT_EQ(items.at(u"display_name"), u"Disk C");
    // The root's own path is empty, and its URI names no path at all.
    ASSERT_NE(root->GetPath(), nullptr);
    EXPECT_EQ(std::u16string(root->GetPath()), u"");
    EXPECT_EQ(vfs->MakeUri(root.get()), u"avfs:/dmx");
  }
}

TEST(DmxProvider, TheVolumesRootListsUnderTheUrisNamesAndEntriesBelowKeepTheirOwn) {
  Volume v;
  VFSProviderDmx provider(&v.mounter);
  std::unique_ptr<VFS> vfs = Create(provider, Arg(u"&file_name=vol1&display_name=Volume One"));
  std::unique_ptr<i_dir> root(vfs->OpenRoot());
  ASSERT_NE(root, nullptr);
  std::unique_ptr<i_dir::iterator> self(root->GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(std::u16string(self->GetName()), u"vol1");
  EXPECT_EQ(std::u16string(self->GetDisplayName()), u"Volume One");
  std::vector<std::u16string> names;
  std::unique_ptr<i_dir::iterator> it(root->CreateIterator());
  for (; !it->HasError(); it->Next()) names.push_back(it->GetDisplayName());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Docs", u"top.txt"}));
  // A directory reached from the root is wrapped alike.
  std::unique_ptr<i_dir> docs(root->OpenDirectory(u"Docs"));
  std::unique_ptr<i_dir::iterator> docsSelf(docs->GetSelfIterator());
  EXPECT_EQ(std::u16string(docsSelf->GetName()), u"Docs");
  EXPECT_EQ(std::u16string(docs->GetPath()), u"/Docs");
  // Above the top there is only a placeholder.
  std::unique_ptr<i_dir> above(root->OpenDirectory(u".."));
  ASSERT_NE(above, nullptr);
  EXPECT_EQ(above->GetPath(), nullptr);
  std::unique_ptr<i_dir::iterator> none(above->CreateIterator());
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(above->LastError().Code(), Common::kErrNotSupported);
}

TEST(DmxProvider, IsRootForAnEmptyPathAndForOneSeparator) {
  DmxFakes::Node node{u"x", EntryKinds::kDirectory, 0, nullptr, {}};
  DmxFakes::Style style;
  struct Row {
    std::u16string innerPath;
    std::u16string mountRoot;
    std::u16string relative;
    bool top;
  };
  const Row rows[] = {
      {u"/mnt/vol", u"/mnt/vol/", u"", true},
      {u"/mnt/vol/", u"/mnt/vol/", u"/", true},
      {u"/mnt/vol/docs", u"/mnt/vol", u"/docs", false},
      {u"/elsewhere", u"/mnt/vol", u"/elsewhere", false},
      {u"/", u"", u"/", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Utf8(row.innerPath));
    FileManagement::FileSystemMountDir dir(new DmxFakes::Dir(&node, style, row.innerPath), row.mountRoot, u"f",
                                           u"d");
    EXPECT_EQ(std::u16string(dir.GetPath()), row.relative);
    EXPECT_EQ(dir.IsAtTop(), row.top);
  }
}

TEST(DmxProvider, AnInnerRootThatIsNoDirectorySendsTheNameRequestToItsParent) {
  Volume v;
  v.Windows();
  v.mounter.style.filesOpen = true;
  VFSProviderDmx provider(&v.mounter);
  DmxFakes::Dir::lastAskedNode = nullptr;
  std::unique_ptr<VFS> vfs = Create(provider, Arg(u"&zpath=Docs\\pack.zip"));
  auto* dmx = dynamic_cast<DmxLocalImpl*>(vfs.get());
  ASSERT_NE(dmx, nullptr) << Utf8(vfs->GetPrefix());
  EXPECT_TRUE(dmx->UsesWindowsPaths());
  EXPECT_EQ(v.mounter.gfstCount.load(), 1);
  EXPECT_EQ(DmxFakes::Dir::lastAskedNode, v.docs);
  const UriQuery prefix = ItemsOf(vfs->GetPrefix());
  EXPECT_EQ(Utf8(prefix.at(u"zpath")), "docs/pack.zip");
}

TEST(DmxProvider, PropertiesAreLocalBrowsableResolvable) {
  Volume v;
  VFSProviderDmx provider(&v.mounter);
  std::unique_ptr<VFS> vfs = Create(provider, Arg(u""));
  FileManagement::PropertyList properties;
  vfs->FillProperties(properties);
  const std::vector<std::pair<std::u16string, std::u16string>> expected = {
      {u"local", u""}, {u"browsable", u""}, {u"resolvable", u""}};
  EXPECT_EQ(properties.Items(), expected);
}

TEST(DmxProvider, WrittenUrisKeepTheKeyOrderEscapeValuesAndReadBack) {
  struct Row {
    std::u16string fileName, displayName, zpath;
  };
  const Row rows[] = {
      {u"C", u"Local Disk (C:)", u"/a b/c&d=e%f#g?h"},
      {u"\u00e9t\u00e9", u"\u65e5\u672c \U0001F600", u""},
      {u"", u"", u"/"},
      {u"a+b@c", u"x\\y", u"\\Windows\\System32"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Utf8(row.zpath));
    const std::u16string text =
        FileManagement::WriteDmxUri(Upper(kView), Upper(kVolume), row.fileName, row.displayName, row.zpath);
    URI uri(text);
    const std::u16string query = uri.GetQuery();
    const size_t d = query.find(u"display_name="), f = query.find(u"file_name="), vw = query.find(u"viewID="),
                 vo = query.find(u"volumeID="), z = query.find(u"zpath=");
    EXPECT_EQ(d, 0u) << Utf8(query);
    EXPECT_LT(d, f);
    EXPECT_LT(f, vw);
    EXPECT_LT(vw, vo);
    if (row.zpath.empty()) EXPECT_EQ(z, std::u16string::npos);
    else EXPECT_LT(vo, z);
    // Nothing of a value is left to split the pairs wrongly.
    for (const char16_t c : std::u16string(u" #\"<>"))
      EXPECT_EQ(text.find(c), std::u16string::npos) << Utf8(text);
    UriQuery expected{{u"viewID", Upper(kView)},
                      {u"volumeID", Upper(kVolume)},
                      {u"file_name", row.fileName},
                      {u"display_name", row.displayName}};
    if (!row.zpath.empty()) expected[u"zpath"] = row.zpath;
    EXPECT_EQ(ItemsOf(text), expected) << Utf8(text);
  }
}

TEST(DmxProvider, EntryUrisNameTheEntryInsideTheVolume) {
  Volume v;
  VFSProviderDmx provider(&v.mounter);
  std::unique_ptr<VFS> vfs = Create(provider, Arg(u"&zpath=/Docs&file_name=C&display_name=Disk"));
  ASSERT_NE(dynamic_cast<DmxLocalImpl*>(vfs.get()), nullptr);
  EXPECT_EQ(Utf8(ItemsOf(vfs->GetPrefix()).at(u"zpath")), "/Docs");
  std::unique_ptr<i_dir> root(vfs->OpenRoot());
  ASSERT_NE(root, nullptr);
  std::unique_ptr<i_dir::iterator> it(root->CreateIterator());
  std::map<std::string, std::string> found;
  for (; !it->HasError(); it->Next()) found[Utf8(it->GetName())] = Utf8(ItemsOf(vfs->GetUri(it.get())).at(u"zpath"));
  const std::map<std::string, std::string> expected = {
      {"Sub", "/Docs/Sub"}, {"a b&c=d%.txt", "/Docs/a b&c=d%.txt"}, {"pack.zip", "/Docs/pack.zip"}};
  EXPECT_EQ(found, expected);
}

// The argument is a bare query; a colon in one of its values may keep it from reading as a URI, and the VFS's own
// URIs must not depend on that.
TEST(DmxProvider, UrisKeepTheirItemsWhenTheArgumentHoldsAColon) {
  struct Row {
    std::u16string rest, fileName, displayName, zpath;
    std::map<std::string, std::string> entries;
  };
  const std::map<std::string, std::string> inDocs = {
      {"Sub", "/Docs/Sub"}, {"a b&c=d%.txt", "/Docs/a b&c=d%.txt"}, {"pack.zip", "/Docs/pack.zip"}};
  const std::map<std::string, std::string> atTop = {{"Docs", "/Docs"}, {"top.txt", "/top.txt"}};
  // Without a start path a file's path is written as its bare name, as for an argument with no colon.
  const std::map<std::string, std::string> atRoot = {{"Docs", "/Docs"}, {"top.txt", "top.txt"}};
  const Row rows[] = {
      {u"&file_name=C:&display_name=Disk&zpath=/Docs", u"C:", u"Disk", u"/Docs", inDocs},
      {u"&display_name=Local Disk (C:)&zpath=/Docs", u"", u"Local Disk (C:)", u"/Docs", inDocs},
      {u"&display_name=a:&zpath=/", u"", u"a:", u"/", atTop},
      {u"&file_name=C:&display_name=Local Disk (C:)", u"C:", u"Local Disk (C:)", u"", atRoot},
      {u"&file_name=C&display_name=Local Disk", u"C", u"Local Disk", u"", atRoot},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Utf8(row.rest));
    Volume v;
    VFSProviderDmx provider(&v.mounter);
    std::unique_ptr<VFS> vfs = Create(provider, Arg(row.rest));
    ASSERT_NE(dynamic_cast<DmxLocalImpl*>(vfs.get()), nullptr);
    UriQuery prefix;
    ASSERT_NO_THROW(prefix = ItemsOf(vfs->GetPrefix()));
    EXPECT_EQ(prefix[u"file_name"], row.fileName);
    EXPECT_EQ(prefix[u"display_name"], row.displayName);
    EXPECT_EQ(prefix.count(u"zpath"), row.zpath.empty() ? 0u : 1u);
    if (!row.zpath.empty()) EXPECT_EQ(prefix[u"zpath"], row.zpath);
    std::unique_ptr<i_dir> root(vfs->OpenRoot());
    ASSERT_NE(root, nullptr);
    std::unique_ptr<i_dir::iterator> it(root->CreateIterator());
    std::map<std::string, std::string> found;
    for (; !it->HasError(); it->Next()) {
      UriQuery items;
      ASSERT_NO_THROW(items = ItemsOf(vfs->GetUri(it.get())));
      EXPECT_EQ(items[u"display_name"], row.displayName);
      found[Utf8(it->GetName())] = Utf8(items[u"zpath"]);
    }
    EXPECT_EQ(found, row.entries);
  }
}

// Whether `call` has returned by a deadline.
bool ReturnsWithin(std::future<void>& done, std::chrono::milliseconds wait) {
  return done.wait_for(wait) == std::future_status::ready;
}

TEST(DmxProvider, OneThreadsDmxVfsAtATime) {
  Volume v;
  VFSProviderDmx provider(&v.mounter);
  std::unique_ptr<VFS> first = Create(provider, Arg(u""));
  ASSERT_NE(dynamic_cast<DmxLocalImpl*>(first.get()), nullptr);
  // The same thread makes another while it holds one.
  std::unique_ptr<VFS> again = Create(provider, Arg(u""));
  ASSERT_NE(dynamic_cast<DmxLocalImpl*>(again.get()), nullptr);
  again.reset();

  std::unique_ptr<VFS> second;
  std::future<void> done = std::async(std::launch::async, [&] { second = Create(provider, Arg(u"")); });
  EXPECT_FALSE(ReturnsWithin(done, std::chrono::milliseconds(300))) << "another thread made one meanwhile";
  first.reset();
  ASSERT_TRUE(ReturnsWithin(done, std::chrono::seconds(30)));
  done.get();
  EXPECT_NE(dynamic_cast<DmxLocalImpl*>(second.get()), nullptr);
  // Released on another thread than the one that made it, the hold ends:
  // a third thread is not kept waiting by a thread that is gone.
  second.reset();
  std::unique_ptr<VFS> third;
  std::future<void> later = std::async(std::launch::async, [&] { third = Create(provider, Arg(u"")); });
  ASSERT_TRUE(ReturnsWithin(later, std::chrono::seconds(30)));
  later.get();
  EXPECT_NE(dynamic_cast<DmxLocalImpl*>(third.get()), nullptr);
  third.reset();
  EXPECT_NE(dynamic_cast<DmxLocalImpl*>(Create(provider, Arg(u"")).get()), nullptr);
}

TEST(DmxProvider, AFailedVfsHoldsNoLock) {
  Volume v;
  v.mounter.error = Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
  VFSProviderDmx provider(&v.mounter);
  std::unique_ptr<VFS> failed = Create(provider, Arg(u""));
  ASSERT_NE(dynamic_cast<FailedVFS*>(failed.get()), nullptr);
  v.mounter.error = Common::Error();
  std::unique_ptr<VFS> other;
  std::future<void> done = std::async(std::launch::async, [&] { other = Create(provider, Arg(u"")); });
  ASSERT_TRUE(ReturnsWithin(done, std::chrono::seconds(30)));
  done.get();
  EXPECT_NE(dynamic_cast<DmxLocalImpl*>(other.get()), nullptr);
}

}  // namespace
