// The Linux drive tree's directories over the least network (an interface
// but no host the browsers know): the root's letters and "net", "." and
// ".." at each level, where two directories lie to each other, renames on
// shares, uncached access on shares, and a host never found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hostlibs/meskiv/meskiv.h"
#include "filecopy/file_identifier.h"
#include "mount/drivetree/drive_tree_dir.h"
#include "mount/network/share_browser.h"
#include "mount/network/smb_tree.h"
#include "tests/mount/drivetree/drive_tree_rig.h"

namespace DriveTreeDirTest {

using TreeDir = LinuxMountManager::Directory;
using DriveTreeRig::Narrow;

constexpr char16_t kUnknownHost[] = u"corvane-no-such-host.invalid";

class TreeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.SetHandler(2, new DriveTreeRig::CountingDrive(log_, 'C'));
    manager_.SetHandler(4, new DriveTreeRig::CountingDrive(log_, 'E', 130));
    MeskivSetNetworkPresent(1);
  }
  void TearDown() override { MeskivSetNetworkPresent(-1); }
  std::unique_ptr<TreeDir> Dir(uint32_t kind, uint32_t key, const std::u16string& path) {
    return std::unique_ptr<TreeDir>(new TreeDir(&manager_, kind, key, path));
  }
  static std::vector<std::string> Listing(i_dir& dir) {
    std::vector<std::string> out;
    std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
    for (; it && !it->HasError(); it->Next())
      out.push_back(Narrow(it->GetName()) + "/" + std::to_string(it->GetKind()));
    return out;
  }
  static std::u16string Host(const std::u16string& rest = u"") { return u"\\\\" + std::u16string(kUnknownHost) + u"\\" + rest; }

  DriveTreeRig::Log log_;
  LinuxMountManager manager_;
};

TEST_F(TreeDirTest, TheRootListsLettersThenNetWhileThereIsANetwork) {
  std::unique_ptr<rio_dir> root(manager_.OpenSpecialDirectory(138));
  EXPECT_EQ(Listing(*root), (std::vector<std::string>{"C:/131", "E:/130", "net/139"}));
  std::unique_ptr<i_dir::iterator> net(root->GetEntryIterator(u"net"));
  ASSERT_TRUE(net);
  EXPECT_EQ(net->GetKind(), 139u);
  EXPECT_EQ(Narrow(net->GetDisplayName()), "Computers Near Me");

  MeskivSetNetworkPresent(0);
  EXPECT_EQ(Listing(*root), (std::vector<std::string>{"C:/131", "E:/130"}));
  EXPECT_EQ(root->GetEntryIterator(u"net"), nullptr);
  EXPECT_EQ(root->LastError().Code(), Common::kErrFileOpen);
  std::unique_ptr<rio_dir> netRoot(manager_.OpenSpecialDirectory(139));
  EXPECT_EQ(netRoot->GetSelfIterator(), nullptr);
  EXPECT_EQ(netRoot->LastError().Code(), Common::kErrFileOpen);

  // A tree without a letter stands on "net" at once.
  MeskivSetNetworkPresent(1);
  LinuxMountManager empty;
  std::unique_ptr<rio_dir> bare(empty.OpenSpecialDirectory(138));
  EXPECT_EQ(Listing(*bare), std::vector<std::string>{"net/139"});
  EXPECT_EQ(empty.OpenSpecialDirectory(140), nullptr);
  EXPECT_EQ(empty.OpenSpecialDirectory(141), nullptr);
  EXPECT_EQ(empty.OpenSpecialDirectory(142), nullptr);
}

