// The host-services SMB browser seen through the share-browser interface:
// each of its nodes gets one node of ours, kept as long as the process.
#include "mount/network/share_browser.h"

#include <map>
#include <memory>
#include <mutex>

#include "common/file.h"
#include "common/text.h"
#include "hostlibs/meskiv/meskiv.h"

namespace Network {

namespace {

// The base's name is a copy made when the wrapper is built, while GetName and GetLabel read the
// library's node at each call.
class SmbNode final : public BrowseNode {
 public:
  explicit SmbNode(MeskivSmb::Node* node) : BrowseNode(node->name, false), node(node) {}
  MeskivSmb::Node* node;
};

// Over a list taken when the iterator was made.
class ListIterator final : public ShareBrowser::Iterator {
 public:
  ListIterator(std::vector<BrowseNode*> nodes, std::size_t position) : nodes_(std::move(nodes)), position_(position) {}
  BrowseNode* Current() override { return position_ < nodes_.size() ? nodes_[position_] : nullptr; }
  void Next() override {
    // Stops at the list's size, so further calls at the end change nothing and Current stays null.
    if (position_ < nodes_.size()) ++position_;
  }

 private:
  std::vector<BrowseNode*> nodes_;
  std::size_t position_;
};

Common::Error FromCode(uint64_t tag, uint32_t code) {
  return code == 0 ? Common::NoError : Common::FileError(tag, code);
}

// The library takes plain function pointers, which can carry no state, so the callbacks are kept
// here for the forwarding lambdas to find.
SmbBrowser::ChangeCallback g_change = nullptr;
SmbBrowser::LoginCallback g_login = nullptr;

// Each call unwraps its node with Inner, asks the library, and wraps what comes back. A null node
// or one of another browser unwraps to null, which the calls that need a node answer with "file
// not found", false or an empty result instead of passing it on.
class HostSmbBrowser final : public SmbBrowser {
 public:
  HostSmbBrowser() : host_(HostServices::NetworkBrowser()) {}

  Iterator* HostIterator(BrowseNode* group, Common::Error& error) override {
    MeskivSmb::Node* wg = Inner(group);
    // A null group is allowed and goes to the library as null; a node that is given must be a
    // workgroup, so a host or share node fails here.
    if (group && (!wg || wg->kind != MeskivSmb::kWorkgroup)) {
      error = Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
      return nullptr;
    }
    return new ListIterator(Wrap(host_->Hosts(wg)), 0);
  }

  Iterator* ShareIterator(BrowseNode* host, Common::Error& error) override {
    std::vector<MeskivSmb::Node*> shares;
    const uint32_t code = Inner(host) ? host_->Shares(Inner(host), shares) : Common::kErrFileNotFound;
    if (code != 0) {
      error = FromCode(COMMON_LINE_TAG, code);
      return nullptr;
    }
    return new ListIterator(Wrap(shares), 0);
  }

  Iterator* PositionIterator(BrowseNode* node, Common::Error& error) override {
    MeskivSmb::Node* inner = Inner(node);
    if (!inner) {
      error = Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
      return nullptr;
    }
    std::vector<MeskivSmb::Node*> siblings;
    if (inner->kind == MeskivSmb::kWorkgroup) {
      siblings = host_->Workgroups();
    } else if (inner->kind == MeskivSmb::kHost) {
      siblings = host_->Hosts(inner->parent);
    } else {
      // Of the three sibling lists only the shares come with an error code, so this is the only
      // branch that can fail.
      const uint32_t code = host_->Shares(inner->parent, siblings);
      if (code != 0) {
        error = FromCode(COMMON_LINE_TAG, code);
        return nullptr;
      }
    }
    // Siblings are compared by the library's node pointer, not by name. With three siblings and
    // the node second, i ends at 1; if the node is no longer listed, i ends at 3 and the iterator
    // starts at its end, with no error set.
    std::size_t i = 0;
    while (i < siblings.size() && siblings[i] != inner) ++i;
    return new ListIterator(Wrap(siblings), i);
  }

  BrowseNode* FindShare(BrowseNode* host, const std::u16string& name, Common::Error& error) override {
    std::vector<MeskivSmb::Node*> shares;
    const uint32_t code = Inner(host) ? host_->Shares(Inner(host), shares) : Common::kErrFileNotFound;
    if (code != 0) {
      error = FromCode(COMMON_LINE_TAG, code);
      return nullptr;
    }
    // Both sides are upper-cased in copies, so "Docs" finds "DOCS" and the library's own name
    // stays as it was. The first match in list order wins.
    std::u16string wanted = name;
    Common::ToUpper(wanted);
    for (MeskivSmb::Node* s : shares) {
      std::u16string n = s->name;
      Common::ToUpper(n);
      if (n == wanted) return Wrap(s);
    }
    error = Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
    return nullptr;
  }

  BrowseNode* ResolveHost(const std::u16string& name, BrowseNode* group) override {
    // Wrap passes null through, so a host the library does not find comes back as null.
    return Wrap(host_->ResolveHost(name, Inner(group)));
  }

  Common::Error GetMountPoint(BrowseNode* share, std::u16string& path) override {
    std::string dir;
    const uint32_t code = Inner(share) ? host_->MountPointOf(Inner(share), dir) : Common::kErrFileNotFound;
    // The caller's string is written only on success; after an error it keeps its old value.
    if (code == 0) path = Common::ToUtf16(dir);
    return FromCode(COMMON_LINE_TAG, code);
  }

