/*
 * Two read-only directory levels, the host list and one host's exports, sit above a mount object
 * that supplies the NFS side of ShareMountable. NFSExports holds one host's node and opens an
 * export through OpenExport. ExportInfo's Mount and Unmount are called by the base class, on first
 * use and when the share has gone idle. Nodes are held as plain pointers, because the browser owns
 * them.
 */
#pragma once
// The NFS servers as a read-only tree: "nfs://" lists the hosts, a host its
// exports; "nfs://HOST/EXPORT:/path" opens a directory of the mounted
// export. One mount object per export for the process's life.
#include <string>

#include "mount/network/browse_iterators.h"
#include "mount/network/share_mount.h"

namespace NFSHandler {

class NFSHosts final : public Network::ronly_dir {
 public:
  rio_dir* OpenDirectory(const char16_t* name) override;
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override;
  rio_dir* OpenDirectoryById(const file_identifier* id) override;
  rio_dir* OpenDirectoryPath(const char16_t** path) override;
  i_dir::iterator* CreateIterator() override;
  i_dir::iterator* GetEntryIterator(const char16_t* name) override;
  i_dir::iterator* GetEntryIteratorById(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  const char16_t* GetPath() override { return u"nfs://"; }
  uint32_t CompareLocation(i_dir* other) override;
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
  void EnableNotification(i_dir::notification*) override { i_dir::RecordNotSupported(COMMON_LINE_TAG); }
  uint32_t GetFileType() override { return Network::kKindNetwork; }
};

class NFSExports final : public Network::ronly_dir {
 public:
  explicit NFSExports(Network::BrowseNode* host);
  rio_dir* OpenDirectory(const char16_t* name) override;
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override;
  rio_dir* OpenDirectoryById(const file_identifier* id) override;
  i_dir::iterator* CreateIterator() override;
  i_dir::iterator* GetEntryIterator(const char16_t* name) override;
  i_dir::iterator* GetEntryIteratorById(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  // The pointer leads into path_, so it is good only while this object lives.
  const char16_t* GetPath() override { return path_.c_str(); }
  uint32_t CompareLocation(i_dir* other) override;
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
  void EnableNotification(i_dir::notification*) override { i_dir::RecordNotSupported(COMMON_LINE_TAG); }
  uint32_t GetFileType() override { return Network::kKindHost; }
  Network::BrowseNode* Host() const { return host_; }

  rio_dir* OpenExport(Network::BrowseNode* share, const std::u16string& innerPath);

 private:
  Network::BrowseNode* host_;
  std::u16string path_;
};

class ExportInfo final : public Network::ShareMountable {
 public:
  ExportInfo(Network::BrowseNode* share, std::string mountPoint);
  // Teardown has to run first here: the base destructor only stops the watcher and can no longer
  // reach this Unmount.
  ~ExportInfo() override;
  // Acquire calls this with the state's mutex held, so calling IsMounted, Acquire or Release from
  // it would deadlock. SetError may be used, as it has its own lock.
  bool Mount() override;
  // Also runs on the watcher's thread. False leaves the share counted as mounted, and the watcher
  // tries again at its next round.
  bool Unmount() override;
  rio_dir* OpenParentDirectory() override;
  i_dir::iterator* GetRootIterator() override;
  // Not negative, so ShareDir::Control accepts an "NCDR" request without an error.
  int32_t GetDirectIoFlags() override { return 0x4000; }
  Network::BrowseNode* Share() const { return share_; }

 private:
  Network::BrowseNode* share_;
};

// How many export objects there are: one per export ever opened.
std::size_t ExportObjectCount();

rio_dir* OpenUri(const std::u16string& uri, Common::Error& error);

}  // namespace NFSHandler
