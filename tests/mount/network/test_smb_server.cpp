// The SMB tree over the host-services stand-in against smbd on the
// loopback: share lists as smbclient gives them, the URI forms, the
// credentials with their hosts, the mount objects and their directories,
// and the user's path through the host program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/file.h"
#include "common/text.h"
#include "hostlibs/meskiv/meskiv.h"
#include "mount/network/share_routing.h"
#include "mount/network/smb_mounts.h"
#include "mount/network/smb_tree.h"
#include "tests/mount/network/net_servers.h"

namespace {

using SMBHandler::SetPasswordRequest;

const std::string kLongHost(40, 'L');

std::unique_ptr<rio_dir> Open(const std::string& uri, uint32_t& code) {
  Common::Error e;
  std::unique_ptr<rio_dir> d(SMBHandler::OpenUri(Common::ToUtf16(uri), e));
  code = e.Code();
  return d;
}

class Listener final : public SMBHandler::ChangeListener {
 public:
  void OnChange(i_dir& fresh) override {
    ++notices;
    EXPECT_EQ(std::u16string(fresh.GetPath()), u"smb://");
  }
  int notices = 0;
};

class SmbAgainstSmbd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = &NetTest::SharedSmbServer(*why_);
    if (!why_->empty()) return;
    hosts_ = new std::string("WORKGROUP=127.0.0.1:" + std::to_string(shared_->Port()) +
                             ",OTHERS=lowhost:1,OTHERS=" + kLongHost + ":1");
    MeskivAddSmbHosts(hosts_->c_str());
    // A mount program that only writes down what it was given and what
    // the credentials file held.
    record_ = new std::string(shared_->Root() + "/mounts.txt");
    const std::string script = shared_->Root() + "/mount.cifs";
    std::ofstream(script) << "#!/bin/sh\n"
                             "cred=$(echo \"$4\" | sed 's/.*credentials=//')\n"
                             "{ echo \"ARGS $*\"; env | sed 's/^/ENV /'; echo \"MODE $(stat -c %a \"$cred\")\"; "
                             "sed 's/^/FILE /' \"$cred\"; } >> " << *record_ << "\n";
    chmod(script.c_str(), 0755);
    const std::string umount = shared_->Root() + "/umount";
    std::ofstream(umount) << "#!/bin/sh\necho \"UMOUNT $*\" >> " << *record_ << "\n";
    chmod(umount.c_str(), 0755);
    setenv("MESKIV_MOUNT_CIFS", script.c_str(), 1);
    setenv("MESKIV_UMOUNT", umount.c_str(), 1);
  }
  static void TearDownTestSuite() {
    SMBHandler::DestroyMounts();
  }
  void SetUp() override {
    if (!why_->empty()) GTEST_SKIP() << "no SMB server here: " << *why_;
  }
  static std::string Record() {
    std::ifstream in(*record_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static NetTest::SmbServer* shared_;
  static std::string* why_;
  static std::string* hosts_;
  static std::string* record_;
  NetTest::SmbServer& server = *shared_;
};
NetTest::SmbServer* SmbAgainstSmbd::shared_ = nullptr;
std::string* SmbAgainstSmbd::why_ = new std::string;
std::string* SmbAgainstSmbd::hosts_ = nullptr;
std::string* SmbAgainstSmbd::record_ = nullptr;

TEST_F(SmbAgainstSmbd, ShareListsAndCommentsAreThoseOfSmbclient) {
  const auto expected = NetTest::SmbclientShares(server.List());
  ASSERT_FALSE(expected.empty());
  uint32_t code = 0;
  auto shares = Open("smb://127.0.0.1", code);
  ASSERT_TRUE(shares) << code;
  std::vector<std::pair<std::string, std::string>> ours;
  std::unique_ptr<i_dir::iterator> it(shares->CreateIterator());
  ASSERT_TRUE(it);
  auto& browser = Network::NetworkBrowser();
  for (; !it->HasError(); it->Next()) {
    const char16_t* name = it->GetName();
    ASSERT_TRUE(name);
    EXPECT_EQ(it->GetFileType(), 142u);
    Common::Error e;
    Network::BrowseNode* node = browser.FindShare(static_cast<SMBHandler::SMBShares*>(shares.get())->Host(), name, e);
    std::u16string comment;
    browser.GetShareLabel(node, comment);
    ours.emplace_back(Common::ToUtf8(name), Common::ToUtf8(comment));
  }
  EXPECT_EQ(it->LastError().Code(), Common::kErrFileEnd);
  EXPECT_EQ(ours, expected);

  // The user's path, both forms.
  std::string names;
  for (const auto& s : expected) names += s.first + "\n";
  int status = 0;
  EXPECT_EQ(NetTest::RunHost({"net-ls", "smb://127.0.0.1"}, {"MESKIV_SMB_HOSTS=" + *hosts_}, status), names);
  EXPECT_EQ(status, 0);
  // The drive tree's form: the SMB shares first (exports follow where the
  // same host serves NFS).
  const std::string branch = NetTest::RunHost({"net-ls", "\\\\127.0.0.1\\"}, {"MESKIV_SMB_HOSTS=" + *hosts_}, status);
  EXPECT_EQ(branch.substr(0, names.size()), names);
  EXPECT_EQ(status, 0);
  // "net" lists the workgroups and then "NFS".
  EXPECT_EQ(NetTest::RunHost({"net-ls", "net"}, {"MESKIV_SMB_HOSTS=" + *hosts_}, status), "WORKGROUP\nOTHERS\nNFS\n");
  EXPECT_EQ(NetTest::RunHost({"net-ls", "net"}, {"MESKIV_SMB_HOSTS="}, status), "NFS\n");
}

TEST_F(SmbAgainstSmbd, UriFormsAndNamesAsTheTreeReadsThem) {
  auto& browser = Network::NetworkBrowser();
  struct Case {
    const char* uri;
    uint32_t code;        // 0: opens
    const char16_t* path; // null: no path
  };
  const Case cases[] = {
      {"smb://", 0, u"smb://"},
      {"smb:////", 0, u"smb://"},
      {"smb://lowhost", 0, u"smb://LOWHOST/"},
      {"smb://someone@lowhost", 0, u"smb://LOWHOST/"},
      {"smb://u:p@NOHOST/", Common::kErrFileNotFound, nullptr},
      {"smb://NOHOST", Common::kErrFileNotFound, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    uint32_t code = 0;
    auto d = Open(c.uri, code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(d != nullptr, c.code == 0);
    if (d && c.path) {
      EXPECT_EQ(std::u16string(d->GetPath()), c.path);
    }
  }
  // A user without ':' is stored with an empty password, for its host.
  Network::BrowseNode* low = browser.ResolveHost(u"LOWHOST", nullptr);
  Network::Credentials c;
  ASSERT_TRUE(browser.GetCredentials(low, c));
  EXPECT_EQ(c.user, u"someone");
  EXPECT_EQ(c.password, u"");
  // The credentials given with an unknown host went nowhere.
  EXPECT_FALSE(browser.GetDefaultCredentials(c));
  Network::BrowseNode* loop = browser.ResolveHost(u"127.0.0.1", nullptr);
  EXPECT_FALSE(browser.GetCredentials(loop, c) && c.password == u"p");

  // ".", ".." and names with '/' at each level.
  uint32_t code = 0;
  auto shares = Open("smb://lowhost", code);
  ASSERT_TRUE(shares);
  std::unique_ptr<rio_dir> same(shares->OpenDirectory(u"."));
  ASSERT_TRUE(same);
  EXPECT_EQ(std::u16string(same->GetPath()), u"smb://LOWHOST/");
  std::unique_ptr<rio_dir> hosts(shares->OpenDirectory(u".."));
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->GetPath(), nullptr);
  EXPECT_EQ(static_cast<Network::ronly_dir*>(hosts.get())->GetFileType(), Network::kKindWorkgroup);
  std::unique_ptr<rio_dir> slash(hosts->OpenDirectory(u"lowhost/x"));
  EXPECT_FALSE(slash);
  EXPECT_EQ(hosts->LastError().Code(), Common::kErrFileNotFound);
  hosts->EnableNotification(nullptr);
  EXPECT_EQ(hosts->LastError().Code(), Common::kErrNotSupported);
  std::unique_ptr<rio_dir> groups(hosts->OpenDirectory(u".."));
  ASSERT_TRUE(groups);
  EXPECT_EQ(std::u16string(groups->GetPath()), u"smb://");

  // Names compare without regard to case; a longer one sorts after.
  Network::NameIdentifier a(u"Share"), b(u"sHARE"), longer(u"SHARES");
  EXPECT_EQ(groups->CompareNames(&a, &b), 0);
  EXPECT_LT(groups->CompareNames(&a, &longer), 0);

  // The host's label in a 32-unit buffer: 31 units and the end.
  auto longHost = Open("smb://" + kLongHost, code);
  ASSERT_TRUE(longHost);
  char16_t label[32];
  std::fill(std::begin(label), std::end(label), u'#');
  longHost->GetVolumeLabel(label, 32);
  EXPECT_EQ(std::u16string(label), std::u16string(31, u'L'));
  char16_t untouched[2] = {u'#', u'#'};
  longHost->GetVolumeLabel(untouched, 0);
  EXPECT_EQ(untouched[0], u'#');
}

TEST_F(SmbAgainstSmbd, ARegistrationGivesOneNoticeUntilItIsArmedAgain) {
  // The list holds a reference on its listener: the listener outlives it.
  Listener listener;
  SMBHandler::SMBWorkgroups list;
  list.EnableNotification(&listener);
  list.EnableNotification(&listener);
  SMBHandler::OnBrowserChange();
  EXPECT_EQ(listener.notices, 1);
  SMBHandler::OnBrowserChange();
  EXPECT_EQ(listener.notices, 1);
  list.RearmNotification();
  SMBHandler::OnBrowserChange();
  EXPECT_EQ(listener.notices, 2);
  {
    // A list that goes before the notice is not told.
    Listener other;
    SMBHandler::SMBWorkgroups gone;
    gone.EnableNotification(&other);
  }
  SMBHandler::OnBrowserChange();
}

TEST_F(SmbAgainstSmbd, PasswordsOpenTheUserShareAndReachOnlyTheirHostAndTheMountProgramByFile) {
  uint32_t code = 0;
  auto shares = Open("smb://127.0.0.1", code);
  ASSERT_TRUE(shares);
  SetPasswordRequest wrong{ControlCode('S', 'P', 'W', 'D'), u"nobody", u"wrong-one", u"smb://127.0.0.1/mine"};
  shares->Control(&wrong);
  ASSERT_FALSE(shares->HasError());
  std::unique_ptr<rio_dir> refused(shares->OpenDirectory(u"mine"));
  EXPECT_FALSE(refused) << "a wrong password still listed the shares";
  EXPECT_TRUE(shares->TakeError().Failed());
  const std::u16string password = Common::ToUtf16(NetTest::kNobodyPassword);
  SetPasswordRequest right{ControlCode('S', 'P', 'W', 'D'), u"nobody", password.c_str(), u"smb://127.0.0.1/mine"};
  shares->Control(&right);
  std::unique_ptr<rio_dir> mine(shares->OpenDirectory(u"mine"));
  ASSERT_TRUE(mine) << shares->LastError().Code();
  EXPECT_EQ(std::u16string(mine->GetPath()), u"smb://127.0.0.1/mine/");
  // Without a password nothing is stored: the host keeps its login.
  SetPasswordRequest nullPassword{ControlCode('S', 'P', 'W', 'D'), u"x", nullptr, nullptr};
  shares->Control(&nullPassword);
  EXPECT_FALSE(shares->TakeError().Failed());
  Network::Credentials kept;
  ASSERT_TRUE(Network::NetworkBrowser().GetCredentials(static_cast<SMBHandler::SMBShares*>(shares.get())->Host(), kept));
  EXPECT_EQ(kept.user, u"nobody");
  // Through the workgroups, the share after the host is checked with them;
  // a host nobody knows gets none.
  SMBHandler::SMBWorkgroups groups;
  SetPasswordRequest checked{ControlCode('S', 'P', 'W', 'D'), u"nobody", password.c_str(), u"smb://127.0.0.1/mine"};
  groups.Control(&checked);
  EXPECT_FALSE(groups.TakeError().Failed());
  SetPasswordRequest stranger{ControlCode('S', 'P', 'W', 'D'), u"u", u"p", u"smb://NOHOST/x"};
  groups.Control(&stranger);
  EXPECT_EQ(groups.TakeError().Code(), Common::kErrNotSupported);
  EXPECT_FALSE(Network::NetworkBrowser().GetDefaultCredentials(kept) && kept.password == u"p");

  // "LGNI": the host's own login, in one UTF-8 block.
  SMBHandler::LoginInfoRequest login{};
  login.code = ControlCode('L', 'G', 'N', 'I');
  mine->Control(&login);
  ASSERT_FALSE(mine->HasError());
  ASSERT_NE(login.block, nullptr);
  EXPECT_STREQ(login.scheme, "file");
  EXPECT_STREQ(login.host, "127.0.0.1");
  EXPECT_STREQ(login.user, "nobody");
  EXPECT_STREQ(login.password, NetTest::kNobodyPassword);
  EXPECT_EQ(login.host, login.block);
  delete[] login.block;

  // Two opens, one mount object; the inner path never climbs out.
  auto* root = static_cast<Network::ShareDir*>(mine.get());
  std::unique_ptr<rio_dir> again(shares->OpenDirectory(u"mine/"));
  ASSERT_TRUE(again);
  EXPECT_EQ(static_cast<Network::ShareDir*>(again.get())->Mountable(), root->Mountable());
  const std::string point = root->Mountable()->GetMountPoint();
  auto clamped = Open("smb://127.0.0.1/mine/../../etc", code);
  ASSERT_TRUE(clamped) << code;
  // The host's "/etc" is out of reach: what is named is the share's own.
  EXPECT_EQ(static_cast<posix_dir*>(clamped.get())->NativePath(), point + "/etc");
  auto vanished = Open("smb://127.0.0.1/mine/a/..", code);
  ASSERT_TRUE(vanished);
  EXPECT_EQ(static_cast<posix_dir*>(vanished.get())->NativePath(), point);
  uint32_t ncdr = ControlCode('N', 'C', 'D', 'R');
  mine->Control(&ncdr);
  EXPECT_FALSE(mine->HasError());

  // The first use mounts, through a credentials file of this user alone.
  std::unique_ptr<i_dir::iterator> listing(mine->CreateIterator());
  const std::string record = Record();
  EXPECT_NE(record.find("ARGS //127.0.0.1/mine " + point + " -o port=" + std::to_string(server.Port()) +
                        ",credentials=/tmp/.meskiv_cred_"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("MODE 600"), std::string::npos) << record;
  EXPECT_NE(record.find("FILE password=" + std::string(NetTest::kNobodyPassword)), std::string::npos);
  std::istringstream lines(record);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("FILE ", 0) != 0) {
      EXPECT_EQ(line.find(NetTest::kNobodyPassword), std::string::npos) << "the password in: " << line;
    }
  const size_t cred = record.find("credentials=");
  const std::string file = record.substr(cred + 12, record.find('\n', cred) - cred - 12);
  struct stat st {};
  EXPECT_NE(lstat(file.c_str(), &st), 0) << "the credentials file stayed: " << file;

  // An empty NOCIFSDIRECTIO turns uncached access off for new mounts.
  setenv("NOCIFSDIRECTIO", "", 1);
  auto pub = Open("smb://127.0.0.1/pub", code);
  unsetenv("NOCIFSDIRECTIO");
  ASSERT_TRUE(pub);
  pub->Control(&ncdr);
  EXPECT_EQ(pub->TakeError().Code(), Common::kErrNotSupported);

  // Unload unmounts what is mounted.
  listing.reset();
  mine.reset();
  again.reset();
  SMBHandler::DestroyMounts();
  EXPECT_NE(Record().find("UMOUNT " + point), std::string::npos);

  std::ifstream fs("/proc/filesystems");
  const std::string kinds((std::istreambuf_iterator<char>(fs)), std::istreambuf_iterator<char>());
  if (kinds.find("\tcifs\n") == std::string::npos && kinds.find("\tsmb3\n") == std::string::npos)
    GTEST_SKIP() << "the kernel here has no cifs file system: a mounted share's file is not read";
}

TEST_F(SmbAgainstSmbd, LoginInformationOfAHostWithOnlyDefaultCredentialsIsNone) {
  auto& browser = Network::NetworkBrowser();
  browser.SetDefaultCredentials({u"guest", u""});
  uint32_t code = 0;
  auto pub = Open("smb://" + kLongHost, code);
  ASSERT_TRUE(pub);
  SMBHandler::LoginInfoRequest login{};
  EXPECT_FALSE(SMBHandler::AnswerLoginInfo(&login, static_cast<SMBHandler::SMBShares*>(pub.get())->Host()));
  EXPECT_EQ(login.block, nullptr);
}

}  // namespace
