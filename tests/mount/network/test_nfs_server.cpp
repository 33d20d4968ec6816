// The NFS browser and tree against nfs-ganesha behind rpcbind on the
// loopback: export lists as showmount gives them, the URI forms, one mount
// object per export, mounts over a scripted mount program, and the user's
// path through the host program.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "common/file.h"
#include "common/text.h"
#include "mount/linux/command_runner.h"
#include "mount/network/nfs_browser.h"
#include "mount/network/nfs_tree.h"
#include "mount/network/share_routing.h"
#include "tests/mount/network/net_servers.h"

namespace {

void FeedLoopback(std::vector<std::string>& addresses) { addresses = {"127.0.0.1"}; }

std::mutex g_runsMutex;
std::vector<std::vector<std::string>> g_runs;
int RecordMounts(const std::vector<std::string>& argv, void*) {
  std::lock_guard<std::mutex> lock(g_runsMutex);
  g_runs.push_back(argv);
  return 0;
}
size_t CountRuns(const char* program) {
  std::lock_guard<std::mutex> lock(g_runsMutex);
  size_t n = 0;
  for (const auto& r : g_runs) n += !r.empty() && r[0] == program;
  return n;
}


// One server for the suite: the browser keeps every host and export it
// learnt for the process's life, so a second server at the same address
// would not be seen.
class NfsAgainstGanesha : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NfsDetails::SetRespondersForTesting(FeedLoopback);
    NfsDetails::ClearCachesForTesting();
    shared_ = &NetTest::SharedNfsServer(*why_);
  }
  void SetUp() override {
    if (!why_->empty()) GTEST_SKIP() << "no NFS server here: " << *why_;
  }
  static NetTest::NfsServer* shared_;
  static std::string* why_;
  NetTest::NfsServer& server = *shared_;
};
NetTest::NfsServer* NfsAgainstGanesha::shared_ = nullptr;
std::string* NfsAgainstGanesha::why_ = new std::string;

TEST_F(NfsAgainstGanesha, TheExportListAndTheHostNameAreThoseOfShowmountAndGetent) {
  auto& browser = NfsDetails::NfsBrowser::Instance();
  Network::BrowseNode* host = nullptr;
  ASSERT_FALSE(browser.GetHostByName(u"127.0.0.1", host, false).Failed());
  ASSERT_NE(host, nullptr);
  std::vector<std::u16string> exports;
  ASSERT_FALSE(browser.GetNfsSharesByHost(host, exports).Failed());
  std::vector<std::string> ours;
  for (const auto& e : exports) ours.push_back(Common::ToUtf8(e));
  EXPECT_EQ(ours, server.ShownExports());

  std::u16string name;
  ASSERT_FALSE(browser.GetName(host, name).Failed());
  const auto getent = TestSupport::RunProgram({"getent", "hosts", "127.0.0.1"});
  std::istringstream in(getent.out);
  std::string address, reverse;
  in >> address >> reverse;
  const auto forward = TestSupport::RunProgram({"getent", "ahostsv4", reverse});
  const bool verified = !reverse.empty() && forward.out.rfind("127.0.0.1", 0) == 0;
  EXPECT_EQ(Common::ToUtf8(name), verified ? reverse : std::string("127.0.0.1"));

  // Known now: by address again it is the same host, asked of nobody.
  Network::BrowseNode* again = nullptr;
  ASSERT_FALSE(browser.GetHostByName(u"127.0.0.1", again, true).Failed());
  EXPECT_EQ(again, host);
  // The hosts' list waits for the search, which the seam fed the loopback.
  Common::Error e;
  std::unique_ptr<Network::ShareBrowser::Iterator> hosts(browser.HostIterator(nullptr, e));
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->Current(), host);
}

