#include "mount/network/export_list_codec.h"

#include <utility>

#include "mount/network/rpc_library.h"

namespace NfsDetails {

namespace {

bool_t ReadString(const RpcLibrary& rpc, XDR* xdrs, std::size_t limit, std::string* out) {
  uint32_t length = 0;
  if (!rpc.xdrUInt(xdrs, &length)) return FALSE;
  if (length > limit) return FALSE;
  std::string text(length, '\0');
  if (length != 0 && !rpc.xdrOpaque(xdrs, &text[0], length)) return FALSE;
  if (out) *out = std::move(text);
  return TRUE;
}

}  // namespace

// The wire form, read iteratively so that a long list costs no stack:
// bool more; { string dir<1024>; bool g; { string name<255>; bool g; }...; bool more; }...
bool_t XdrExportList(XDR* xdrs, void* result) {
  auto* exports = static_cast<std::vector<std::string>*>(result);
  if (xdrs->x_op == XDR_FREE) {
    exports->clear();
    return TRUE;
  }
  if (xdrs->x_op != XDR_DECODE) return FALSE;
  exports->clear();
  const RpcLibrary* rpc = Rpc();
  if (!rpc) return FALSE;
  for (;;) {
    bool_t more = FALSE;
    if (!rpc->xdrBool(xdrs, &more)) return FALSE;
    if (!more) return TRUE;
    std::string directory;
    if (!ReadString(*rpc, xdrs, kMaxExportPath, &directory)) return FALSE;
    for (;;) {
      bool_t group = FALSE;
      if (!rpc->xdrBool(xdrs, &group)) return FALSE;
      if (!group) break;
      if (!ReadString(*rpc, xdrs, kMaxGroupName, nullptr)) return FALSE;
    }
    exports->push_back(std::move(directory));
  }
}

bool DecodeExportList(const uint8_t* data, std::size_t size, std::vector<std::string>& exports) {
  exports.clear();
  if (size > UINT32_MAX) return false;
  const RpcLibrary* rpc = Rpc();
  if (!rpc) return false;
  XDR xdrs;
  rpc->xdrmemCreate(&xdrs, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<u_int>(size), XDR_DECODE);
  const bool ok = XdrExportList(&xdrs, &exports) != FALSE;
  xdr_destroy(&xdrs);
  if (!ok) exports.clear();
  return ok;
}

}  // namespace NfsDetails
