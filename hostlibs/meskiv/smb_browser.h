#pragma once
// The SMB network browser of the host-services stand-in. Hosts come from
// MESKIV_SMB_HOSTS ("WORKGROUP=HOST[:PORT],..."; no NetBIOS discovery);
// shares are listed with libsmbclient each time they are asked for, with the
// credentials stored at that moment; mounts run mount.cifs with a private
// credentials file that is gone again when the call returns. Nodes live as
// long as the process. Errors are file-facility codes, 0 for none.
#include <stdint.h>

#include <string>
#include <vector>

namespace MeskivSmb {

enum NodeKind : int { kWorkgroup = 0, kHost = 1, kShare = 2 };

struct Node {
  NodeKind kind;
  std::u16string name;     // as the user wrote it for hosts, upper-cased
  std::u16string comment;  // shares: the server's comment
  Node* parent;
  std::string address;     // hosts: what the client connects to
  uint16_t port;           // hosts: 0 for the default
};

struct Credentials {
  std::u16string user;
  std::u16string password;
};

using ChangeCallback = void (*)();
// 0 once credentials for the host were stored.
using LoginCallback = uint32_t (*)(Node* host, const std::u16string& share);

class Browser {
 public:
  virtual ~Browser() = default;
  virtual std::vector<Node*> Workgroups() = 0;
  virtual std::vector<Node*> Hosts(Node* workgroup) = 0;
  // Asks the server now. A share of the same name is the same node again.
  virtual uint32_t Shares(Node* host, std::vector<Node*>& shares) = 0;
  virtual Node* FindWorkgroup(const std::u16string& name) = 0;
  // By the name (case-blind) or the address; null workgroup: any.
  virtual Node* ResolveHost(const std::u16string& name, Node* workgroup) = 0;
  virtual uint32_t MountPointOf(Node* share, std::string& path) = 0;
  virtual uint32_t MountShare(Node* host, const std::u16string& share, std::string& mountPoint) = 0;
  virtual uint32_t UmountShare(Node* host, const std::u16string& share) = 0;
  // Empty when not mounted.
  virtual std::string FindMount(Node* host, const std::u16string& share) = 0;
  virtual bool GetCredentials(Node* host, Credentials& out) = 0;
  virtual bool SetCredentials(Node* host, const Credentials& credentials) = 0;
  virtual bool GetDefaultCredentials(Credentials& out) = 0;
  virtual bool SetDefaultCredentials(const Credentials& credentials) = 0;
  virtual void SetChangeCallback(ChangeCallback callback) = 0;
  virtual void SetLoginCallback(LoginCallback callback) = 0;
};

}  // namespace MeskivSmb
