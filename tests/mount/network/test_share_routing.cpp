// The drive tree's network branch over both real servers: workgroups and
// "NFS", a host's SMB shares followed by its exports in display form, the
// kinds of network paths, and hostile paths that must open nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/file.h"
#include "common/text.h"
#include "hostlibs/meskiv/meskiv.h"
#include "mount/linux/command_runner.h"
#include "mount/network/nfs_browser.h"
#include "mount/network/share_routing.h"
#include "mount/network/smb_tree.h"
#include "tests/mount/network/net_servers.h"

namespace {

void NoResponders(std::vector<std::string>& addresses) { addresses.clear(); }

std::vector<std::string> List(i_dir::iterator* it) {
  std::vector<std::string> out;
  if (!it) return out;
  for (; !it->HasError(); it->Next()) {
    const char16_t* n = it->GetName();
    if (!n) break;
    out.push_back(Common::ToUtf8(n));
  }
  return out;
}

std::string Display(const std::string& path) {
  std::string d = path.substr(1);
  for (char& c : d)
    if (c == '/') c = '\\';
  return d;
}

TEST(ShareRoutingTexts, DisplayFormsAndPathKinds) {
  EXPECT_EQ(SmbNfs::ExportDisplayPath(u"/export/home"), u"export\\home");
  EXPECT_EQ(SmbNfs::ExportDisplayPath(u"/"), u"");
  EXPECT_EQ(SmbNfs::ExportPathFromDisplay(u"export\\home"), u"/export/home");
  struct Case {
    const char16_t* path;
    uint32_t kind;
    const char16_t* share;
  };
  const Case cases[] = {
      {u"\\\\H\\", 141, u""},
      {u"\\\\H\\s\\", 142, u"s"},
      {u"\\\\H\\s\\d\\", 132, u"s"},
      {u"\\\\H", 7, u""},
  };
  for (const Case& c : cases) {
    std::u16string share = u"x";
    uint32_t kind = 7;
    SmbNfs::ClassifyPath(c.path, share, kind);
    EXPECT_EQ(kind, c.kind) << Common::ToUtf8(c.path);
    EXPECT_EQ(share, c.share) << Common::ToUtf8(c.path);
  }
  Network::NameIdentifier a(u"Export"), b(u"eXPORT");
  EXPECT_EQ(SmbNfs::CompareIdentifiers(&a, &b), 0);
}

TEST(ShareRoutingHostile, PathsThatNameNothingOpenNothingAndRunNoMount) {
  static int runs = 0;
  Mount::SetCommandHook([](const std::vector<std::string>&, void*) { return ++runs, 1; }, nullptr);
  NfsDetails::SetRespondersForTesting(NoResponders);
  const std::u16string cases[] = {
      u"\\\\HO\x01ST\\share\\",
      u"\\\\..\\",
      u"\\\\" + std::u16string(300, u'h') + u"\\s\\",
      u"net\\\x7F",
      u"nfs://127.0.0.1/\x01:/x",
      u"smb://\x02@NOHOST/x",
      u"\\\\NOHOST\\share\\..\\..\\etc\\",
      u"elsewhere",
  };
  for (const std::u16string& path : cases) {
    Common::Error e;
    std::unique_ptr<rio_dir> d(SMBHandler::IsTreePath(path) ? SMBHandler::OpenTreePath(path, e)
                                                             : SmbNfs::OpenNetworkPath(path, e));
    EXPECT_FALSE(d) << Common::ToUtf8(path);
    EXPECT_TRUE(e.Code() == Common::kErrFileNotFound || e.Code() == Common::kErrFileOpen) << e.Code();
  }
  EXPECT_EQ(runs, 0);
  Mount::SetCommandHook(nullptr, nullptr);
}

class RoutingOverBothServers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string hosts;
    const std::string why = NetTest::UseBothServers(nfs_, smb_, hosts);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  NetTest::NfsServer* nfs_ = nullptr;
  NetTest::SmbServer* smb_ = nullptr;
};

