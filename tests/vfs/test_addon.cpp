// The file-management add-on: the names it casts to, the providers it lists
// with their flags, and which URIs a provider's Vfs can open; and the same
// list through the real plug-in, as corvane_host's vfs-providers shows it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/text.h"
#include "tests/mount/unixtree/unix_tree_fixture.h"
#include "tests/support/process.h"
#include "filecopy/posix/posix_dir.h"
#include "vfs/addon/addon.h"
#include "vfs/provider_registry.h"

namespace addon_cases {

using FileManagement::Addon::VfsAddon;
using FileManagement::Addon::VfsAddonImpl;
using FileManagement::Addon::VfsProvider;

struct Collected : FileManagement::Addon::VfsProviderSink {
  void Add(const boost::shared_ptr<VfsProvider>& provider) override { providers.push_back(provider); }
  std::vector<boost::shared_ptr<VfsProvider>> providers;
};

// Answers a default login and counts the requests; a count still at 0 shows that an operation
// never reached the source.
struct NoCredentials : FileManagement::Addon::CredentialsSource {
  FileManagement::LoginCredentials GetCredentials(const std::u16string&) override {
    ++asked;
    return {};
  }
  int asked = 0;
};

TEST(VfsAddon, CastsToItsTwoNamesOnly) {
  VfsAddonImpl addon;
  struct Row {
    const char* name;
    void* expected;
  };
  // The strings are the mangled names typeid gives for pointer types. The leading P marks the
  // pointer, so the third row, the class without it, is refused, as is a pointer to another type.
  // Each expected value goes through static_cast first, because a base part may lie at another
  // address than the whole object, and Cast has to return the address of that part.
  const Row rows[] = {
      {"PN6Common13DynamicCasterE", static_cast<Common::DynamicCaster*>(&addon)},
      {"PN14FileManagement5Addon8VfsAddonE", static_cast<VfsAddon*>(&addon)},
      {"N14FileManagement5Addon8VfsAddonE", nullptr},
      {typeid(Core::Addon*).name(), nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Row& row : rows) EXPECT_EQ(addon.Cast(row.name), row.expected) << (row.name ? row.name : "null");
  EXPECT_EQ(addon.GetName(), "VfsAddon");
  EXPECT_TRUE(addon.IsAvailable());
}

TEST(VfsAddon, ListsTheRegisteredPrefixesInOrderAndTheirVfsesOpenWhatTheirProviderTakes) {
  VfsAddonImpl addon;
  Collected sink;
  addon.EnumerateProviders(sink);
  std::vector<std::pair<std::string, uint32_t>> listed;
  for (const auto& p : sink.providers) listed.emplace_back(Common::ToUtf8(p->GetPrefix()), p->GetFlags());
  // Off the boot media there is no "avfs:/nfs".
  const std::vector<std::pair<std::string, uint32_t>> expected{
      {"avfs:/local", 0x2}, {"avfs:/localos", 0x1}, {"avfs:/ndas", 0x1}, {"avfs:/smb", 0x0}};
  // Stops here on a mismatch, since the rows below pick their Vfs by position in this list: 0 is
  // avfs:/local and 1 is avfs:/localos. The order counts too, as vectors compare element by
  // element.
  ASSERT_EQ(listed, expected);

  boost::shared_ptr<NoCredentials> credentials(new NoCredentials);
  struct Row {
    size_t provider;
    std::u16string uri;
    bool opens;
  };
  // %zz is no valid escape: the Vfs at 0 takes it as it takes anything, while the one at 1 refuses
  // it behind its own prefix. That one also refuses another scheme and an unknown prefix, so its
  // CanOpen depends on both the prefix and the escapes.
  const Row rows[] = {
      {0, u"smb://anything/at/all", true},  // the local Vfs opens every URI
      {0, u"%zz", true},
      {1, u"avfs:/localos", true},
      {1, u"avfs:/localos?/etc", true},
      {1, u"file:///etc", false},
      {1, u"avfs:/nope", false},
      {1, u"avfs:/localos?%zz", false},
      {1, u"", false},
  };
  std::vector<boost::shared_ptr<FileManagement::Addon::Vfs>> vfses(sink.providers.size());
  for (size_t i = 0; i < sink.providers.size(); ++i)
    ASSERT_FALSE(sink.providers[i]->CreateVfs(credentials, vfses[i]).Failed());
  for (const Row& row : rows)
    EXPECT_EQ(vfses[row.provider]->CanOpen(row.uri), row.opens) << Common::ToUtf8(row.uri);
  EXPECT_EQ(credentials->asked, 0) << "CanOpen asks for no credentials";
}

TEST(VfsAddon, ThePluginsProvidersAsTheHostListsThem) {
  struct Row {
    const char* esx;
    bool bootMedia;
    std::string out;
  };
  // The disk manager is made when the host loads the plug-in, and with it
  // the browsing provider of image volumes; NFS exports are offered on the
  // boot media only.
  const Row rows[] = {
      {nullptr, false, "avfs:/dmx 0x1\navfs:/local 0x2\navfs:/localos 0x1\navfs:/ndas 0x1\navfs:/smb 0x0\n"},
      {"1", false, "avfs:/dmx 0x1\navfs:/localos 0x1\navfs:/ndas 0x1\navfs:/smb 0x0\n"},
      {nullptr, true,
       "avfs:/dmx 0x1\navfs:/local 0x2\navfs:/localos 0x1\navfs:/ndas 0x1\navfs:/nfs 0x0\navfs:/smb 0x0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.esx ? row.esx : "unset") + (row.bootMedia ? ", boot media" : ""));
    // Set in this process for the child to take over, so it must precede RunProgram and be unset
    // after it, or the value would carry over into the next row. The row with the value 1 expects
    // the list without avfs:/local.
    if (row.esx) setenv("esx_appliance", row.esx, 1);
    std::unique_ptr<UnixTreeTest::ScopedMedia> media;
    if (row.bootMedia) media.reset(new UnixTreeTest::ScopedMedia(true));
    const TestSupport::RunResult r =
        TestSupport::RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "vfs-providers"});
    media.reset();
    unsetenv("esx_appliance");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.out);
  }
  const TestSupport::RunResult extra =
      TestSupport::RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "vfs-providers", "x"});
  EXPECT_NE(extra.status, 0);
}

