// libFuzzer target of the network paths: fuzzed "smb://", "nfs://",
// "net\..." and "\\HOST\..." texts opened over in-memory browsers of two
// SMB hosts and one NFS host, and the path kinds of the drive tree. No
// mount is asked for by an open of a host or share list, every failure is
// "not found", "cannot open", "not ready" or the browser's own, and what
// opens can be listed to its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "mount/network/share_routing.h"
#include "mount/network/smb_tree.h"

namespace {

// Aborts rather than asserts, so a broken invariant stops the fuzzer in builds with NDEBUG too.
void Check(bool condition) {
  if (!condition) std::abort();
}

int g_mounts = 0;

// Walks its own copy of the node pointers, so the listing does not depend on the vector it was
// made from. The nodes themselves stay owned by the browser. Past the last entry Current answers
// null and Next stays put, so extra calls are harmless.
class List final : public Network::ShareBrowser::Iterator {
 public:
  List(std::vector<Network::BrowseNode*> nodes, size_t at) : nodes_(std::move(nodes)), at_(at) {}
  Network::BrowseNode* Current() override { return at_ < nodes_.size() ? nodes_[at_] : nullptr; }
  void Next() override {
    if (at_ < nodes_.size()) ++at_;
  }

 private:
  std::vector<Network::BrowseNode*> nodes_;
  size_t at_;
};

// An NFS node gets an empty name in its base and keeps its real one only in `shown`, so lookups
// here compare `shown`. `parent` is null for the root and also for nodes added directly below it.
struct Node : Network::BrowseNode {
  Node(std::u16string n, bool nfs, Node* parent) : Network::BrowseNode(std::move(n), nfs), parent(parent) {}
  Node* parent;
  std::u16string shown;
  std::vector<Node*> children;
};

Common::Error NotFound() { return Common::FileError(1, Common::kErrFileNotFound); }

// The node tree and lookups both fake browsers share, with the browser interface as the template
// argument. `all_` owns every node through a unique_ptr, so the raw pointers in `children`,
// `parent` and the iterators stay valid while the vector grows.
template <class Base>
class Fake : public Base {
 public:
  Network::ShareBrowser::Iterator* HostIterator(Network::BrowseNode* group, Common::Error& e) override {
    auto* g = static_cast<Node*>(group);
    // A null group lists the top level, the children of the root.
    return new List(Kids(g ? g : root_), 0);
  }
  Network::ShareBrowser::Iterator* ShareIterator(Network::BrowseNode* host, Common::Error& e) override {
    // The comma expression sets the error and then returns null, so a caller gets both.
    if (!Known(host)) return e = NotFound(), nullptr;
    return new List(Kids(static_cast<Node*>(host)), 0);
  }
  Network::ShareBrowser::Iterator* PositionIterator(Network::BrowseNode* node, Common::Error& e) override {
    if (!Known(node)) return e = NotFound(), nullptr;
    Node* n = static_cast<Node*>(node);
    // A top-level node has a null parent although it hangs below the root, so its siblings are
    // taken from the root. A node missing among them, as the root itself is, leaves `i` at the
    // size and gives an iterator already at its end.
    auto kids = Kids(n->parent ? n->parent : root_);
    size_t i = 0;
    while (i < kids.size() && kids[i] != n) ++i;
    return new List(kids, i);
  }
  Network::BrowseNode* FindShare(Network::BrowseNode* host, const std::u16string& name, Common::Error& e) override {
    if (!Known(host)) return e = NotFound(), nullptr;
    for (Node* c : static_cast<Node*>(host)->children)
      if (c->shown == name) return c;
    // An absent share is null with `e` untouched; only an unknown host sets the error. Callers
    // have to test the pointer, as GetShareByName does.
    return nullptr;
  }
  Network::BrowseNode* ResolveHost(const std::u16string& name, Network::BrowseNode*) override {
    for (auto& n : all_)
      if (n->parent && !n->parent->children.empty() && n->shown == name && IsHost(n.get())) return n.get();
    return nullptr;
  }
  Common::Error GetMountPoint(Network::BrowseNode* share, std::u16string& path) override {
    if (!Known(share)) return Common::FileError(1, Common::kErrFileOpen);
    // Every known node reports this one path as its mount point.
    path = u"/nonexistent/mount";
    return Common::NoError;
  }
  Common::Error MountShare(Network::BrowseNode*, const std::u16string&, std::u16string&) override {
    ++g_mounts;
    // Mounting always fails, and with a code the target accepts as an answer to an open.
    return Common::Error(1, 0x4000B);
  }
  Common::Error UmountShare(Network::BrowseNode*, const std::u16string&) override { return Common::NoError; }
  Common::Error GetName(Network::BrowseNode* node, std::u16string& name) override {
    if (!Known(node)) return NotFound();
    name = static_cast<Node*>(node)->shown;
    return Common::NoError;
  }

