// The SMB network through the virtual file system over a network tree of
// folders that records the credentials it is sent: the three forms of VFS,
// where the user reaches the tree, the URIs handed out (lower case, '/'
// only), the workgroup URI read back, the top of the network, and what
// other schemes and a password in a refused URI become.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "filecopy/posix/posix_dir.h"
#include "mount/drivetree/drive_tree_root.h"
#include "tests/support/process.h"
#include "vfs/addon/addon.h"
#include "vfs/addon/items.h"
#include "vfs/filtered_views.h"
#include "vfs/provider_registry.h"
#include "vfs/uri.h"
#include "vfs/vfs.h"

namespace SmbVfsTest {

using FileManagement::IteratorDelegate;

std::string Utf8(const char16_t* text) { return text ? Common::ToUtf8(text) : std::string("(null)"); }

struct Sent {
  std::string user, password, path;
};
std::vector<Sent> g_sent;
std::string g_network;  // the folder standing for the network

// Kinds by level: workgroups, hosts, shares, then what the folder has.
class LevelIterator : public IteratorDelegate {
 public:
  LevelIterator(i_dir::iterator* inner, int level, bool self) : IteratorDelegate(inner), level_(level), self_(self) {}
  uint32_t GetFileType() override {
    static const uint32_t kListed[] = {140, 141, 142};
    static const uint32_t kSelf[] = {146, 140, 141, 142};
    if (self_ && level_ < 4) return kSelf[level_];
    if (!self_ && level_ < 3) return kListed[level_];
    return IteratorDelegate::GetFileType();
  }

 private:
  int level_;
  bool self_;
};

// The login request a directory takes.
struct LoginRequest {
  uint32_t code;
  const char16_t* user;
  const char16_t* password;
  const char16_t* path;
};

// The folder's own spelling of a name, compared without case.
std::string CaseOf(const std::string& folder, const std::string& name) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string own = entry.path().filename().string();
    if (strcasecmp(own.c_str(), name.c_str()) == 0) return own;
  }
  return name;
}

class FakeNet : public posix_dir {
 public:
  FakeNet(const std::string& relative, int level)
      : posix_dir(g_network + relative), relative_(relative), level_(level) {
    for (char c : relative) shown_ += c == '/' ? u'\\' : static_cast<char16_t>(c);
    if (level_ >= 2) shown_ = u"\\" + shown_.substr(shown_.find(u'\\', 1)) + u"\\";
  }
  i_dir::iterator* CreateIterator() override {
    i_dir::iterator* inner = posix_dir::CreateIterator();
    return inner ? new LevelIterator(inner, level_, false) : nullptr;
  }
  i_dir::iterator* GetSelfIterator() override {
    i_dir::iterator* inner = posix_dir::GetSelfIterator();
    return inner ? new LevelIterator(inner, level_, true) : nullptr;
  }
  const char16_t* GetPath() override { return level_ == 0 ? nullptr : shown_.c_str(); }
  char16_t GetSeparator() override { return u'\\'; }
  rio_dir* OpenDirectory(const char16_t* name) override {
    const std::string asked = Common::ToUtf8(name ? name : u"");
    if (asked == ".") return new FakeNet(relative_, level_);
    if (asked == "..") return new FakeNet(relative_.substr(0, relative_.rfind('/')), level_ ? level_ - 1 : 0);
    // Network names are compared without case.
    std::string relative = relative_ + "/" + CaseOf(g_network + relative_, asked);
    int level = level_ + 1;
    // "\\HOST\SHARE\...": below the workgroup that has the host.
    if (asked.compare(0, 2, "\\\\") == 0) {
      relative = "/WorkGroup1";
      level = 1;
      std::string part;
      for (size_t i = 2; i <= asked.size(); ++i) {
        if (i == asked.size() || asked[i] == '\\' || asked[i] == '/') {
          if (!part.empty()) relative += "/" + CaseOf(g_network + relative, part), ++level;
          part.clear();
        } else {
          part += asked[i];
        }
      }
    }
    struct stat st;
    if (stat((g_network + relative).c_str(), &st) != 0) {
      ReplaceError(Common::FileError(0, Common::kErrFileNotFound));
      return nullptr;
    }
    return new FakeNet(relative, level);
  }
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override {
    auto* inner = const_cast<i_dir::iterator*>(FileManagement::InnerIterator(entry));
    return OpenDirectory(inner->GetName());
  }
  void Control(void* request) override {
    auto* login = static_cast<LoginRequest*>(request);
    if (login->code != ControlCode('S', 'P', 'W', 'D')) return posix_dir::Control(request);
    g_sent.push_back({Utf8(login->user), Utf8(login->password), login->path ? Utf8(login->path) : ""});
  }