// A source that says what it was asked for and answers one user name.
struct RecordingCredentials : FileManagement::Addon::CredentialsSource {
  explicit RecordingCredentials(std::u16string u) : user(std::move(u)) {}
  FileManagement::LoginCredentials GetCredentials(const std::u16string& path) override {
    asked.push_back(path);
    return {user, u"pw"};
  }
  std::u16string user;
  std::vector<std::u16string> asked;
};

// Makes a browser for the provider with exactly this prefix, taking the first match. The add-on,
// the sink and the Vfs pointer are locals, so the browser has to go on working once they are
// released here. An unknown prefix fails the test and gives null, which is why callers check the
// result before using it.
boost::shared_ptr<FileManagement::Addon::VfsBrowser> BrowserOf(const std::u16string& prefix,
                                                              const boost::shared_ptr<RecordingCredentials>& c) {
  VfsAddonImpl addon;
  Collected sink;
  addon.EnumerateProviders(sink);
  for (const auto& p : sink.providers) {
    if (p->GetPrefix() != prefix) continue;
    boost::shared_ptr<FileManagement::Addon::Vfs> vfs;
    boost::shared_ptr<FileManagement::Addon::VfsBrowser> browser;
    EXPECT_FALSE(p->CreateVfs(c, vfs).Failed());
    EXPECT_FALSE(vfs->CreateBrowser(browser).Failed());
    return browser;
  }
  ADD_FAILURE() << "no provider " << Common::ToUtf8(prefix);
  return nullptr;
}

