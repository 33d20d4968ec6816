// The user's path through the host's vfs commands to the network providers:
// the SMB network, a workgroup and a host's shares against smbd on the
// loopback (as smbclient lists them), a share's file where the kernel
// mounts it, NFS only on the boot media, and the NDAS device list.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "common/text.h"
#include "hostlibs/meskiv/meskiv.h"
#include "mount/drivetree/drive_tree_root.h"
#include "mount/drivetree/volume_provider.h"
#include "mount/network/smb_tree.h"
#include "tests/mount/network/net_servers.h"
#include "vfs/addon/addon.h"
#include "vfs/addon/items.h"
#include "vfs/provider_registry.h"
#include "vfs/vfs.h"
#include "tests/mount/unixtree/unix_tree_fixture.h"

namespace NetworkVfsHostTest {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// The names of the shares smbclient lists (files and its IPC share).
std::vector<std::string> ListedShares(const std::string& listing) {
  std::vector<std::string> out;
  for (const auto& share : NetTest::SmbclientShares(listing)) out.push_back(share.first);
  std::sort(out.begin(), out.end());
  return out;
}

class Credentials : public FileManagement::Addon::CredentialsSource {
 public:
  FileManagement::LoginCredentials GetCredentials(const std::u16string&) override {
    return {u"nobody", Common::ToUtf16(NetTest::kNobodyPassword)};
  }
};

class NetworkVfsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    smb_ = &NetTest::SharedSmbServer(why);
    if (!why.empty()) GTEST_SKIP() << "no SMB server here: " << why;
    env_ = {"MESKIV_SMB_HOSTS=WG=127.0.0.1:" + std::to_string(smb_->Port()), "MESKIV_NETWORK=1"};
  }
  std::string Host(const std::vector<std::string>& args, int& status) { return NetTest::RunHost(args, env_, status); }

  NetTest::SmbServer* smb_ = nullptr;
  std::vector<std::string> env_;
};

TEST_F(NetworkVfsHost, TheNetworkItsWorkgroupAndAHostsSharesAreListed) {
  const std::string port = std::to_string(smb_->Port());
  struct Row {
    std::string uri;
    std::vector<std::string> expected;  // empty: compare with smbclient's list
    bool only;                          // the listing is exactly `expected`
  };
  const Row rows[] = {
      {"avfs:/smb", {"WG"}, false},
      {"avfs:/smb?smb:/%23WG", {"127.0.0.1"}, true},
      {"avfs:/smb?smb:/%23wg", {"127.0.0.1"}, true},
      {"smb://127.0.0.1:" + port + "/", {}, true},
      {"SMB://127.0.0.1/", {}, true},
  };
  const std::vector<std::string> shares = ListedShares(smb_->List());
  ASSERT_FALSE(shares.empty()) << smb_->List();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    int status = -1;
    const std::vector<std::string> listed = Lines(Host({"vfs-ls", row.uri}, status));
    EXPECT_EQ(status, 0);
    const std::vector<std::string>& expected = row.expected.empty() ? shares : row.expected;
    if (row.only) {
      EXPECT_EQ(listed, expected);
    } else {
      for (const std::string& name : expected)
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
    }
  }
  // A host nobody serves: the URI and why.
  const std::string missing = "smb://corvane-no-such-host.invalid/x/";
  const TestSupport::RunResult r =
      TestSupport::RunProgram({"env", "HALLORN_MANIFEST=", env_[0], env_[1], CORVANE_TEST_HOST, "vfs-ls", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(missing + ": "), std::string::npos) << r.err;
}

// The places of the network describe themselves: the network root, a
// workgroup and a host, each with its kind and the URI it reads back as.
TEST_F(NetworkVfsHost, ThePlacesOfTheNetworkDescribeThemselves) {
  struct Row {
    std::string uri;
    std::string kind;
    std::string id;
  };
  const Row rows[] = {
      {"avfs:/smb", "146", "avfs:/smb"},
      {"avfs:/smb?smb:/%23WG", "140", "avfs:/smb?smb:/%23wg"},
      {"smb://127.0.0.1/", "141", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    int status = -1;
    const std::vector<std::string> lines = Lines(Host({"vfs-info", row.uri}, status));
    EXPECT_EQ(status, 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "FileType " + row.kind), lines.end());
    const auto id = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ID ", 0) == 0; });
    ASSERT_NE(id, lines.end());
    if (!row.id.empty()) EXPECT_EQ(*id, "ID " + row.id);
    // What the place says it is opens the same place again.
    const std::string again = id->substr(3);
    const std::vector<std::string> reread = Lines(Host({"vfs-info", again}, status));
    EXPECT_EQ(status, 0) << again;
    EXPECT_NE(std::find(reread.begin(), reread.end(), "FileType " + row.kind), reread.end()) << again;
  }
}