TEST_F(TreeDirTest, TheNetworkEntriesStandAlone) {
  std::unique_ptr<rio_dir> root(manager_.OpenSpecialDirectory(138));
  std::unique_ptr<i_dir::iterator> letters(root->CreateIterator());
  while (letters && !letters->HasError() && Narrow(letters->GetName()) != "net") letters->Next();
  ASSERT_TRUE(letters && !letters->HasError());
  std::unique_ptr<file_identifier> id(letters->GetIdentifier());
  ASSERT_TRUE(id);
  EXPECT_EQ(Narrow(id->GetName()), "net");
  letters->Next();
  EXPECT_EQ(letters->LastError().Code(), Common::kErrFileEnd);
  EXPECT_EQ(letters->GetName(), nullptr) << "nothing after the end";

  // By identifier: "net" is the network root, a letter is its drive, none
  // is an error.
  std::unique_ptr<i_dir::iterator> byId(root->GetEntryIteratorById(id.get()));
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->GetKind(), 139u);
  byId->Next();
  EXPECT_EQ(byId->LastError().Code(), Common::kErrNotSupported) << "an entry standing alone";
  EXPECT_EQ(root->GetEntryIteratorById(nullptr), nullptr);
  EXPECT_EQ(root->LastError().Code(), Common::kErrFileOpen);

  // Names of the network levels compare without letter case.
  std::unique_ptr<rio_dir> net(manager_.OpenSpecialDirectory(139));
  the_identifier lower(u"workgroup", nullptr, 0), upper(u"WORKGROUP", nullptr, 0), other(u"OTHERS", nullptr, 0);
  EXPECT_EQ(net->CompareNames(&lower, &upper), 0);
  EXPECT_NE(net->CompareNames(&lower, &other), 0);
  EXPECT_EQ(net->GetFileType(), 137u);
}

TEST_F(TreeDirTest, DotAndDotDotAtEachLevel) {
  const uint32_t group = TreeDir::KeyOfWorkgroup(u"WORKGROUP");
  EXPECT_EQ(TreeDir::KeyOfWorkgroup(u"workgroup"), group) << "one key whatever the letter case";
  struct Row {
    const char* name;
    uint32_t kind, key;
    std::u16string path;
    const char16_t* open;
    uint32_t wantKind, wantKey;
    std::u16string wantPath;
  };
  const std::u16string host = Host();
  const Row rows[] = {
      {"root .", 138, 0, u"", u".", 138, 0, u""},
      {"root net", 138, 0, u"", u"net", 139, 0, u""},
      {"root letter", 138, 0, u"", u"C:\\", 128, 0, u"C:\\"},
      {"net .", 139, 0, u"", u".", 139, 0, u""},
      {"net ..", 139, 0, u"", u"..", 138, 0, u""},
      {"net workgroup", 139, 0, u"", u"WORKGROUP", 140, group, u""},
      {"workgroup .", 140, group, u"", u".", 140, group, u""},
      {"workgroup ..", 140, group, u"", u"..", 139, 0, u""},
      {"workgroup host", 140, group, u"", kUnknownHost, 141, group, host},
      {"unknown host .. keeps its key", 141, group, host, u"..", 140, group, u""},
      {"host share", 141, group, host, u"share", 142, group, Host(u"share\\")},
      {"share ..", 142, group, Host(u"share\\"), u"..", 141, group, host},
      {"share dir", 142, group, Host(u"share\\"), u"dir", 132, group, Host(u"share\\dir\\")},
      {"drive directory ..", 128, 0, u"C:\\a\\", u"..", 128, 0, u"C:\\"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<TreeDir> dir = Dir(row.kind, row.key, row.path);
    std::unique_ptr<rio_dir> opened(dir->OpenDirectory(row.open));
    ASSERT_TRUE(opened) << Narrow(dir->LastError().Text().c_str());
    auto* tree = dynamic_cast<TreeDir*>(opened.get());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->Kind(), row.wantKind);
    EXPECT_EQ(tree->WorkgroupKey(), row.wantKey);
    EXPECT_EQ(Narrow(tree->GetPath()), Narrow(row.wantPath.c_str()));
  }
}

