#include "mount/network/rpc_library.h"

#include <memory>

#include "common/error.h"
#include "common/shared_library.h"

namespace NfsDetails {

namespace {

template <typename Function>
bool Resolve(Common::SharedLibrary& library, const char* name, Function& to) {
  to = reinterpret_cast<Function>(library.FindSymbol(name));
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
  std::unique_ptr<Common::SharedLibrary> library;
  try {
    Common::SharedLibrary::Load(library, CORVANE_RPC_LIBRARY, 0);
  } catch (const Common::Error&) {
    return calls;
  }
  const bool all = Resolve(*library, "xdr_bool", calls.xdrBool) && Resolve(*library, "xdr_u_int", calls.xdrUInt) &&
                   Resolve(*library, "xdr_opaque", calls.xdrOpaque) &&
                   Resolve(*library, "xdrmem_create", calls.xdrmemCreate) &&
                   Resolve(*library, "rpc_broadcast", calls.rpcBroadcast) &&
                   Resolve(*library, "clnttcp_create", calls.clnttcpCreate) &&
                   Resolve(*library, "clntudp_create", calls.clntudpCreate) &&
                   Resolve(*library, "authunix_create_default", calls.authunixCreateDefault);
  if (!all) return RpcLibrary();
  Common::KeepLoaded(std::move(library));
#endif
  return calls;
}

}  // namespace

const RpcLibrary* Rpc() {
  static const RpcLibrary calls = Load();
  return calls.xdrBool ? &calls : nullptr;
}

}  // namespace NfsDetails