  Common::Error MountShare(BrowseNode* node, const std::u16string& share, std::u16string& mountPoint) override {
    std::string dir;
    const uint32_t code = Inner(node) ? host_->MountShare(Inner(node), share, dir) : Common::kErrFileNotFound;
    if (code == 0) mountPoint = Common::ToUtf16(dir);
    return FromCode(COMMON_LINE_TAG, code);
  }

  Common::Error UmountShare(BrowseNode* node, const std::u16string& share) override {
    return FromCode(COMMON_LINE_TAG, Inner(node) ? host_->UmountShare(Inner(node), share) : Common::kErrFileNotFound);
  }

  Common::Error GetName(BrowseNode* node, std::u16string& name) override {
    MeskivSmb::Node* inner = Inner(node);
    if (!inner) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
    name = inner->name;
    return Common::NoError;
  }

  Iterator* WorkgroupIterator(Common::Error&) override { return new ListIterator(Wrap(host_->Workgroups()), 0); }

  void SetChangeCallback(ChangeCallback callback) override {
    g_change = callback;
    // The library gets a forwarder, or null when the callback is cleared. The cast gives both
    // branches a common function-pointer type, to which a lambda converts only as long as it
    // captures nothing.
    host_->SetChangeCallback(callback ? [] {
      if (g_change) g_change();
    } : static_cast<MeskivSmb::ChangeCallback>(nullptr));
  }

  void SetLoginCallback(LoginCallback callback) override {
    g_login = callback;
    host_->SetLoginCallback(callback ? [](MeskivSmb::Node* node, const std::u16string& share) -> uint32_t {
      // The lambda cannot capture this, and Wrap is not part of SmbBrowser. The cast holds because
      // NetworkBrowser builds exactly this class.
      auto& self = static_cast<HostSmbBrowser&>(NetworkBrowser());
      // Without a callback the login counts as canceled. Otherwise the callback's error is reduced
      // to its bare code for the library.
      return g_login ? g_login(self.Wrap(node), share).Code() : Common::kErrCanceled;
    } : static_cast<MeskivSmb::LoginCallback>(nullptr));
  }

  bool GetDefaultCredentials(Credentials& out) override {
    MeskivSmb::Credentials c;
    if (!host_->GetDefaultCredentials(c)) return false;
    out = {c.user, c.password};
    return true;
  }
  bool SetDefaultCredentials(const Credentials& c) override { return host_->SetDefaultCredentials({c.user, c.password}); }
  bool GetCredentials(BrowseNode* host, Credentials& out) override {
    MeskivSmb::Credentials c;
    if (!Inner(host) || !host_->GetCredentials(Inner(host), c)) return false;
    out = {c.user, c.password};
    return true;
  }
  bool SetCredentials(BrowseNode* host, const Credentials& c) override {
    return Inner(host) && host_->SetCredentials(Inner(host), {c.user, c.password});
  }
  void GetLabel(BrowseNode* host, std::u16string& out) override {
    MeskivSmb::Node* inner = Inner(host);
    out = inner ? inner->name : std::u16string();
  }
  void GetShareLabel(BrowseNode* share, std::u16string& out) override {
    MeskivSmb::Node* inner = Inner(share);
    out = inner ? inner->comment : std::u16string();
  }
  std::string FindMount(BrowseNode* host, const std::u16string& share) override {
    return Inner(host) ? host_->FindMount(Inner(host), share) : std::string();
  }
  BrowseNode* FindWorkgroup(const std::u16string& name) override { return Wrap(host_->FindWorkgroup(name)); }
  BrowseNode* GetWorkgroup(BrowseNode* host) override {
    MeskivSmb::Node* inner = Inner(host);
    // Only a host's parent is a workgroup; a share's parent is its host, so for a share or
    // workgroup node the answer is null.
    return Wrap(inner && inner->kind == MeskivSmb::kHost ? inner->parent : nullptr);
  }

  // The same library node gives the same wrapper each time, so callers may compare nodes by
  // pointer. The map's operator[] adds an empty entry for a new node, which is filled under the
  // same lock, so two threads cannot build two wrappers.
  BrowseNode* Wrap(MeskivSmb::Node* node) {
    if (!node) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<SmbNode>& ours = nodes_[node];
    if (!ours) ours.reset(new SmbNode(node));
    return ours.get();
  }

 private:
  // Takes no lock itself: the single-node Wrap locks for each element, and the mutex is not
  // recursive.
  std::vector<BrowseNode*> Wrap(const std::vector<MeskivSmb::Node*>& nodes) {
    std::vector<BrowseNode*> out;
    for (MeskivSmb::Node* n : nodes) out.push_back(Wrap(n));
    return out;
  }
  // The dynamic_cast turns both a null pointer and a node of another class into null.
  static MeskivSmb::Node* Inner(BrowseNode* node) {
    auto* smb = dynamic_cast<SmbNode*>(node);
    return smb ? smb->node : nullptr;
  }

  MeskivSmb::Browser* host_;
  std::mutex mutex_;
  // Entries are never erased, which keeps each node handed out valid.
  std::map<MeskivSmb::Node*, std::unique_ptr<SmbNode>> nodes_;
};

}  // namespace

SmbBrowser& NetworkBrowser() {
  // Allocated and never deleted, so its nodes stay usable even while other static objects are
  // destroyed at exit.
  static HostSmbBrowser* browser = new HostSmbBrowser;
  return *browser;
}

}  // namespace Network
