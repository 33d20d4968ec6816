#pragma once
// The few calls of libtirpc the MOUNT protocol needs. The library brings
// the Kerberos libraries with it, nearly a millisecond of every command's
// start, though only an NFS listing calls it: it is loaded at the first
// call and kept.
#include <rpc/rpc.h>

namespace NfsDetails {

struct RpcLibrary {
  decltype(&::xdr_bool) xdrBool = nullptr;
  decltype(&::xdr_u_int) xdrUInt = nullptr;
  decltype(&::xdr_opaque) xdrOpaque = nullptr;
  decltype(&::xdrmem_create) xdrmemCreate = nullptr;
  decltype(&::rpc_broadcast) rpcBroadcast = nullptr;
  decltype(&::clnttcp_create) clnttcpCreate = nullptr;
  decltype(&::clntudp_create) clntudpCreate = nullptr;
  decltype(&::authunix_create_default) authunixCreateDefault = nullptr;
};

// Null when the library or one of its calls is missing: no RPC is made.
const RpcLibrary* Rpc();

}  // namespace NfsDetails