// A share that does not mount is no empty share: the listing fails, named.
TEST_F(NetworkVfsHost, AShareThatDoesNotMountFailsTheListing) {
  TestSupport::TempDir dir("corvane-vfs-nomount");
  const std::string script = dir.Path() + "/mount.cifs";
  std::ofstream(script) << "#!/bin/sh\necho 'mount error(19): No such device' >&2\nexit 32\n";
  chmod(script.c_str(), 0755);
  const std::string uri = "smb://127.0.0.1/pub/";
  const TestSupport::RunResult r = TestSupport::RunProgram(
      {"env", "HALLORN_MANIFEST=", env_[0], env_[1], "MESKIV_MOUNT_CIFS=" + script, CORVANE_TEST_HOST, "vfs-ls", uri});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(uri + ": "), std::string::npos) << r.err;
}

// The entries of a folder whose names begin with `lead`.
std::vector<std::string> EntriesLed(const std::string& folder, const std::string& lead) {
  std::vector<std::string> out;
  DIR* listing = opendir(folder.c_str());
  if (!listing) return {"(cannot list " + folder + ")"};
  while (const dirent* e = readdir(listing))
    if (std::string(e->d_name).compare(0, lead.size(), lead) == 0) out.push_back(e->d_name);
  closedir(listing);
  return out;
}