TEST(VfsBrowser, TheRootAsksCredentialsForThePrefixAndHasNoParent) {
  TestSupport::TempDir dir("corvane-vfs-browse");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  boost::shared_ptr<RecordingCredentials> credentials(new RecordingCredentials(u""));
  auto browser = BrowserOf(u"avfs:/localos", credentials);
  ASSERT_TRUE(browser);
  boost::shared_ptr<FileManagement::Addon::BrowsableItem> root;
  ASSERT_FALSE(browser->GetRoot(root).Failed());
  // Equality with a one-element list says two things: the source was asked once up to here, and it
  // was asked for the prefix, not for a path below it.
  EXPECT_EQ(credentials->asked, std::vector<std::u16string>{u"avfs:/localos"});
  EXPECT_FALSE(root->GetParent()) << "the top of the tree has no parent";
  // An item of a folder: its parent is the folder above, its child below.
  const std::u16string uri = u"avfs:/localos?" + Common::ToUtf16(dir.Path());
  boost::shared_ptr<FileManagement::Addon::BrowsableItem> item, child;
  ASSERT_FALSE(browser->GetItem(uri, item).Failed());
  // A folder's URI and path gain a closing slash even when the request had none. With the folder
  // /tmp/x the item answers avfs:/localos?/tmp/x/, its child sub the path /tmp/x/sub/, and that
  // child's parent /tmp/x/ again.
  EXPECT_EQ(Common::ToUtf8(item->GetUri()), Common::ToUtf8(uri) + "/");
  uint32_t kind = 0;
  ASSERT_FALSE(item->GetKind(kind).Failed());
  EXPECT_EQ(kind, 128u);
  ASSERT_FALSE(item->GetChild(u"sub", child).Failed());
  EXPECT_EQ(Common::ToUtf8(child->GetPath()), dir.Path() + "/sub/");
  boost::shared_ptr<FileManagement::Addon::BrowsableItem> up = child->GetParent();
  ASSERT_TRUE(up);
  EXPECT_EQ(Common::ToUtf8(up->GetPath()), dir.Path() + "/");
  EXPECT_EQ(browser->GetItem(u"file:///etc", item).Code(), 0x40007u) << "the plain browser checks the location";
  std::u16string prefix = u"kept";
  EXPECT_TRUE(browser->GetVfsPrefix(u"avfs:/nope", prefix).Failed());
  EXPECT_EQ(prefix, u"kept");
}

// A provider of a network tree: its VFSes carry the "net" property.
class NetProvider : public FileManagement::VFSProvider {
 public:
  FileManagement::VFS* CreateVFS(const std::u16string&) override { return Made(); }
  FileManagement::VFS* CreateVFSWith(const std::u16string&) override { return Made(); }

 private:
  // Each call makes a new VFS. The tree under it is the local root, so what sets its items apart
  // from those of avfs:/localos is what this VFS declares, not the storage behind it.
  FileManagement::VFS* Made() {
    struct Net : FileManagement::SimpleVFSBase {
      std::u16string GetPrefix() override { return u"avfs:/nettest"; }
      i_dir* OpenRoot() override {
        // The root is reached by way of the current directory's i_dir. That one is freed on return
        // while the opened root goes to the caller, so the root must not lean on it.
        std::unique_ptr<i_dir> cwd(posix_dir::OpenCurrentDirectory());
        return cwd->OpenDirectory(u"/");
      }
      void FillProperties(FileManagement::PropertyList& properties) override { properties.Add(u"net", u""); }
    };
    return new Net;
  }
};

