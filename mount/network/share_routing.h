#pragma once
// The drive tree's network branch: workgroups with one more named "NFS",
// hosts, and a host's SMB shares followed by its NFS exports in display
// form ("export\home"). Each request goes to the SMB browser or the NFS
// browser by the node's kind. The drive tree calls these; OpenNetworkPath
// is the one seam it needs for "net" and "\\HOST\..." texts.
#include <cstdint>
#include <string>
#include <vector>

#include "common/file.h"
#include "mount/network/share_browser.h"

namespace SmbNfs {

bool IsNfsWorkgroup(const Network::BrowseNode* node);
// "/export/home" -> "export\home"; "/" -> "".
std::u16string ExportDisplayPath(const std::u16string& path);
std::u16string ExportPathFromDisplay(const std::u16string& display);
// Kind of "\\host\share\more\": 141, 142, 132; fewer backslashes leave it.
void ClassifyPath(const std::u16string& path, std::u16string& share, uint32_t& kind);

i_dir::iterator* CreateWorkgroupIterator(Common::Error& error);
i_dir::iterator* CreateHostIterator(Network::BrowseNode* workgroup, Common::Error& error);
i_dir::iterator* CreateShareIterator(Network::BrowseNode* host, Common::Error& error);
Network::BrowseNode* ResolveHost(const std::u16string& name, Network::BrowseNode* group);
// Owned by the caller when it is the "NFS" workgroup.
Network::BrowseNode* FindWorkgroup(const std::u16string& name);
Network::BrowseNode* GetParent(Network::BrowseNode* node);
void GetNodeName(Common::Error& error, Network::BrowseNode* node, std::u16string& name);
Network::BrowseNode* FindShare(Network::BrowseNode* host, const std::u16string& name, Common::Error& error);
void MountShare(Common::Error& error, Network::BrowseNode* host, const std::u16string& share, std::u16string& mountPoint);
void GetNfsExports(Common::Error& error, Network::BrowseNode* node, std::vector<std::u16string>& exports);
int GetHostLabel(Network::BrowseNode* node, std::u16string& text);
int GetShareLabel(Network::BrowseNode* node, std::u16string& text);
bool GetLoginUser(std::u16string& user, Network::BrowseNode* node);
int32_t CompareIdentifiers(const file_identifier* first, const file_identifier* second);
// The host and what the path names below it; `host` and `group` may come
// in already known.
void ParsePath(const std::u16string& path, std::u16string& share, Network::BrowseNode*& host, uint32_t& kind,
               Network::BrowseNode*& group);

void SetSmbLoginCallback(Network::SmbBrowser::LoginCallback callback);
void SetSmbChangeCallback(Network::SmbBrowser::ChangeCallback callback);

// The seam the drive tree calls: "net" (the workgroups), "net\GROUP" (its
// hosts), "\\HOST\" (its shares), "\\HOST\share\dir..." (a directory of
// the share, mounted on first use). Null with `error`.
rio_dir* OpenNetworkPath(const std::u16string& path, Common::Error& error);

}  // namespace SmbNfs