TEST_F(NfsAgainstGanesha, UriFormsNameTheSameExportAndOneMountObjectServesThemAll) {
  g_runs.clear();
  Mount::SetCommandHook(RecordMounts, nullptr);
  const std::string exportPath = server.ExportPath();
  const std::u16string withSlash = Common::ToUtf16("nfs://127.0.0.1" + exportPath);
  const std::u16string without = Common::ToUtf16("nfs://127.0.0.1/" + exportPath.substr(1));
  const size_t objectsBefore = NFSHandler::ExportObjectCount();
  struct Case {
    const char* name;
    std::u16string uri;
  };
  const Case roots[] = {
      {"the export as the server names it", withSlash},
      {"the export without its leading '/' (the host's '/' stands for it)", Common::ToUtf16("nfs:///127.0.0.1/" + exportPath.substr(1))},
      {"with ':' and nothing after it", withSlash + u":"},
      {"with ':/'", withSlash + u":/"},
      {"with a part and '..'", withSlash + u":/sub/.."},
  };
  std::string rootPath;
  for (const Case& c : roots) {
    SCOPED_TRACE(c.name);
    Common::Error error;
    std::unique_ptr<rio_dir> dir(NFSHandler::OpenUri(c.uri, error));
    ASSERT_TRUE(dir) << error.Code();
    const std::string path = Common::ToUtf8(dir->GetPath());
    EXPECT_EQ(path.substr(path.size() - 2), ":/");
    if (rootPath.empty()) rootPath = path;
    EXPECT_EQ(path, rootPath);
    // The export root's own path opens it again.
    std::unique_ptr<rio_dir> again(NFSHandler::OpenUri(Common::ToUtf16(path), error));
    ASSERT_TRUE(again);
    EXPECT_EQ(Common::ToUtf8(again->GetPath()), rootPath);
    // A no-cache directory: the export's files go uncached.
    uint32_t ncdr = ControlCode('N', 'C', 'D', 'R');
    dir->Control(&ncdr);
    EXPECT_FALSE(dir->HasError());
  }
  EXPECT_EQ(NFSHandler::ExportObjectCount(), objectsBefore + 1);
  EXPECT_EQ(CountRuns("/bin/mount"), 0u) << "opening a root mounts nothing";

  // Inside the export the scripted mount leaves the folder empty: the
  // missing part is the mount layer's "not found", after one mount.
  Common::Error error;
  std::unique_ptr<rio_dir> sub(NFSHandler::OpenUri(without + u":/sub", error));
  EXPECT_FALSE(sub);
  EXPECT_EQ(error.Code(), Common::kErrFileNotFound);
  std::unique_ptr<rio_dir> sub2(NFSHandler::OpenUri(without + u":/sub", error));
  EXPECT_FALSE(sub2);
  ASSERT_EQ(CountRuns("/bin/mount"), 1u);
  {
    std::lock_guard<std::mutex> lock(g_runsMutex);
    const auto& m = g_runs.front();
    EXPECT_EQ(m[3], "127.0.0.1:" + exportPath);
    EXPECT_EQ(m[6], "nolock,tcp,soft,nosuid,nodev");
  }
  // Once nobody uses it, the idle watcher unmounts it: one command.
  EXPECT_TRUE(NetTest::WaitUntil([] { return CountRuns("/bin/umount") >= 1; }, std::chrono::seconds(10)))
      << "not unmounted within 10 s";
  EXPECT_EQ(CountRuns("/bin/umount"), 1u);
  Mount::SetCommandHook(nullptr, nullptr);
}

TEST_F(NfsAgainstGanesha, TwoThreadsOpeningOneExportShareOneMountObject) {
  const size_t before = NFSHandler::ExportObjectCount();
  // The second export, opened by nobody before; its path holds a blank.
  const std::u16string uri = Common::ToUtf16("nfs://127.0.0.1" + server.ExtraExport(0) + ":/");
  std::atomic<int> opened{0};
  auto open = [&] {
    for (int i = 0; i < 20; ++i) {
      Common::Error e;
      std::unique_ptr<rio_dir> d(NFSHandler::OpenUri(uri, e));
      opened += d != nullptr;
    }
  };
  std::thread a(open), b(open);
  a.join();
  b.join();
  EXPECT_EQ(opened.load(), 40);
  EXPECT_EQ(NFSHandler::ExportObjectCount(), before + 1);
}

TEST_F(NfsAgainstGanesha, TheHostProgramListsTheExportsAsShowmountDoes) {
  int status = 0;
  const std::string out =
      NetTest::RunHost({"net-ls", "nfs://127.0.0.1"}, {"CORVANE_NFS_RESPONDERS=", "MESKIV_SMB_HOSTS="}, status);
  ASSERT_EQ(status, 0);
  std::string expected;
  for (const std::string& e : server.ShownExports()) expected += e + "\n";
  EXPECT_EQ(out, expected);
  // The drive tree's form: the exports in display form under the host.
  const std::string branch =
      NetTest::RunHost({"net-ls", "\\\\127.0.0.1\\"}, {"CORVANE_NFS_RESPONDERS=", "MESKIV_SMB_HOSTS="}, status);
  ASSERT_EQ(status, 0);
  std::string shown;
  for (const std::string& e : server.ShownExports()) {
    std::string d = e.substr(1);
    for (char& c : d)
      if (c == '/') c = '\\';
    shown += d + "\n";
  }
  EXPECT_EQ(branch, shown);
  // A real mount needs the kernel's nfs.
  std::ifstream fs("/proc/filesystems");
  const std::string kinds((std::istreambuf_iterator<char>(fs)), std::istreambuf_iterator<char>());
  if (kinds.find("\tnfs\n") == std::string::npos)
    GTEST_SKIP() << "the kernel here has no nfs file system: the mounted export is not read";
  const std::string listed = NetTest::RunHost({"net-ls", "nfs://127.0.0.1" + server.ExportPath() + ":/sub"},
                                         {"CORVANE_NFS_RESPONDERS="}, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(listed, "x.txt\n");
}

}  // namespace