// The registry outlasts the test, so the prefix is registered before BrowserOf lists the providers
// and registered again with null at the end; the listing test above expects an exact set of
// prefixes.
TEST(VfsBrowser, ANetworkItemAsksForAUserTwiceAndFailsWithoutOne) {
  (void)FileManagement::RegisterVfsProvider(u"avfs:/nettest", new NetProvider, 0);
  struct Row {
    std::u16string user;
    uint32_t code;
    size_t asked;  // by the item, after the browser's one
  };
  // With a user the item asks, gets a name, asks once more and succeeds; without one it stops
  // after the first request with 0x40014, and no second request follows.
  const Row rows[] = {{u"joe", 0, 2}, {u"", 0x40014, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(Common::ToUtf8(row.user));
    boost::shared_ptr<RecordingCredentials> credentials(new RecordingCredentials(row.user));
    auto browser = BrowserOf(u"avfs:/nettest", credentials);
    ASSERT_TRUE(browser);
    boost::shared_ptr<FileManagement::Addon::BrowsableItem> root;
    ASSERT_FALSE(browser->GetRoot(root).Failed());
    const size_t before = credentials->asked.size();
    uint32_t kind = 0;
    EXPECT_EQ(root->GetKind(kind).Code(), row.code);
    EXPECT_EQ(credentials->asked.size() - before, row.asked);
  }
  (void)FileManagement::RegisterVfsProvider(u"avfs:/nettest", nullptr, 0);
}

TEST(VfsBrowser, ALocalItemNeverAsksTheSource) {
  boost::shared_ptr<RecordingCredentials> credentials(new RecordingCredentials(u""));
  auto browser = BrowserOf(u"avfs:/localos", credentials);
  ASSERT_TRUE(browser);
  boost::shared_ptr<FileManagement::Addon::BrowsableItem> item;
  ASSERT_FALSE(browser->GetItem(u"avfs:/localos?/etc", item).Failed());
  // Taken after the first GetItem, so the browser's request for that item is left out. Kind,
  // names, parent and statistics must add nothing; the second GetItem adds the 1 that the last
  // check expects.
  const size_t before = credentials->asked.size();
  uint32_t kind = 0;
  uint64_t bytes = 0, files = 0, folders = 0;
  EXPECT_FALSE(item->GetKind(kind).Failed());
  EXPECT_FALSE(item->GetDisplayName().empty() && item->GetPath().empty());
  (void)item->GetParent();
  TestSupport::TempDir empty("corvane-vfs-empty");
  ASSERT_FALSE(browser->GetItem(u"avfs:/localos?" + Common::ToUtf16(empty.Path()), item).Failed());
  EXPECT_FALSE(item->GetStatistics(bytes, files, folders).Failed());
  EXPECT_EQ(files + folders + bytes, 0u);
  EXPECT_EQ(credentials->asked.size() - before, 1u) << "only the second browser request asked";
}

TEST(VfsItemProperties, ReadOnceAndKeptAfterTheDirectoryChanges) {
  TestSupport::TempDir dir("corvane-vfs-props");
  // Fixes the mode whatever the umask was, so the permission text below has a known value: octal
  // 040750 is 16384 + 488 = 16872.
  ASSERT_EQ(chmod(dir.Path().c_str(), 0750), 0);
  boost::shared_ptr<RecordingCredentials> credentials(new RecordingCredentials(u""));
  auto browser = BrowserOf(u"avfs:/localos", credentials);
  ASSERT_TRUE(browser);
  boost::shared_ptr<FileManagement::Addon::BrowsableItem> item;
  ASSERT_FALSE(browser->GetItem(u"avfs:/localos?" + Common::ToUtf16(dir.Path()), item).Failed());
  FileManagement::Addon::PropertyMap first, second;
  second["stale"] = std::u16string(u"entry");
  ASSERT_FALSE(item->GetProperties(first).Failed());
  struct Row {
    const char* name;
    FileManagement::Addon::PropertyValue value;
  };
  // Property values are variants, and two are equal only when they hold the same type as well as
  // the same value: 47 as int32_t would not match the uint64_t here. A change of a property's type
  // therefore breaks this test even if the number stays.
  const Row rows[] = {
      {"PathSeparator", uint64_t{47}},
      {"FileType", int32_t{128}},
      {"unix_permissions", std::u16string(u"16872")},  // 040750
      {"local", std::u16string()},
      {"Hidden", false},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(first.count(row.name), 1u) << row.name;
    EXPECT_TRUE(first.at(row.name) == row.value) << row.name;
  }
  EXPECT_EQ(first.count("volume_label"), 0u) << "a directory has no volume label";
  // which() is the place of the held type in the variant's list, counted from 0, so reordering the
  // types of PropertyValue breaks these two lines even when the values stay the same.
  EXPECT_EQ(first.at("PathSeparator").which(), 1);
  EXPECT_EQ(first.at("HasSubdirectoriesFlag").which(), 5);
  // The folder changes; the item answers what it read the first time.
  ASSERT_EQ(chmod(dir.Path().c_str(), 0700), 0);
  // Creating an entry alters the folder's modification time, and the chmod has altered its mode. A
  // second read from disk would give 040700, which is 16832, and the maps would differ.
  std::ofstream(dir / "new") << "x";
  ASSERT_FALSE(item->GetProperties(second).Failed());
  EXPECT_TRUE(second == first) << "the stale entry went and nothing was read again";
}

// vfs-info as the host prints it, against stat.
TEST(VfsHostInfo, ShowsTheSeparatorAndNoLabelForAFolder) {
  TestSupport::TempDir dir("corvane-vfs-info");
  const TestSupport::RunResult r =
      TestSupport::RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "vfs-info", dir.Path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nPathSeparator 47\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("volume_label"), std::string::npos) << r.out;
  // stat prints the raw mode in hex and the host in decimal, so it is converted: 41c0 becomes
  // 16832 for a folder with mode 0700.
  const TestSupport::RunResult mode = TestSupport::RunProgram({"stat", "-c", "%f", dir.Path()});
  EXPECT_NE(r.out.find("\nunix_permissions " + std::to_string(std::stoul(mode.out, nullptr, 16)) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ID avfs:/localos?" + dir.Path() + "/\n"), std::string::npos) << r.out;
  const TestSupport::RunResult missing = TestSupport::RunProgram(
      {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "vfs-info", dir.Path() + "/missing"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find(dir.Path() + "/missing"), std::string::npos) << missing.err;
}

// vfs-du against find and stat over a folder with a link, a FIFO and
// device nodes; the last progress packet is well-formed XML.
TEST(VfsHostUsage, CountsEqualFindAndThePacketIsXml) {
  TestSupport::TempDir dir("corvane-vfs-du");
  const std::string& d = dir.Path();
  ASSERT_EQ(mkdir((d + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d + "/a/b").c_str(), 0755), 0);
  std::ofstream(d + "/one") << "1234567890";
  std::ofstream(d + "/a/two") << "12345678901234567890";
  std::ofstream(d + "/a/b/n\xe9\xff") << "xyz";
  // Links count as files of their own and are not followed, with the length of their target as
  // size. The tree gives 5 files, 2 folders and 10 + 20 + 3 + 3 + 14 = 50 bytes; the FIFO and the
  // device node appear in none of the numbers.
  ASSERT_EQ(symlink("one", (d + "/a/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere/at/all", (d + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
  if (mknod((d + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
    std::printf("no device node here (mknod refused)\n");
  // The folder is passed as $0 instead of being pasted into the script, so its characters need no
  // quoting there. -mindepth 1 leaves the folder itself out, as vfs-du has to.
  auto count = [&](const std::string& test) {
    const TestSupport::RunResult r =
        TestSupport::RunProgram({"sh", "-c", "find \"$0\" -mindepth 1 " + test + " | wc -l", d});
    return std::stoull(r.out);
  };
  const TestSupport::RunResult sizes = TestSupport::RunProgram(
      {"sh", "-c", "find \"$0\" -mindepth 1 \\( -type f -o -type l \\) -exec stat -c %s {} + | "
                   "awk '{s+=$1} END {print s+0}'", d});
  const std::string expected = "files " + std::to_string(count("\\( -type f -o -type l \\)")) + "\nfolders " +
                               std::to_string(count("-type d")) + "\nbytes " + sizes.out;
  for (const std::string& uri : {d, "avfs:/localos?" + d}) {
    SCOPED_TRACE(uri);
    const TestSupport::RunResult r =
        TestSupport::RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "vfs-du", uri});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    // rfind skips the earlier packets. The marker is 10 characters long, so the packet starts at
    // last + 10 and its length is the newline's position less that: marker at 100 and newline at
    // 180 give 70 characters from 110.
    const size_t last = r.err.rfind("progress: ");
    ASSERT_NE(last, std::string::npos) << r.err;
    const std::string packet = r.err.substr(last + 10, r.err.find('\n', last) - last - 10);
    // Outside the folder counted.
    TestSupport::TempDir scratch("corvane-vfs-du-packet");
    const std::string path = scratch / "packet.xml";
    { std::ofstream(path, std::ios::binary) << packet; }
    const TestSupport::RunResult lint = TestSupport::RunProgram({"xmllint", "--noout", path});
    EXPECT_EQ(lint.status, 0) << lint.err << packet;
  }
}

}  // namespace addon_cases
