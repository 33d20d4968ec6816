#pragma once
// The SMB network as a read-only tree: "smb://" lists the workgroups, a
// workgroup its hosts, a host its shares; a share opens as a directory of
// the mounted share. Everything about the network comes from the SMB
// browser; one process-wide handler keeps the mount objects and the
// workgroup lists waiting for a change notice.
#include <cstdint>
#include <string>

#include "mount/network/browse_iterators.h"
#include "mount/network/share_browser.h"

namespace SMBHandler {

// "SPWD": credentials for the share or host the path names.
struct SetPasswordRequest {
  uint32_t code;
  const char16_t* user;
  const char16_t* password;
  const char16_t* path;
};

// "LGNI": the stored login of a share's host, as UTF-8 texts in one block
// (host, NUL, user, NUL, password, NUL) that the requester frees with
// delete[].
struct LoginInfoRequest {
  uint32_t code;
  const char* scheme;
  const char* host;
  const void* untouched;
  uint32_t number1;
  const char* user;
  const char* password;
  uint32_t number2;
  char* block;
};

// Told about a change of the network; the directory it gets is a new
// workgroup list the listener may keep only for the call.
using ChangeListener = i_dir::notification;

class SMBWorkgroups final : public Network::ronly_dir {
 public:
  SMBWorkgroups();
  ~SMBWorkgroups() override;
  rio_dir* OpenDirectory(const char16_t* name) override;
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override;
  rio_dir* OpenDirectoryById(const file_identifier* id) override;
  rio_dir* OpenDirectoryPath(const char16_t** path) override;
  i_dir::iterator* CreateIterator() override;
  i_dir::iterator* GetEntryIterator(const char16_t* name) override;
  i_dir::iterator* GetEntryIteratorById(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  const char16_t* GetPath() override { return u"smb://"; }
  uint32_t CompareLocation(i_dir* other) override;
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
  void Control(void* request) override;
  void EnableNotification(i_dir::notification* listener) override;
  // Waits for the next notice again, with the same listener.
  void RearmNotification() override;
  uint32_t GetFileType() override { return Network::kKindNetwork; }

  ChangeListener* listener_ = nullptr;
};

class SMBHosts final : public Network::ronly_dir {
 public:
  explicit SMBHosts(Network::BrowseNode* workgroup) : workgroup_(workgroup) {}
  rio_dir* OpenDirectory(const char16_t* name) override;
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override;
  rio_dir* OpenDirectoryById(const file_identifier* id) override;
  i_dir::iterator* CreateIterator() override;
  i_dir::iterator* GetEntryIterator(const char16_t* name) override;
  i_dir::iterator* GetEntryIteratorById(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  const char16_t* GetPath() override { return nullptr; }
  uint32_t CompareLocation(i_dir* other) override;
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
  void EnableNotification(i_dir::notification* listener) override;
  uint32_t GetFileType() override { return Network::kKindWorkgroup; }
  Network::BrowseNode* Workgroup() const { return workgroup_; }

 private:
  Network::BrowseNode* workgroup_;
};

class SMBShares final : public Network::ronly_dir {
 public:
  explicit SMBShares(Network::BrowseNode* host);
  rio_dir* OpenDirectory(const char16_t* name) override;
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override;
  rio_dir* OpenDirectoryById(const file_identifier* id) override;
  i_dir::iterator* CreateIterator() override;
  i_dir::iterator* GetEntryIterator(const char16_t* name) override;
  i_dir::iterator* GetEntryIteratorById(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  const char16_t* GetPath() override { return path_.c_str(); }
  uint32_t CompareLocation(i_dir* other) override;
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
  void GetVolumeLabel(char16_t* buffer, uint32_t size) override;
  void Control(void* request) override;
  uint32_t GetFileType() override { return Network::kKindHost; }
  Network::BrowseNode* Host() const { return host_; }

  // The share's root directory, or a directory below it; null with the
  // error here.
  rio_dir* OpenShare(Network::BrowseNode* share, const std::u16string& innerPath);

 private:
  Network::BrowseNode* host_;
  std::u16string path_;
};

// "smb://[user[:password]@]HOST[/share[/path]]"; null with `error` when it
// names nothing (no error for a text of another scheme).
rio_dir* OpenUri(const std::u16string& uri, Common::Error& error);
// "SPWD" for the host the request's path names: the empty error once
// stored.
Common::Error SetPassword(const SetPasswordRequest* request);

// Credentials of one host, or (node null) the default ones.
bool StoreCredentials(const Network::Credentials& credentials, Network::BrowseNode* host);
bool LoadCredentials(Network::Credentials& out, Network::BrowseNode* host, bool fallBack);
bool ApplySetPassword(const SetPasswordRequest* request, Network::BrowseNode* host);
bool AnswerLoginInfo(LoginInfoRequest* request, Network::BrowseNode* host);

// What the browser calls when the network changes or it needs a login.
void OnBrowserChange();
// Registers both with the browser (once), and one more party told of each
// change after the lists (null: none).
void EnsureBrowserCallbacks();
void SetChangeListener(void (*listener)());
Common::Error OnLoginRequest(Network::BrowseNode* host, const std::u16string& share);

// Tree paths ("/..." and other schemes) the browse tree opens; the mount
// layer's tree wires itself in here, until then only "smb://" and "nfs://"
// texts are taken. Also the "Network" container that ".." of a root leads
// to (null until wired).
using TreeOpener = rio_dir* (*)(const std::u16string& path, Common::Error& error);
void SetTreeOpener(TreeOpener opener);
rio_dir* OpenTreePath(const std::u16string& path, Common::Error& error);
bool IsTreePath(const std::u16string& path);
using ContainerOpener = rio_dir* (*)(Common::Error& error);
void SetNetworkContainerOpener(ContainerOpener opener);
rio_dir* OpenNetworkContainer(Common::Error& error);

// Tree paths and the two names every level answers alike ("" and ".",
// which make `same()`); false for every other name.
template <class Same>
bool OpenOrdinaryName(file_object& self, const char16_t* name, rio_dir*& out, Same same) {
  const std::u16string n = name ? name : u"";
  if (IsTreePath(n)) {
    Common::Error e;
    out = OpenTreePath(n, e);
    if (!out) self.ReplaceError(e.Failed() ? e : Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
    return true;
  }
  if (n.empty() || n == u".") {
    out = same();
    return true;
  }
  return false;
}

// Unmounts every share still mounted; what the library's unload does.
void DestroyMounts();

}  // namespace SMBHandler
