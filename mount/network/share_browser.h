#pragma once
// The one browser interface both kinds of network share are walked through:
// nodes (workgroups, hosts, shares) that the browser owns and never frees
// while it lives, iterators over sibling nodes that the caller owns, and
// calls by node. The SMB browser comes from the host-services library, the
// NFS browser is ours; callers tell them apart only by the node's flag.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace Network {

class BrowseNode {
 public:
  BrowseNode() = default;
  BrowseNode(std::u16string name, bool nfs) : name(std::move(name)), nfs(nfs) {}
  BrowseNode(const BrowseNode&) = delete;
  BrowseNode& operator=(const BrowseNode&) = delete;
  virtual ~BrowseNode() = default;

  std::u16string name;  // empty for NFS nodes, which are named through GetName
  bool nfs = false;
};

struct Credentials {
  std::u16string user;
  std::u16string password;
};

class ShareBrowser {
 public:
  // A cursor over sibling nodes; a new one stands on the first.
  class Iterator {
   public:
    virtual ~Iterator() = default;
    // Null at the end.
    virtual BrowseNode* Current() = 0;
    virtual void Next() = 0;
  };

  virtual ~ShareBrowser() = default;
  // Null with `error` set on failure.
  virtual Iterator* HostIterator(BrowseNode* group, Common::Error& error) = 0;
  virtual Iterator* ShareIterator(BrowseNode* host, Common::Error& error) = 0;
  virtual Iterator* PositionIterator(BrowseNode* node, Common::Error& error) = 0;
  virtual BrowseNode* FindShare(BrowseNode* host, const std::u16string& name, Common::Error& error) = 0;
  virtual BrowseNode* ResolveHost(const std::u16string& name, BrowseNode* group) = 0;
  virtual Common::Error GetMountPoint(BrowseNode* share, std::u16string& path) = 0;
  // SMB: `node` is the host and `share` names the share; NFS: `node` is the
  // share and `share` is not used.
  virtual Common::Error MountShare(BrowseNode* node, const std::u16string& share, std::u16string& mountPoint) = 0;
  virtual Common::Error UmountShare(BrowseNode* node, const std::u16string& share) = 0;
  virtual Common::Error GetName(BrowseNode* node, std::u16string& name) = 0;
};

class SmbBrowser : public ShareBrowser {
 public:
  using ChangeCallback = void (*)();
  // Answers the empty error once credentials were stored for the host.
  using LoginCallback = Common::Error (*)(BrowseNode* host, const std::u16string& share);

  virtual Iterator* WorkgroupIterator(Common::Error& error) = 0;
  virtual void SetChangeCallback(ChangeCallback callback) = 0;
  virtual void SetLoginCallback(LoginCallback callback) = 0;
  virtual bool GetDefaultCredentials(Credentials& out) = 0;
  virtual bool SetDefaultCredentials(const Credentials& credentials) = 0;
  virtual bool GetCredentials(BrowseNode* host, Credentials& out) = 0;
  virtual bool SetCredentials(BrowseNode* host, const Credentials& credentials) = 0;
  virtual void GetLabel(BrowseNode* host, std::u16string& out) = 0;
  virtual void GetShareLabel(BrowseNode* share, std::u16string& out) = 0;
  // The local directory the share is mounted on now; empty when it is not.
  virtual std::string FindMount(BrowseNode* host, const std::u16string& share) = 0;
  virtual BrowseNode* FindWorkgroup(const std::u16string& name) = 0;
  virtual BrowseNode* GetWorkgroup(BrowseNode* host) = 0;
};

class NfsBrowser : public ShareBrowser {
 public:
  // `lookupOnly` finds only hosts already known, asking no server.
  virtual Common::Error GetHostByName(const std::u16string& name, BrowseNode*& host, bool lookupOnly) = 0;
  virtual Common::Error GetShareByName(BrowseNode* host, const std::u16string& name, BrowseNode*& share) = 0;
  virtual Common::Error GetHostByShare(BrowseNode* share, BrowseNode*& host) = 0;
  virtual Common::Error GetNfsSharesByHost(BrowseNode* host, std::vector<std::u16string>& exports) = 0;
};

// The host-services library's browser, wrapped in this interface; built on
// first use.
SmbBrowser& NetworkBrowser();
// Our NFS browser's one instance (nfs_browser.cpp), built on first use.
NfsBrowser& TheNfsBrowser();

}  // namespace Network
