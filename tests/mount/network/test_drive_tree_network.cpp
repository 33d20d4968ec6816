// The network levels of both drive trees against smbd and nfs-ganesha on
// the loopback: the letter tree's "net", its workgroups, a host's shares
// and exports as the routing lists them, ".." and the share's comment; the
// browse tree's "Network" entries; and the user's path through drive-ls.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "hostlibs/meskiv/meskiv.h"
#include "mount/drivetree/drive_tree_dir.h"
#include "mount/network/nfs_browser.h"
#include "mount/network/share_routing.h"
#include "mount/unixtree/container_tree.h"
#include "tests/mount/network/net_servers.h"

namespace DriveTreeNetworkTest {

using TreeDir = LinuxMountManager::Directory;

// Stops at the first error the iterator reports, which is also how the end of a listing shows, so
// a listing that fails half way gives the names read so far. A null iterator gives an empty list.
// The caller keeps ownership of the iterator.
std::vector<std::string> Names(i_dir::iterator* it) {
  std::vector<std::string> out;
  for (; it && !it->HasError(); it->Next()) out.push_back(Common::ToUtf8(it->GetName()));
  return out;
}

// Owns the iterator for the length of the walk. A directory that hands back no iterator reads as
// an empty list, so tests that need entries check for them separately.
std::vector<std::string> Listing(i_dir& dir) {
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  return Names(it.get());
}

class DriveTreeNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    // The returned text is the reason for skipping; empty means both servers can be used. gtest
    // still calls TearDown after a skip here, which is harmless because -1 is set whether or not 1
    // was.
    const std::string why = NetTest::UseBothServers(nfs_, smb_, hosts_);
    if (!why.empty()) GTEST_SKIP() << why;
    // This reaches the trees inside the test process. Programs started through RunHost get the
    // same setting from MESKIV_NETWORK in their environment.
    MeskivSetNetworkPresent(1);
  }
  void TearDown() override { MeskivSetNetworkPresent(-1); }
  // What the routing lists of the host: its SMB shares, then its exports.
  std::vector<std::string> RoutedShares() {
    // The error is dropped: a failed listing comes back as an empty list, so comparing against
    // this result proves something only together with a check for a known entry.
    Common::Error e;
    std::unique_ptr<i_dir::iterator> it(
        SmbNfs::CreateShareIterator(SmbNfs::ResolveHost(u"127.0.0.1", nullptr), e));
    return Names(it.get());
  }

  // What the routing lists under the "NFS" workgroup.
  static std::vector<std::string> NfsHosts() {
    Common::Error e;
    // Declared before the iterator that is made from it, so it is destroyed after the iterator.
    std::unique_ptr<Network::BrowseNode> group(SmbNfs::FindWorkgroup(u"NFS"));
    std::unique_ptr<i_dir::iterator> it(SmbNfs::CreateHostIterator(group.get(), e));
    return Names(it.get());
  }

  NetTest::NfsServer* nfs_ = nullptr;
  NetTest::SmbServer* smb_ = nullptr;
  std::string hosts_;
  LinuxMountManager manager_;
};