TEST_F(RoutingOverBothServers, AHostListsItsSmbSharesThenItsExportsAndPathsFindTheirKinds) {
  Common::Error e;
  std::unique_ptr<i_dir::iterator> groups(SmbNfs::CreateWorkgroupIterator(e));
  auto names = List(groups.get());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "NFS");

  Network::BrowseNode* host = SmbNfs::ResolveHost(u"127.0.0.1", nullptr);
  ASSERT_NE(host, nullptr);
  EXPECT_FALSE(host->nfs);
  std::unique_ptr<i_dir::iterator> shares(SmbNfs::CreateShareIterator(host, e));
  ASSERT_TRUE(shares) << e.Code();
  std::vector<std::string> expected;
  std::istringstream in(smb_->List());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string n, t;
    w >> n >> t;
    if (line[0] == '\t' && (t == "Disk" || t == "IPC")) expected.push_back(n);
  }
  for (const std::string& x : nfs_->ShownExports()) expected.push_back(Display(x));
  EXPECT_EQ(List(shares.get()), expected);

  // The export and a folder inside it.
  const std::u16string exportShown = Common::ToUtf16(Display(nfs_->ExportPath()));
  struct Case {
    std::u16string path;
    uint32_t kind;
  };
  const Case cases[] = {
      {u"\\\\127.0.0.1\\" + exportShown + u"\\", 142},
      {u"\\\\127.0.0.1\\" + exportShown + u"\\sub\\", 132},
      {u"\\\\127.0.0.1\\pub\\", 142},
      {u"\\\\127.0.0.1\\", 141},
  };
  for (const Case& c : cases) {
    std::u16string share;
    Network::BrowseNode* found = nullptr;
    Network::BrowseNode* group = nullptr;
    uint32_t kind = 0;
    SmbNfs::ParsePath(c.path, share, found, kind, group);
    EXPECT_EQ(kind, c.kind) << Common::ToUtf8(c.path);
    if (c.kind != 141 && c.path.find(exportShown) != std::u16string::npos) {
      EXPECT_EQ(share, exportShown);
      ASSERT_NE(found, nullptr);
      EXPECT_TRUE(found->nfs);
    }
    if (SmbNfs::IsNfsWorkgroup(group)) delete group;
  }

  // The "NFS" workgroup lists the NFS hosts.
  std::unique_ptr<Network::BrowseNode> nfsGroup(SmbNfs::FindWorkgroup(u"NFS"));
  std::unique_ptr<i_dir::iterator> nfsHosts(SmbNfs::CreateHostIterator(nfsGroup.get(), e));
  const auto hosts = List(nfsHosts.get());
  EXPECT_EQ(hosts.size(), 1u);

  // A host that refuses its SMB list gives no list, exports or not.
  Network::NetworkBrowser().SetCredentials(host, {u"nobody", u"not-the-password"});
  Common::Error denied;
  std::unique_ptr<i_dir::iterator> none(SmbNfs::CreateShareIterator(host, denied));
  EXPECT_FALSE(none);
  EXPECT_EQ(denied.Code(), Common::kErrAccessDenied);
  Network::NetworkBrowser().SetCredentials(host, {u"", u""});
}

}  // namespace

namespace {

class CountingListener final : public SMBHandler::ChangeListener {
 public:
  void OnChange(i_dir&) override { ++notices; }
  std::atomic<int> notices{0};
};

TEST(SmbChangeNotices, ChangesWhileWorkgroupListsComeAndGoReachOnlyLiveOnes) {
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  auto churn = [&] {
    while (!stop) {
      CountingListener listener;
      SMBHandler::SMBWorkgroups list;
      list.EnableNotification(&listener);
      if (made++ % 2) list.RearmNotification();
    }
  };
  CountingListener steady;
  SMBHandler::SMBWorkgroups kept;
  kept.EnableNotification(&steady);
  std::thread a(churn), b(churn);
  int changes = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((changes < 200 || made.load() < 200) && std::chrono::steady_clock::now() < end) {
    SMBHandler::OnBrowserChange();
    kept.RearmNotification();
    ++changes;
  }
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(steady.notices.load(), changes);
  EXPECT_GE(made.load(), 200) << "the lists did not come and go within 10 s";
}

}  // namespace

namespace {

TEST(NetworkHostCommands, FailuresNameTheShareAndExitNonZeroWithoutShowingAPassword) {
  struct Case {
    const char* where;
    const char* named;
  };
  const Case cases[] = {
      {"smb://someone:s3cret-word@NOHOST/share", "smb://someone:***@NOHOST/share"},
      {"\\\\NOHOST\\share\\", "\\\\NOHOST\\share\\"},
      {"nfs://", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const auto r = TestSupport::RunProgram({"env", "HALLORN_MANIFEST=", "CORVANE_NFS_RESPONDERS=", "MESKIV_SMB_HOSTS=",
                                            CORVANE_TEST_HOST, "net-ls", c.where});
    if (!c.named) {
      EXPECT_EQ(r.status, 0);  // no server answers: an empty list
      EXPECT_EQ(r.out, "");
      continue;
    }
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("net-ls: ") + c.named + ": "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret-word"), std::string::npos) << r.err;
  }
}

}  // namespace
