#pragma once
// The MOUNT protocol's EXPORT reply in XDR, decoded in one place: a list
// of exported directories, each with its group names, which are read and
// dropped. Read iteratively, so that a long list costs no stack.
#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace NfsDetails {

constexpr std::size_t kMaxExportPath = 1024;
constexpr std::size_t kMaxGroupName = 255;

// The RPC client's result routine; `result` is a std::vector<std::string>.
bool_t XdrExportList(XDR* xdrs, void* result);

// False when the bytes end early or a directory or group name is over its
// limit.
bool DecodeExportList(const uint8_t* data, std::size_t size, std::vector<std::string>& exports);

}  // namespace NfsDetails