TEST_F(DriveTreeNetwork, TheLetterTreeBrowsesTheNetworkLevelByLevel) {
  std::unique_ptr<rio_dir> root(manager_.OpenSpecialDirectory(138));
  EXPECT_EQ(Listing(*root), std::vector<std::string>{"net"});
  std::unique_ptr<rio_dir> net(root->OpenDirectory(u"net"));
  ASSERT_TRUE(net);
  const std::vector<std::string> groups = Listing(*net);
  // Must stop the test here, because back() on an empty vector is undefined. "NFS" is expected
  // last, after the SMB workgroups, while "WORKGROUP" may stand anywhere.
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups.back(), "NFS");
  EXPECT_NE(std::find(groups.begin(), groups.end(), "WORKGROUP"), groups.end());

  std::unique_ptr<rio_dir> group(net->OpenDirectory(u"WORKGROUP"));
  ASSERT_TRUE(group);
  EXPECT_EQ(Listing(*group), std::vector<std::string>{"127.0.0.1"});
  // Asks for one entry by name instead of walking the listing; the result already stands on the
  // host, so its type can be read at once.
  std::unique_ptr<i_dir::iterator> entry(group->GetEntryIterator(u"127.0.0.1"));
  ASSERT_TRUE(entry) << group->LastError().Code();
  EXPECT_EQ(entry->GetFileType(), 141u);

  std::unique_ptr<rio_dir> host(group->OpenDirectory(u"127.0.0.1"));
  ASSERT_TRUE(host);
  EXPECT_EQ(Common::ToUtf8(host->GetPath()), "\\\\127.0.0.1\\");
  const std::vector<std::string> shares = Listing(*host);
  // Compared with the routing's own answer, order included, because the exports depend on the
  // server that was set up.
  EXPECT_EQ(shares, RoutedShares());
  // Rules out the case where both listings failed and two empty lists compared equal.
  EXPECT_NE(std::find(shares.begin(), shares.end(), "pub"), shares.end());
  std::unique_ptr<i_dir::iterator> self(host->GetSelfIterator());
  ASSERT_TRUE(self);
  EXPECT_EQ(Common::ToUtf8(self->GetName()), "127.0.0.1");

  // ".." of a known host: its workgroup, looked up again.
  auto* hostDir = dynamic_cast<TreeDir*>(host.get());
  // Kind() and WorkgroupKey() are read through the letter tree's own directory class, so the casts
  // also prove that ".." stays within that tree.
  ASSERT_NE(hostDir, nullptr);
  std::unique_ptr<rio_dir> up(host->OpenDirectory(u".."));
  auto* upDir = dynamic_cast<TreeDir*>(up.get());
  ASSERT_NE(upDir, nullptr);
  EXPECT_EQ(upDir->Kind(), 140u);
  // The key is computed from the name, so equal keys mean that ".." led back to the group the host
  // was opened from.
  EXPECT_EQ(upDir->WorkgroupKey(), TreeDir::KeyOfWorkgroup(u"WORKGROUP"));
  // The answer depends on the direction: 2 when the argument is the parent, 1 when the argument
  // lies inside, and 0 further down for the same place.
  EXPECT_EQ(host->CompareLocation(up.get()), 2u);
  EXPECT_EQ(up->CompareLocation(host.get()), 1u) << "the workgroup holds its host";

  // The same host reached as a path from the root, and one of its shares.
  std::unique_ptr<rio_dir> direct(root->OpenDirectory(u"\\\\127.0.0.1\\"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(Listing(*direct), RoutedShares());
  // One directory was reached through its workgroup and the other by its path from the root; the
  // route taken must not make them different places.
  EXPECT_EQ(direct->CompareLocation(host.get()), 0u);
  std::unique_ptr<rio_dir> pub(root->OpenDirectory(u"\\\\127.0.0.1\\pub\\"));
  ASSERT_TRUE(pub);
  // Zeroed, so a call that writes nothing leaves an empty label and the comparison fails cleanly.
  // The 64 counts char16_t units, not bytes.
  char16_t label[64] = {};
  pub->GetVolumeLabel(label, 64);
  EXPECT_EQ(Common::ToUtf8(label), "Guest files") << "the share's comment";
  EXPECT_EQ(pub->GetFileType(), 132u);
  std::unique_ptr<i_dir::iterator> share(pub->GetSelfIterator());
  ASSERT_TRUE(share) << pub->LastError().Code();
  EXPECT_EQ(Common::ToUtf8(share->GetName()), "pub");

  // NFS hosts under the "NFS" workgroup.
  std::unique_ptr<rio_dir> nfs(net->OpenDirectory(u"NFS"));
  ASSERT_TRUE(nfs);
  EXPECT_EQ(Listing(*nfs), NfsHosts());
  // Guards the comparison above, which two empty lists would also pass.
  EXPECT_FALSE(NfsHosts().empty());
}

TEST_F(DriveTreeNetwork, AShareIsReadWhereTheKernelMountsIt) {
  if (!NetTest::KernelHas("cifs")) GTEST_SKIP() << "the kernel lists no cifs in /proc/filesystems: no share can be mounted here";
  std::unique_ptr<rio_dir> root(manager_.OpenSpecialDirectory(138));
  std::unique_ptr<rio_dir> pub(root->OpenDirectory(u"\\\\127.0.0.1\\pub\\"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(Listing(*pub), std::vector<std::string>{"x.txt"});
}

TEST_F(DriveTreeNetwork, TheBrowseTreesNetworkEntriesOpenTheShares) {
  // The browsers learn the host as a listing of its shares teaches them.
  RoutedShares();
  UnixTree::UnixTreeRoot root;
  std::unique_ptr<rio_dir> network(root.OpenSpecialDirectory(UnixTree::kFileNetRoot));
  ASSERT_TRUE(network);
  EXPECT_EQ(Listing(*network), (std::vector<std::string>{"SAMBA", "NFS"}));
  // Listing walked an iterator of its own to the end, so the types need a fresh one. If this one
  // had no entries the loop would check nothing; the name comparison above covers an empty level.
  std::unique_ptr<i_dir::iterator> entry(network->CreateIterator());
  for (; entry && !entry->HasError(); entry->Next())
    EXPECT_EQ(entry->GetFileType(), 146u) << "a network root, which filtered listings keep: " << Common::ToUtf8(entry->GetName());
  std::unique_ptr<rio_dir> smb(root.OpenDirectory(u"smb://"));
  // A failed open returns null, so the error has to be read from the root that was asked.
  ASSERT_TRUE(smb) << root.LastError().Code();
  const std::vector<std::string> groups = Listing(*smb);
  EXPECT_NE(std::find(groups.begin(), groups.end(), "WORKGROUP"), groups.end());
  std::unique_ptr<rio_dir> host(root.OpenDirectory(u"smb://127.0.0.1/"));
  ASSERT_TRUE(host) << root.LastError().Code();
  const std::vector<std::string> shares = Listing(*host);
  EXPECT_NE(std::find(shares.begin(), shares.end(), "pub"), shares.end());
  std::unique_ptr<rio_dir> nfs(root.OpenDirectory(u"nfs://"));
  ASSERT_TRUE(nfs) << root.LastError().Code();
  EXPECT_EQ(Listing(*nfs), NfsHosts());
  // The .invalid domain is reserved and never resolves, so the open fails on any machine. The
  // root's error is read straight afterwards, before another call can replace it.
  EXPECT_EQ(root.OpenDirectory(u"smb://corvane-no-such-host.invalid/"), nullptr);
  EXPECT_EQ(root.LastError().Code(), Common::kErrFileNotFound);
}

TEST_F(DriveTreeNetwork, DriveLsListsTheNetworkLevels) {
  int status = 0;
  // The child process shares no state with this one: the SMB hosts and the network's presence have
  // to travel in its environment.
  const std::vector<std::string> env = {"MESKIV_SMB_HOSTS=" + hosts_, "MESKIV_NETWORK=1"};
  EXPECT_EQ(NetTest::RunHost({"drive-ls"}, env, status), "net network\n");
  EXPECT_EQ(status, 0);
  const std::string groups = NetTest::RunHost({"drive-ls", "net"}, env, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(groups.find("net/WORKGROUP/\n"), std::string::npos) << groups;
  EXPECT_NE(groups.find("net/NFS/\n"), std::string::npos) << groups;
  const std::string hosts = NetTest::RunHost({"drive-ls", "net\\WORKGROUP"}, env, status);
  EXPECT_EQ(status, 0);
  // A line is the argument as typed, a '/', the entry's name and a closing '/', so the backslash
  // in the argument survives in the output.
  EXPECT_EQ(hosts, "net\\WORKGROUP/127.0.0.1/\n");
  const std::string shares = NetTest::RunHost({"drive-ls", "\\\\127.0.0.1\\"}, env, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(shares.find("/pub/\n"), std::string::npos) << shares;
  const std::string missing =
      NetTest::RunHost({"drive-ls", "\\\\corvane-no-such-host.invalid\\share"}, env, status);
  // Each run overwrites status, so it is checked before the next one starts. A failed listing
  // shows as exit status 1 with no output.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(missing, "");
  // Without a network the root has no "net" and the level cannot be opened.
  EXPECT_EQ(NetTest::RunHost({"drive-ls"}, {"MESKIV_NETWORK=0"}, status), "");
  NetTest::RunHost({"drive-ls", "net"}, {"MESKIV_NETWORK=0"}, status);
  EXPECT_EQ(status, 1);
}

}  // namespace DriveTreeNetworkTest