// A browse into a share leaves no mount folder behind, whether the share
// mounted or not; the mount program is told a folder below TMPDIR.
TEST_F(NetworkVfsHost, ABrowseLeavesNoMountFolderBehind) {
  struct Row {
    const char* what;
    int exitStatus;
  };
  const Row rows[] = {{"the mount fails", 32}, {"the mount succeeds", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestSupport::TempDir tmp("corvane-vfs-mntdirs");
    TestSupport::TempDir tools("corvane-vfs-mnttool");
    const std::string told = tools.Path() + "/told";
    const std::string script = tools.Path() + "/mount.cifs";
    // Only what the program was told: nothing is mounted.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$2\" > '" << told << "'\nexit " << row.exitStatus << "\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const TestSupport::RunResult r =
        TestSupport::RunProgram({"env", "HALLORN_MANIFEST=", "TMPDIR=" + tmp.Path(), env_[0], env_[1],
                                 "MESKIV_MOUNT_CIFS=" + script, CORVANE_TEST_HOST, "vfs-ls", "smb://127.0.0.1/pub/"});
    EXPECT_EQ(r.status, row.exitStatus == 0 ? 0 : 1) << r.err;
    std::ifstream in(told);
    const std::string point((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(point.compare(0, tmp.Path().size() + 1, tmp.Path() + "/"), 0) << point;
    struct stat seen;
    EXPECT_NE(lstat(point.c_str(), &seen), 0) << point << " is still there";
    EXPECT_EQ(EntriesLed(tmp.Path(), ".mnt"), std::vector<std::string>());
  }
}

TEST_F(NetworkVfsHost, AShareFileReadsAsSmbclientGetsIt) {
  if (!NetTest::KernelHas("cifs")) GTEST_SKIP() << "the kernel lists no cifs in /proc/filesystems: no share can be mounted here";
  int status = -1;
  const std::string got = Host({"vfs-cat", "smb://127.0.0.1/pub/x.txt"}, status);
  EXPECT_EQ(status, 0);
  const TestSupport::RunResult reference = TestSupport::RunProgram(
      {"smbclient", "-s", smb_->Conf(), "-p", std::to_string(smb_->Port()), "-N", "//127.0.0.1/pub", "-c", "get x.txt -"});
  EXPECT_EQ(got, reference.out);
}

// A share's VFS with the user's credentials mounts the share through the
// mount program, the password only in the credentials file it is named.
TEST_F(NetworkVfsHost, AShareMountsWithoutThePasswordInTheArguments) {
  TestSupport::TempDir dir("corvane-vfs-cifs");
  const std::string record = dir.Path() + "/mounts.txt", script = dir.Path() + "/mount.cifs",
                    umount = dir.Path() + "/umount";
  std::ofstream(script) << "#!/bin/sh\n"
                           "cred=$(echo \"$4\" | sed 's/.*credentials=//')\n"
                           "{ echo \"ARGS $*\"; env | sed 's/^/ENV /'; sed 's/^/FILE /' \"$cred\"; } >> "
                        << record << "\n";
  std::ofstream(umount) << "#!/bin/sh\necho \"UMOUNT $*\" >> " << record << "\n";
  chmod(script.c_str(), 0755);
  chmod(umount.c_str(), 0755);
  setenv("MESKIV_MOUNT_CIFS", script.c_str(), 1);
  setenv("MESKIV_UMOUNT", umount.c_str(), 1);
  const std::string hosts = "WG=127.0.0.1:" + std::to_string(smb_->Port());
  MeskivAddSmbHosts(hosts.c_str());
  MeskivSetNetworkPresent(1);
  Mount::RegisterDriveLetterTree();
  {
    std::unique_ptr<FileManagement::VFS> vfs = FileManagement::OpenVfs(u"avfs:/smb", u"smb://127.0.0.1/mine/");
    Credentials credentials;
    FileManagement::Addon::EnsureVfsAccess(*vfs, credentials);
    std::unique_ptr<i_dir> root(vfs->OpenRoot());
    ASSERT_NE(root, nullptr);
    std::unique_ptr<i_dir::iterator> listing(root->CreateIterator());
  }
  SMBHandler::DestroyMounts();
  SetDriveLetterTreeOpener(nullptr);
  MeskivSetNetworkPresent(-1);
  unsetenv("MESKIV_MOUNT_CIFS");
  unsetenv("MESKIV_UMOUNT");
  std::ifstream in(record);
  const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(recorded.find("ARGS //127.0.0.1/mine "), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("FILE username=nobody"), std::string::npos) << recorded;
  std::istringstream lines(recorded);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("FILE ", 0) != 0) EXPECT_EQ(line.find(NetTest::kNobodyPassword), std::string::npos) << line;
}

TEST(NetworkVfsHostPlain, NfsOnlyOnTheBootMediaAndAnEmptyDeviceList) {
  // Off the boot media no provider takes NFS URIs.
  const TestSupport::RunResult nfs =
      TestSupport::RunProgram({"env", "HALLORN_MANIFEST=", CORVANE_TEST_HOST, "vfs-ls", "nfs://127.0.0.1/"});
  EXPECT_EQ(nfs.status, 1);
  EXPECT_EQ(nfs.out, "");
  EXPECT_NE(nfs.err.find("nfs://127.0.0.1/"), std::string::npos) << nfs.err;
  // Nothing connected: the device list is empty, and no error.
  const TestSupport::RunResult ndas =
      TestSupport::RunProgram({"env", "HALLORN_MANIFEST=", CORVANE_TEST_HOST, "vfs-ls", "avfs:/ndas"});
  EXPECT_EQ(ndas.status, 0) << ndas.err;
  EXPECT_EQ(ndas.out, "");
  // A scripted device connected by its location: its root is listed, and
  // the device list then names it.
  const TestSupport::RunResult device = TestSupport::RunProgram(
      {"env", "HALLORN_MANIFEST=", "MESKIV_NDAS_DEVICES=D1=/dev/corvane-none", CORVANE_TEST_HOST, "vfs-ls",
       "avfs:/ndas?ndas:/D1%3Fp"});
  EXPECT_EQ(device.status, 0) << device.err;
  const TestSupport::RunResult unknown = TestSupport::RunProgram(
      {"env", "HALLORN_MANIFEST=", "MESKIV_NDAS_DEVICES=D1=/dev/corvane-none", CORVANE_TEST_HOST, "vfs-ls",
       "ndas:/D2?p"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("Failed to resolve NDAS location. (0x40007)"), std::string::npos) << unknown.err;
}

}  // namespace NetworkVfsHostTest

namespace NetworkVfsHostTest {

// NFS exports through "avfs:/nfs" on the boot media, against nfs-ganesha.
class NfsVfsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    nfs_ = &NetTest::SharedNfsServer(why);
    if (!why.empty()) GTEST_SKIP() << "no NFS server here: " << why;
  }
  NetTest::NfsServer* nfs_ = nullptr;
};

TEST_F(NfsVfsHost, AHostsExportsAreListedAsShowmountListsThem) {
  UnixTreeTest::ScopedMedia media(true);
  int status = -1;
  const std::vector<std::string> listed = Lines(NetTest::RunHost({"vfs-ls", "nfs://127.0.0.1/"}, {}, status));
  EXPECT_EQ(status, 0);
  std::vector<std::string> shown = nfs_->ShownExports();
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(listed, shown);
}

// Opening an export makes its mount folder, mounted or not (this kernel may
// have no NFS): the host leaves none behind.
TEST_F(NfsVfsHost, AnExportOpenedLeavesNoMountFolderBehind) {
  UnixTreeTest::ScopedMedia media(true);
  TestSupport::TempDir tmp("corvane-vfs-nfsdirs");
  int status = -1;
  NetTest::RunHost({"vfs-ls", "nfs://127.0.0.1" + nfs_->ExportPath() + ":/"}, {"TMPDIR=" + tmp.Path()}, status);
  EXPECT_EQ(EntriesLed(tmp.Path(), ".mnt"), std::vector<std::string>());
}

TEST_F(NfsVfsHost, InsideAnExportAsNfsLsListsIt) {
  if (!NetTest::KernelHas("\tnfs\n"))
    GTEST_SKIP() << "the kernel here has no nfs file system: an export cannot be mounted to list inside it";
  if (!NetTest::HaveProgram("nfs-ls")) GTEST_SKIP() << "nfs-ls (libnfs) is not installed: nothing to compare with";
  UnixTreeTest::ScopedMedia media(true);
  int status = -1;
  const std::vector<std::string> listed =
      Lines(NetTest::RunHost({"vfs-ls", "nfs://127.0.0.1" + nfs_->ExportPath() + ":/sub"}, {}, status));
  EXPECT_EQ(status, 0);
  std::vector<std::string> names;
  for (const std::string& line : Lines(TestSupport::RunProgram({"nfs-ls", "nfs://127.0.0.1" + nfs_->ExportPath() + "/sub"}).out)) {
    const size_t cut = line.rfind(' ');
    names.push_back(cut == std::string::npos ? line : line.substr(cut + 1));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listed, names);
}

}  // namespace NetworkVfsHostTest