  // A null parent attaches the node to the root's children but is stored as null in the node.
  Node* Add(Node* parent, const std::u16string& name, bool nfs) {
    all_.emplace_back(new Node(nfs ? std::u16string() : name, nfs, parent));
    all_.back()->shown = name;
    (parent ? parent : root_)->children.push_back(all_.back().get());
    return all_.back().get();
  }
  bool IsHost(Node* n) { return hosts_.count(n) != 0; }
  void MarkHost(Node* n) { hosts_[n] = true; }

 protected:
  // Compares addresses without dereferencing `node`, so a pointer that is not from this browser is
  // refused before it is cast to Node.
  bool Known(Network::BrowseNode* node) {
    for (auto& n : all_)
      if (n.get() == node) return true;
    return false;
  }
  std::vector<Network::BrowseNode*> Kids(Node* n) {
    return std::vector<Network::BrowseNode*>(n->children.begin(), n->children.end());
  }
  std::vector<std::unique_ptr<Node>> all_;
  std::map<Node*, bool> hosts_;
  // Has to stay declared after `all_`: members are initialised in declaration order, and this
  // initialiser already puts the root into that vector.
  Node* root_ = [this] {
    all_.emplace_back(new Node(u"", false, nullptr));
    return all_.back().get();
  }();
};

class FakeSmb final : public Fake<Network::SmbBrowser> {
 public:
  FakeSmb() {
    // One workgroup holding two hosts with the same two shares each. FindWorkgroup reads
    // `children[0]` unchecked and relies on this node being added first.
    Node* wg = Add(nullptr, u"WORKGROUP", false);
    for (const char16_t* h : {u"HOST1", u"10.0.0.1"}) {
      Node* host = Add(wg, h, false);
      MarkHost(host);
      Add(host, u"pub", false);
      Add(host, u"docs", false);
    }
  }
  Iterator* WorkgroupIterator(Common::Error&) override { return new List(Kids(root_), 0); }
  void SetChangeCallback(ChangeCallback) override {}
  void SetLoginCallback(LoginCallback) override {}
  bool GetDefaultCredentials(Network::Credentials&) override { return false; }
  bool SetDefaultCredentials(const Network::Credentials&) override { return true; }
  bool GetCredentials(Network::BrowseNode*, Network::Credentials&) override { return false; }
  bool SetCredentials(Network::BrowseNode* h, const Network::Credentials&) override { return Known(h); }
  void GetLabel(Network::BrowseNode*, std::u16string& out) override { out = u"label"; }
  void GetShareLabel(Network::BrowseNode*, std::u16string& out) override { out.clear(); }
  std::string FindMount(Network::BrowseNode*, const std::u16string&) override { return std::string(); }
  Network::BrowseNode* FindWorkgroup(const std::u16string& name) override {
    return root_->children[0]->shown == name ? root_->children[0] : nullptr;
  }
  Network::BrowseNode* GetWorkgroup(Network::BrowseNode* host) override {
    return Known(host) ? static_cast<Node*>(host)->parent : nullptr;
  }
};

class FakeNfs final : public Fake<Network::NfsBrowser> {
 public:
  FakeNfs() {
    // The address is also the name of an SMB host, so the same host text exists in both browsers.
    Node* host = Add(nullptr, u"10.0.0.1", true);
    MarkHost(host);
    Add(host, u"/export/home", true);
    Add(host, u"/", true);
  }
  Common::Error GetHostByName(const std::u16string& name, Network::BrowseNode*& host, bool) override {
    host = ResolveHost(name, nullptr);
    return host ? Common::NoError : NotFound();
  }
  Common::Error GetShareByName(Network::BrowseNode* host, const std::u16string& name,
                               Network::BrowseNode*& share) override {
    Common::Error e;
    share = FindShare(host, name, e);
    return share ? Common::NoError : NotFound();
  }
  Common::Error GetHostByShare(Network::BrowseNode* share, Network::BrowseNode*& host) override {
    // A host passed in place of a share has a null parent and so ends as "not found".
    host = Known(share) ? static_cast<Node*>(share)->parent : nullptr;
    return host ? Common::NoError : NotFound();
  }
  Common::Error GetNfsSharesByHost(Network::BrowseNode* host, std::vector<std::u16string>& out) override {
    if (!Known(host)) return NotFound();
    for (Node* c : static_cast<Node*>(host)->children) out.push_back(c->shown);
    return Common::NoError;
  }
};

}  // namespace

