#include "mount/network/rpc_library.h"

#include <dlfcn.h>

namespace NfsDetails {

namespace {

template <typename Function>
bool Resolve(void* library, const char* name, Function& to) {
  to = reinterpret_cast<Function>(dlsym(library, name));
  return to != nullptr;
}

RpcLibrary Load() {
  RpcLibrary calls;
#ifdef CORVANE_RPC_LINKED
  // Under a sanitizer the library is linked: the sanitizer resolves the
  // XDR calls it intercepts at the start, and a library loaded later would
  // reach an interceptor with nothing behind it.
  calls = {&::xdr_bool,      &::xdr_u_int,       &::xdr_opaque,      &::xdrmem_create,
           &::rpc_broadcast, &::clnttcp_create, &::clntudp_create, &::authunix_create_default};
#else
  void* library = dlopen(CORVANE_RPC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!library) return calls;
  const bool all = Resolve(library, "xdr_bool", calls.xdrBool) && Resolve(library, "xdr_u_int", calls.xdrUInt) &&
                   Resolve(library, "xdr_opaque", calls.xdrOpaque) &&
                   Resolve(library, "xdrmem_create", calls.xdrmemCreate) &&
                   Resolve(library, "rpc_broadcast", calls.rpcBroadcast) &&
                   Resolve(library, "clnttcp_create", calls.clnttcpCreate) &&
                   Resolve(library, "clntudp_create", calls.clntudpCreate) &&
                   Resolve(library, "authunix_create_default", calls.authunixCreateDefault);
  if (!all) calls = RpcLibrary();
#endif
  return calls;
}

}  // namespace

const RpcLibrary* Rpc() {
  static const RpcLibrary calls = Load();
  return calls.xdrBool ? &calls : nullptr;
}

}  // namespace NfsDetails