 private:
  std::string relative_;
  std::u16string shown_;
  int level_;
};

class FakeTreeRoot : public posix_dir {
 public:
  FakeTreeRoot() : posix_dir(g_network) {}
  rio_dir* OpenSpecialDirectory(int32_t selector) override {
    if (selector == 139) return new FakeNet("", 0);
    return posix_dir::OpenSpecialDirectory(selector);
  }
};

class Credentials : public FileManagement::Addon::CredentialsSource {
 public:
  explicit Credentials(const std::u16string& user) : user_(user) {}
  FileManagement::LoginCredentials GetCredentials(const std::u16string&) override {
    ++asked;
    return {user_, u"Secret-1"};
  }
  int asked = 0;

 private:
  std::u16string user_;
};

template <class Call>
Common::Error ErrorOf(Call call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

class SmbVfs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TestSupport::TempDir("corvane-smbvfs");
    g_network = folder_->Path();
    for (const char* d : {"/WorkGroup1", "/WorkGroup1/Host-A", "/WorkGroup1/Host-A/PUB", "/WorkGroup1/Host-A/PUB/Sub",
                          "/Other"})
      mkdir((g_network + d).c_str(), 0755);
    std::ofstream(g_network + "/WorkGroup1/Host-A/PUB/X.TXT") << "x";
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    SetDriveLetterTreeOpener([](bool) -> rio_dir* { return new FakeTreeRoot; });
    g_sent.clear();
  }
  void TearDown() override { SetDriveLetterTreeOpener(nullptr); }
  static std::vector<std::string> Listing(i_dir& dir) {
    std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
    std::vector<std::string> out;
    for (; it && !it->HasError(); it->Next()) out.push_back(Utf8(it->GetName()));
    std::sort(out.begin(), out.end());
    return out;
  }
  static TestSupport::TempDir* folder_;
};
TestSupport::TempDir* SmbVfs::folder_ = nullptr;

TEST_F(SmbVfs, TheUserReachesTheTreeOnlyForHostAndShareForms) {
  struct Row {
    std::u16string provider, location;
    std::u16string user;
    uint32_t access;                  // of the host's access check
    std::vector<std::string> listed;  // the root's entries
    int sent;                         // login requests the tree took
  };
  const Row rows[] = {
      {u"avfs:/smb", u"avfs:/smb", u"joe", 0, {"Other", "WorkGroup1"}, 0},
      {u"avfs:/smb", u"avfs:/smb?smb:/", u"joe", 0, {"Other", "WorkGroup1"}, 0},
      {u"avfs:/smb", u"avfs:/smb?smb:/%23WorkGroup1", u"joe", 0, {"Host-A"}, 0},
      {u"avfs:/smb", u"smb://Host-A/", u"joe", 0, {"PUB"}, 1},
      {u"avfs:/smb", u"smb://Host-A/PUB/", u"joe", 0, {"Sub", "X.TXT"}, 1},
      {u"avfs:/smb", u"smb://Host-A/PUB/", u"", Common::kErrAccessDenied, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Common::ToUtf8(row.location) + " user " + Common::ToUtf8(row.user));
    g_sent.clear();
    std::unique_ptr<FileManagement::VFS> vfs = FileManagement::OpenVfs(row.provider, row.location);
    Credentials credentials(row.user);
    const Common::Error access = ErrorOf([&] { FileManagement::Addon::EnsureVfsAccess(*vfs, credentials); });
    EXPECT_EQ(access.Code(), row.access);
    if (access.Failed()) continue;
    std::unique_ptr<i_dir> root(vfs->OpenRoot());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Listing(*root), row.listed);
    ASSERT_EQ(static_cast<int>(g_sent.size()), row.sent);
    if (row.sent) {
      EXPECT_EQ(g_sent[0].user, "joe");
      EXPECT_EQ(g_sent[0].password, "Secret-1");
    }
  }
}

