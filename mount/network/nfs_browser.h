#pragma once
// Our NFS browser: every server found once in the background, further ones
// by name or address on demand, each with its exports in the server's
// order; mounts on private directories with a count of their users. Hosts
// and shares are never dropped while the process runs. Lock order: the
// browser's lock before a host's.
#include <cstdint>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mount/network/mount_protocol.h"
#include "mount/network/share_browser.h"

namespace NfsDetails {

class HostInfo;

class ShareInfo : public Network::BrowseNode {
 public:
  ShareInfo(HostInfo* host, std::string path) : Network::BrowseNode(std::u16string(), true), exportPath(std::move(path)), host(host) {}
  std::string exportPath;
  std::string mountPoint;
  HostInfo* host;
  uint32_t owners = 0;
  bool mounted = false;
};

class HostInfo : public Network::BrowseNode {
 public:
  HostInfo(std::string address, std::string name)
      : Network::BrowseNode(std::u16string(), true), address(std::move(address)), hostName(std::move(name)) {}
  ~HostInfo() override;
  std::string address;
  std::string hostName;
  std::vector<ShareInfo*> shares;
  std::recursive_mutex lock;
};

struct HostInfoComparator {
  bool operator()(const HostInfo* a, const HostInfo* b) const;
};

class NfsBrowser final : public Network::NfsBrowser {
 public:
  static NfsBrowser& Instance();

  Iterator* HostIterator(Network::BrowseNode* group, Common::Error& error) override;
  Iterator* ShareIterator(Network::BrowseNode* host, Common::Error& error) override;
  Iterator* PositionIterator(Network::BrowseNode* node, Common::Error& error) override;
  Network::BrowseNode* FindShare(Network::BrowseNode* host, const std::u16string& name, Common::Error& error) override;
  Network::BrowseNode* ResolveHost(const std::u16string& name, Network::BrowseNode* group) override;
  Common::Error GetMountPoint(Network::BrowseNode* share, std::u16string& path) override;
  Common::Error MountShare(Network::BrowseNode* node, const std::u16string& share, std::u16string& mountPoint) override;
  Common::Error UmountShare(Network::BrowseNode* node, const std::u16string& share) override;
  Common::Error GetName(Network::BrowseNode* node, std::u16string& name) override;

  Common::Error GetHostByName(const std::u16string& name, Network::BrowseNode*& host, bool lookupOnly) override;
  Common::Error GetShareByName(Network::BrowseNode* host, const std::u16string& name, Network::BrowseNode*& share) override;
  Common::Error GetHostByShare(Network::BrowseNode* share, Network::BrowseNode*& host) override;
  Common::Error GetNfsSharesByHost(Network::BrowseNode* host, std::vector<std::u16string>& exports) override;

  // Waits until the background search is over.
  void WaitForDiscovery();
  ~NfsBrowser() override;

 private:
  NfsBrowser();
  void Merge(const std::vector<ServerRecord>& servers);
  HostInfo* FindByAddress(const std::string& address);
  friend class HostSetIterator;

  std::set<HostInfo*, HostInfoComparator> hosts_;
  std::recursive_mutex lock_;
  std::mutex doneMutex_;
  bool done_ = false;
  std::condition_variable_any doneChanged_;
};

// The trace lines: on when NFS_LOG is set, or unless /etc/esx_appliance.conf
// exists. Written to nfs_browser.log in the trace folder ("/tmp" unless
// set): opened without following a link, created 0600, and written only
// when it is a regular file of this process's user.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetTraceFolderForTesting(const std::string& folder);
void SetTraceEnabledForTesting(bool enabled);

}  // namespace NfsDetails