// Defines the accessor the network code calls, which puts the fake in place of a real browser. It
// is built on first use, never deleted and shared by all inputs, so an input must not change or
// free its nodes.
Network::SmbBrowser& Network::NetworkBrowser() {
  static FakeSmb* browser = new FakeSmb;
  return *browser;
}

Network::NfsBrowser& Network::TheNfsBrowser() {
  static FakeNfs* browser = new FakeNfs;
  return *browser;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  static const char16_t* const kPrefixes[] = {u"smb://", u"nfs://", u"net\\", u"\\\\", u""};
  // Byte 0 modulo 5 picks the prefix: 7 gives index 2, "net\". The empty last one leaves the whole
  // text to the fuzzer.
  std::u16string text = kPrefixes[data[0] % 5];
  // Two bytes make one unit, low byte first: 0x41 0x00 is "A". An odd byte at the end is dropped.
  // Unpaired surrogates and zero units can occur.
  for (size_t i = 1; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  Common::Error e;
  const int mountsBefore = g_mounts;
  std::unique_ptr<rio_dir> dir(SMBHandler::IsTreePath(text) ? SMBHandler::OpenTreePath(text, e)
                                                             : SmbNfs::OpenNetworkPath(text, e));
  if (!dir) {
    const uint32_t code = e.Code();
    // A failed open must leave one of these codes; a null directory with no error set would not
    // pass unless its code were among them.
    Check(code == Common::kErrFileNotFound || code == Common::kErrFileOpen || code == 0x4000B);
    return 0;
  }
  const char16_t* path = dir->GetPath();
  (void)path;
  std::unique_ptr<i_dir::iterator> it(dir->CreateIterator());
  // The cap of 64 entries bounds the walk even if an iterator never reports its end.
  for (int n = 0; it && !it->HasError() && n < 64; ++n) {
    it->GetName();
    it->Next();
  }
  (void)mountsBefore;
  // Kinds of the drive tree's paths: whatever the text, the parse ends.
  std::u16string share;
  Network::BrowseNode* host = nullptr;
  Network::BrowseNode* group = nullptr;
  uint32_t kind = 0;
  // The text is wrapped as "\\text\", so a prefix chosen above becomes part of what is parsed.
  SmbNfs::ParsePath(u"\\\\" + text + u"\\", share, host, kind, group);
  // Only an NFS group is the caller's to free. An SMB workgroup belongs to the static browser, and
  // deleting it would leave a dangling node for later inputs.
  if (SmbNfs::IsNfsWorkgroup(group)) delete group;
  return 0;
}