TEST_F(TreeDirTest, WhereTwoDirectoriesLie) {
  const uint32_t group = TreeDir::KeyOfWorkgroup(u"WORKGROUP"), other = TreeDir::KeyOfWorkgroup(u"OTHER");
  struct Place {
    uint32_t kind, key;
    std::u16string path;
  };
  const Place drive{128, 0, u"C:\\a\\"}, below{128, 0, u"C:\\a\\b\\"}, root{138, 0, u""}, net{139, 0, u""},
      wg{140, group, u""}, wgOther{140, other, u""}, host{141, group, Host()}, share{142, group, Host(u"s\\")},
      inShare{132, group, Host(u"s\\d\\")};
  struct Row {
    const char* name;
    Place mine, theirs;
    uint32_t want;
  };
  const Row rows[] = {
      {"a drive path inside another", drive, below, 1},
      {"a drive path not inside", below, drive, 2},
      {"a drive path and a share", drive, inShare, 2},
      {"the root and itself", root, root, 0},
      {"the root holds a drive path", root, drive, 1},
      {"the root holds net", root, net, 1},
      {"net and a drive path", net, drive, 2},
      {"net holds a host", net, host, 1},
      {"net and the root", net, root, 2},
      {"a workgroup and itself", wg, wg, 0},
      {"two workgroups", wg, wgOther, 2},
      {"a workgroup and an unknown host", wg, host, 2},
      {"two unknown hosts, the same path", host, host, 0},
      {"an unknown host and a share of it", host, share, 1},
      {"a host and the root", host, root, 2},
      {"a share and its directory", share, inShare, 1},
      {"a share and its host", share, host, 2},
      {"a share directory and its share", inShare, share, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<TreeDir> a = Dir(row.mine.kind, row.mine.key, row.mine.path);
    std::unique_ptr<TreeDir> b = Dir(row.theirs.kind, row.theirs.key, row.theirs.path);
    EXPECT_EQ(a->CompareLocation(b.get()), row.want);
  }
  std::unique_ptr<TreeDir> a = Dir(138, 0, u"");
  MountManager plain;
  std::unique_ptr<rio_dir> foreign(plain.OpenSpecialDirectory(138));
  EXPECT_EQ(a->CompareLocation(foreign.get()), 2u) << "not a directory of this tree";
}

TEST_F(TreeDirTest, RenamesStayWithinOneShare) {
  struct Row {
    const char* name;
    const char16_t* from;
    const char16_t* to;
    bool lookedUp;  // reached the host look-up (the same share)
  };
  const std::u16string a = Host(u"share\\a.txt"), b = Host(u"SHARE\\b.txt");
  std::u16string upperHost = Host(u"share\\c.txt");
  for (size_t i = 2; i < 2 + std::char_traits<char16_t>::length(kUnknownHost); ++i)
    if (upperHost[i] >= u'a' && upperHost[i] <= u'z') upperHost[i] -= 32;
  const std::u16string across = Host(u"other\\b.txt");
  const Row rows[] = {
      {"the share's name in another letter case", a.c_str(), b.c_str(), true},
      {"the host's name in another letter case", a.c_str(), upperHost.c_str(), true},
      {"across shares", a.c_str(), across.c_str(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<TreeDir> dir = Dir(138, 0, u"");
    dir->Rename(row.from, row.to);
    const Common::Error error = dir->LastError();
    EXPECT_EQ(error.Code(), Common::kErrFileRename);
    // The same share is opened (and its host, unknown here, looked up);
    // across shares nothing is.
    const Common::Error inner = error.Reason();
    EXPECT_EQ(!inner.Empty() && inner.Code() == Common::kErrFileOpen, row.lookedUp);
  }
  // Two drive paths go to the drive as before.
  std::unique_ptr<TreeDir> dir = Dir(138, 0, u"");
  dir->Rename(u"C:\\x", u"C:\\y");
  EXPECT_EQ(log_.calls.back(), "Rename C/ x y");
}

TEST_F(TreeDirTest, UncachedAccessOnSharesFollowsTheSetting) {
  std::unique_ptr<TreeDir> share = Dir(142, 0, Host(u"share\\"));
  std::unique_ptr<TreeDir> drive = Dir(128, 0, u"C:\\");
  EXPECT_EQ(share->GetSectorSize(), 512u);
  for (bool set : {false, true}) {
    SCOPED_TRACE(set);
    if (set) setenv("NOCIFSDIRECTIO", "1", 1);
    NoCacheRequest request{ControlCode('N', 'C', 'D', 'R'), 0, nullptr};
    share->Control(&request);
    EXPECT_EQ(share->LastError().Code(), set ? Common::kErrNotSupported : 0u);
    EXPECT_EQ(request.part, set ? nullptr : static_cast<nocache_dir*>(share.get()));
    share->TakeError();
    // A drive path asks its drive whatever the setting.
    NoCacheRequest onDrive{ControlCode('N', 'C', 'D', 'R'), 0, nullptr};
    drive->Control(&onDrive);
    EXPECT_FALSE(drive->HasError());
    EXPECT_EQ(onDrive.part, static_cast<nocache_dir*>(drive.get()));
    unsetenv("NOCIFSDIRECTIO");
  }
}

TEST_F(TreeDirTest, LoginRequestsForAHostNeverFoundStoreNothing) {
  Network::Credentials before;
  const bool hadDefault = Network::NetworkBrowser().GetDefaultCredentials(before);
  const std::u16string share = Host(u"share\\");
  struct Row {
    const char* name;
    uint32_t kind;
    std::u16string path;
    const char* code;  // "SPWD" or "LGNI"
    const char16_t* requestPath;
  };
  const Row rows[] = {
      {"SPWD without a path on the root", 138, u"", "SPWD", nullptr},
      {"SPWD naming an unknown host", 138, u"", "SPWD", share.c_str()},
      {"SPWD on a share of an unknown host", 142, share, "SPWD", nullptr},
      {"LGNI on the root", 138, u"", "LGNI", nullptr},
      {"LGNI on a share of an unknown host", 142, share, "LGNI", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<TreeDir> dir = Dir(row.kind, 0, row.path);
    if (std::string(row.code) == "SPWD") {
      SMBHandler::SetPasswordRequest request{ControlCode('S', 'P', 'W', 'D'), u"intruder", u"secret", row.requestPath};
      dir->Control(&request);
    } else {
      SMBHandler::LoginInfoRequest request{};
      request.code = ControlCode('L', 'G', 'N', 'I');
      dir->Control(&request);
      EXPECT_EQ(request.host, nullptr);
    }
    EXPECT_EQ(dir->LastError().Code(), Common::kErrNotSupported);
  }
  Network::Credentials after;
  EXPECT_EQ(Network::NetworkBrowser().GetDefaultCredentials(after), hadDefault);
  EXPECT_NE(after.user, u"intruder") << "an unknown host's login became the default";
}

TEST_F(TreeDirTest, AHostNeverFoundNamesItself) {
  std::unique_ptr<rio_dir> root(manager_.OpenSpecialDirectory(138));
  std::unique_ptr<rio_dir> share(root->OpenDirectory(Host(u"share\\").c_str()));
  ASSERT_TRUE(share);
  EXPECT_EQ(share->GetFileType(), 132u);
  EXPECT_EQ(share->CreateIterator(), nullptr);
  const Common::Error error = share->LastError();
  EXPECT_EQ(error.Code(), Common::kErrFileOpen);
  const Common::Error inner = error.Reason();
  ASSERT_EQ(inner.Code(), 0x590051u);
  EXPECT_EQ(Narrow(inner.Text().c_str()), "Failed to resolve the host name due to a network error.");
  ASSERT_NE(inner.GetWideStringParam("hostName"), nullptr);
  EXPECT_EQ(std::u16string(inner.GetWideStringParam("hostName")), kUnknownHost);
  EXPECT_STREQ(inner.GetParamNames(), "hostName,$module");
  // The record keeps its own copy through a copy of the chain.
  const Common::Error copied = inner;
  EXPECT_EQ(std::u16string(copied.GetWideStringParam("hostName")), kUnknownHost);
  // Every level of an unknown host answers "cannot open".
  std::unique_ptr<TreeDir> host = Dir(141, 0, Host());
  EXPECT_EQ(host->CreateIterator(), nullptr);
  EXPECT_EQ(host->LastError().Code(), Common::kErrFileOpen);
  EXPECT_EQ(host->GetSelfIterator(), nullptr);
  char16_t label[8] = {u'x'};
  host->GetVolumeLabel(label, 8);
  EXPECT_EQ(host->LastError().Code(), Common::kErrFileOpen);
  std::unique_ptr<TreeDir> wg = Dir(140, 0, u"");
  EXPECT_EQ(wg->GetEntryIterator(kUnknownHost), nullptr);
  EXPECT_EQ(wg->LastError().Code(), Common::kErrFileOpen);
  std::unique_ptr<TreeDir> rootDir = Dir(138, 0, u"");
  rootDir->GetVolumeLabel(label, 8);
  EXPECT_EQ(rootDir->LastError().Code(), Common::kErrNotSupported);
  EXPECT_EQ(label[0], 0);
}

}  // namespace DriveTreeDirTest