TEST_F(SmbVfs, UrisAreLowerCaseWithSlashesAndAWorkgroupReadsBack) {
  std::unique_ptr<FileManagement::VFS> network = FileManagement::OpenVfs(u"avfs:/smb", u"avfs:/smb");
  std::unique_ptr<i_dir> top(network->OpenRoot());
  EXPECT_EQ(Common::ToUtf8(network->MakeUri(top.get())), "avfs:/smb");
  std::unique_ptr<i_dir::iterator> group(top->CreateIterator());
  while (group && !group->HasError() && Utf8(group->GetName()) != "WorkGroup1") group->Next();
  ASSERT_TRUE(group && !group->HasError());
  const std::u16string groupUri = network->GetUri(group.get());
  EXPECT_EQ(Common::ToUtf8(groupUri), "avfs:/smb?smb:/%23workgroup1");

  // The workgroup's URI opens a VFS of that workgroup again; its entries'
  // URIs and its own keep to lower case and '/'.
  std::unique_ptr<FileManagement::VFS> again = FileManagement::OpenVfs(u"avfs:/smb", groupUri);
  std::unique_ptr<i_dir> groupRoot(again->OpenRoot());
  EXPECT_EQ(Listing(*groupRoot), std::vector<std::string>{"Host-A"});
  EXPECT_EQ(Common::ToUtf8(again->MakeUri(groupRoot.get())), Common::ToUtf8(groupUri));
  std::unique_ptr<i_dir::iterator> host(groupRoot->CreateIterator());
  ASSERT_TRUE(host && !host->HasError());
  const std::string hostUri = Common::ToUtf8(again->GetUri(host.get()));
  EXPECT_EQ(hostUri, "avfs:/smb?//host-a/");

  std::unique_ptr<FileManagement::VFS> share = FileManagement::OpenVfs(u"avfs:/smb", u"smb://Host-A/PUB/");
  std::unique_ptr<i_dir> shareRoot(share->OpenRoot());
  EXPECT_EQ(shareRoot->GetFileType(), 132u) << "a share's drive kind";
  std::vector<std::string> uris;
  std::unique_ptr<i_dir::iterator> it(shareRoot->CreateIterator());
  for (; it && !it->HasError(); it->Next()) uris.push_back(Common::ToUtf8(share->GetUri(it.get())));
  uris.push_back(Common::ToUtf8(share->GetPrefix()));
  uris.push_back(Common::ToUtf8(share->MakeUri(shareRoot.get())));
  ASSERT_EQ(uris.size(), 4u);
  for (const std::string& uri : uris) {
    EXPECT_EQ(uri.find('\\'), std::string::npos) << uri;
    for (char c : uri) EXPECT_FALSE(c >= 'A' && c <= 'Z') << uri;
  }
  FileManagement::PropertyList properties;
  share->FillProperties(properties);
  ASSERT_EQ(properties.Items().size(), 2u);
  EXPECT_EQ(Common::ToUtf8(properties.Items()[0].first), "net");
  EXPECT_EQ(Common::ToUtf8(properties.Items()[1].first), "browsable");
}

TEST_F(SmbVfs, TheTopOfTheNetworkStaysTheTop) {
  std::unique_ptr<FileManagement::VFS> network = FileManagement::OpenVfs(u"avfs:/smb", u"avfs:/smb");
  std::unique_ptr<i_dir> top(network->OpenRoot());
  for (const char16_t* name : {u".", u".."}) {
    std::unique_ptr<i_dir> again(top->OpenDirectory(name));
    ASSERT_NE(again, nullptr) << Utf8(name);
    EXPECT_EQ(Listing(*again), (std::vector<std::string>{"Other", "WorkGroup1"})) << Utf8(name);
  }
  // From a workgroup, ".." goes up to the network's top.
  std::unique_ptr<FileManagement::VFS> group = FileManagement::OpenVfs(u"avfs:/smb", u"avfs:/smb?smb:/%23WorkGroup1");
  std::unique_ptr<i_dir> groupRoot(group->OpenRoot());
  std::unique_ptr<i_dir> up(groupRoot->OpenDirectory(u".."));
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(Listing(*up), (std::vector<std::string>{"Other", "WorkGroup1"}));
}

TEST_F(SmbVfs, OtherSchemesAreRefusedWithoutThePassword) {
  struct Row {
    std::u16string provider, uri;
    std::string traced;  // the "uri" parameter; empty: the VFS opens
  };
  const Row rows[] = {
      {u"avfs:/smb", u"ftp://joe:secret@Host-A/PUB", "ftp://joe@Host-A/PUB"},
      {u"avfs:/smb", u"file:///tmp", "file:///tmp"},
      {u"avfs:/smb", u"file://Host-A/PUB/", ""},
      {u"avfs:/ndas", u"smb://joe:secret@Host-A/PUB", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Common::ToUtf8(row.uri));
    const Common::Error e = ErrorOf([&] { FileManagement::OpenVfs(row.provider, row.uri); });
    if (row.traced.empty() && row.provider == u"avfs:/smb") {
      EXPECT_FALSE(e.Failed()) << e.Code();
      continue;
    }
    ASSERT_TRUE(e.Failed());
    EXPECT_EQ(e.Code(), Common::kErrFileOpen);
    const char16_t* param = e.GetWideStringParam("uri");
    if (row.traced.empty()) {
      EXPECT_EQ(param, nullptr) << "the NDAS error carries no URI";
      continue;
    }
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(Utf8(param), row.traced);
    EXPECT_EQ(Common::ToUtf8(e.Text()), "Failed to get the Root directory.");
  }
}

}  // namespace SmbVfsTest
